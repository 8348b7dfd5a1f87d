// Referrer short links: a base link of the service plus the inviting user's
// name and id and the app's pass-through parameters become one long link,
// which the service shortens. Stateless; every operation is safe from any
// thread. The completion handler runs on the platform's background queue,
// never on the caller's thread and never on a transport thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nuvari/link_params.h"
#include "nuvari/value.h"
#include "platform/http_transport.h"

namespace nuvari {

class NuvariHttpRequest;

class NXReferrerLinksService {
 public:
  using CompletionHandler =
      std::function<void(std::optional<std::string> shortLink, std::optional<NuvariError> error)>;

  // The longest referrer name or id accepted, in characters.
  static constexpr size_t kMaxReferrerLength = 256;
  static constexpr const char* kInvalidArguments = "Invalid arguments";
  static constexpr const char* kRequestFailed = "error processing request";

  // False when the base link is no URL with a scheme and a host, or a given
  // referrer name or id is longer than kMaxReferrerLength characters. The
  // pass-through map is not examined.
  static bool validateRequest(std::string_view baseLink, const std::optional<std::string>& refName,
                              const std::optional<std::string>& refId, const std::optional<Map>& passthrough);

  // The long link: the base link with its own query items (their values
  // escaped for a query, then escaped once more with the rest), then
  // "referring_user_name", "referring_user_id" and "_p" (compact JSON of the
  // pass-through parameters with the referrer name and id added); a
  // fragment of the base link stays last. The base link's text unchanged
  // when there is nothing to add. nullopt when the pass-through parameters
  // cannot be written as JSON. Call only after validateRequest().
  static std::optional<std::string> unifyParamsToUrl(std::string_view baseLink,
                                                     const std::optional<std::string>& refName,
                                                     const std::optional<std::string>& refId,
                                                     const std::optional<Map>& passthrough);

  // Appends "&key=value" when `url` holds a "?", else "?key=value"; nothing
  // is encoded.
  static void appendParamToUrl(std::string& url, std::string_view key, std::string_view value);

  // Asks the service to shorten `longLink`: a POST of {"long_link": ...} to
  // the "shorten_link" endpoint, signed over "a=KEY" only. Does not block;
  // `handler` (may be empty) later receives the short link, or an error
  // whose failure reason is kRequestFailed.
  static void sendReferrerRequest(const std::string& longLink, NuvariHttpRequest& request,
                                  const std::string& sdkKey, const std::string& sdkSecret,
                                  CompletionHandler handler);

  // The outcome of one shortening exchange: the answer's "short_link" text,
  // or the kRequestFailed error (transport failure, no JSON, no text under
  // "short_link"). The HTTP status is not looked at.
  static std::pair<std::optional<std::string>, std::optional<NuvariError>> readAnswer(
      const platform::HttpResult& result);

  // An error of the library's domain, code 0, with this failure reason.
  static NuvariError error(std::string failureReason);

  // Runs the handler with the outcome on the background queue.
  static void complete(CompletionHandler handler, std::optional<std::string> shortLink,
                       std::optional<NuvariError> error);
};

}  // namespace nuvari
