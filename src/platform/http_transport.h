// The HTTP transport. send() blocks the calling thread for one exchange;
// sendAsync() returns at once and calls its handler once, on a thread of the
// transport. Implementations keep connections alive between requests, accept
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
  virtual void sendAsync(HttpRequest request, std::function<void(HttpResult)> handler) = 0;
};

}  // namespace nuvari::platform
