// The Linux HTTP transport over libcurl. send() and sendWhileWaiting() block
// the calling thread and reuse a kept-alive connection from a small pool of
// handles (sendWhileWaiting() runs its work once the request is written, while
// the answer is awaited); sendAsync()
// queues the exchange for a pool of transport threads ("nuvari-http") that
// call the handler. Any thread may use the transport; it owns its handles and
// threads and stops them when destroyed.
#pragma once

#include <memory>
#include <string>

#include "platform/http_transport.h"

namespace nuvari::platform {

struct CurlSettings {
  // A CA bundle file for a private service's certificate; empty: the
  // system's trust store. TLS peer and host checks are always on.
  std::string caBundle;
  // Limits for one exchange, so that a service that hangs never holds a
  // thread for ever.
  long connectTimeoutSeconds = 15;
  long totalTimeoutSeconds = 60;
};

// Makes the transport. It decodes gzip answers, refuses plain http except to
// loopback hosts (127.0.0.0/8, ::1, localhost) and every other scheme, and,
// when a request does not follow redirects, returns the redirect answer with
// its "Location" header. An answer of more than 1 MiB (headers and decoded
// body) is cut off while it streams and fails. Plain http never goes through
// a proxy; HTTPS uses the proxy the environment names (https_proxy,
// ALL_PROXY, NO_PROXY, as curl reads them) through a CONNECT tunnel, with
// the service's certificate verified end to end. Failures come back as
// HttpResult errors; nothing throws. Never returns nullptr.
std::unique_ptr<HttpTransport> makeCurlTransport(const CurlSettings& settings);

// Why the transport refuses `url`, or "" when it may be fetched: https to
// any host, http only to loopback hosts.
std::string curlUrlRefusal(const std::string& url);

}  // namespace nuvari::platform
