// The service's link features beyond the API: the short links it made (so
// that a session start through one of them is answered with the long link),
// and the e-mail-service redirector (GET /esp/...), which answers a redirect
// to a link of the service, optionally after a delay. Any server thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nuvari::service {

// Short link -> long link of every link shortened, the oldest forgotten
// beyond kMaxLinks.
class LinkBook {
 public:
  static constexpr size_t kMaxLinks = 100000;
  void remember(const std::string& shortLink, const std::string& longLink);
  std::optional<std::string> longLinkOf(const std::string& shortLink) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> links_;  // guarded by mutex_
  std::map<uint64_t, std::string> order_;     // insertion number -> short link; guarded
  uint64_t next_ = 0;                         // guarded by mutex_
};

// Where a click on an e-mail-service link redirects to.
struct EspRedirect {
  std::string location = "https://short.nuvari.test/esp-click";  // the "Location" sent
  int status = 302;
  int delayMs = 0;
};

// Reads the redirector's query parameters: "to" (the Location), "status"
// (301, 302, 303, 307 or 308) and "delay_ms" (0 to 60000). nullopt, with the
// reason in *error, for a value out of range or a "to" holding control
// characters.
std::optional<EspRedirect> parseEspRedirect(const std::map<std::string, std::string>& params,
                                            std::string* error);

}  // namespace nuvari::service
