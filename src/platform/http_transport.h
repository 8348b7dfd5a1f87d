// The HTTP transport. send() blocks the calling thread for one exchange;
// sendWhileWaiting() does too, and lets the caller work while the request
// travels; sendAsync() returns at once and calls its handler once, on a
// thread of the transport. Implementations keep connections alive between requests, accept
// gzip-encoded answers and hand over the decoded body, verify TLS peers, and
// refuse plain http except to loopback addresses.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvari::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When false a redirect answer is returned as it is (with its "Location").
  bool followRedirects = true;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names as received
  std::string body;     // decoded (gzip removed)
  // The first header with this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResult {
  std::optional<HttpResponse> response;  // present when the exchange completed
  std::string error;                     // non-empty when it did not
  bool ok() const { return response.has_value(); }
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResult send(const HttpRequest& request) = 0;
  // send(), running `work` once on the calling thread meanwhile: once the
  // request is on its way, while the answer is awaited. A transport that
  // cannot overlap runs it after the exchange. Runs it also when the exchange
  // fails or never starts. An exception of `work` is not passed on.
  virtual HttpResult sendWhileWaiting(const HttpRequest& request, const std::function<void()>& work) {
    HttpResult result = send(request);
    runWork(work);
    return result;
  }
  virtual void sendAsync(HttpRequest request, std::function<void(HttpResult)> handler) = 0;

 protected:
  static void runWork(const std::function<void()>& work) {
    if (!work) return;
    try {
      work();
    } catch (...) {
      // The caller's work must not undo an exchange that completed.
    }
  }
};

}  // namespace nuvari::platform
