// NuvariLinkParams: what the app's link handler receives for a deep link, and
// NuvariError, what the library hands to a completion handler when it fails.
// Both are plain values: copy them freely; one object may be read from many
// threads at once, but changing it while another thread reads it needs the
// app's own lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "nuvari/export.h"

namespace nuvari {

// The error domain of every NuvariError.
inline constexpr const char* kNuvariErrorDomain = "io.nuvari.sdk";

// A failure handed to a completion handler.
struct NuvariError {
  std::string domain = kNuvariErrorDomain;
  int64_t code = 0;
  std::string failureReason;  // a short text for developers, e.g. "Invalid arguments"
  friend bool operator==(const NuvariError&, const NuvariError&) = default;
};

// A deep link for the app: where to go inside the app (`getDeepLink`), the
// campaign's pass-through text, and the link it came from. The library makes
// one for each link that opened the app and carried a deep link (directly, or
// after the service resolved a short link or an e-mail-service link), and one
// with isDeferred() true for the deferred deep link of a first launch.
class NUVARI_EXPORT NuvariLinkParams {
 public:
  NuvariLinkParams() = default;
  NuvariLinkParams(std::optional<std::string> deeplink, std::optional<std::string> passthrough,
                   bool isDeferred, std::optional<std::string> url);

  // The link to route to inside the app ("_ios_dl", else "_dl" of the link).
  const std::optional<std::string>& getDeepLink() const { return deeplink_; }
  // The pass-through text ("_p" of the link, or the deferred one).
  const std::optional<std::string>& getPassthrough() const { return passthrough_; }
  // True only for the deferred deep link of a first launch.
  bool isDeferred() const { return isDeferred_; }
  // The link the deep link came from; none for a deferred deep link.
  const std::optional<std::string>& url() const { return url_; }

  // The query items of url(), name -> percent-decoded value: a later item
  // replaces an earlier one of the same name, and an item without "=" removes
  // its name. The map set with setUrlParameters() instead, when there is one.
  // Empty without a url or a query. Never fails; costs one parse of url().
  std::map<std::string, std::string> getUrlParameters() const;

  void setDeeplink(std::optional<std::string> deeplink) { deeplink_ = std::move(deeplink); }
  void setPassthrough(std::optional<std::string> passthrough) { passthrough_ = std::move(passthrough); }
  void setIsDeferred(bool deferred) { isDeferred_ = deferred; }
  void setUrl(std::optional<std::string> url) { url_ = std::move(url); }
  void setUrlParameters(std::optional<std::map<std::string, std::string>> parameters) {
    urlParameters_ = std::move(parameters);
  }
  const std::optional<std::map<std::string, std::string>>& urlParameters() const { return urlParameters_; }

  friend bool operator==(const NuvariLinkParams&, const NuvariLinkParams&) = default;

 private:
  std::optional<std::string> deeplink_;
  std::optional<std::string> passthrough_;
  bool isDeferred_ = false;
  std::optional<std::string> url_;
  std::optional<std::map<std::string, std::string>> urlParameters_;
};

}  // namespace nuvari
