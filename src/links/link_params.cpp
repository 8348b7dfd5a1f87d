/*
 * Holds one link's deep link, pass-through text, deferred mark and URL as values, and yields the
 * URL parameters either from a map it already has or by parsing the URL's query anew on each call.
 */
#include "nuvari/link_params.h"

#include "links/link_url.h"
#include "util/zp_utils_values.h"

namespace nuvari {

NuvariLinkParams::NuvariLinkParams(std::optional<std::string> deeplink,
                                   std::optional<std::string> passthrough, bool isDeferred,
                                   std::optional<std::string> url)
    : deeplink_(std::move(deeplink)),
      passthrough_(std::move(passthrough)),
      isDeferred_(isDeferred),
      url_(std::move(url)) {}

std::map<std::string, std::string> NuvariLinkParams::getUrlParameters() const {
  if (urlParameters_) return *urlParameters_;
  std::map<std::string, std::string> parameters;
  if (ZpUtils::isEmptyOrNull(url_)) return parameters;
  const std::optional<links::LinkUrl> url = links::parseUrlAssumingHttps(*url_);
  if (!url) return parameters;
  // Items are applied in order, so the last one of a name decides: "a=1&a=2" gives a=2, while
  // "a=1&a" leaves no entry for a.
  for (links::QueryItem& item : links::queryItems(*url)) {
    if (item.second) {
      parameters[std::move(item.first)] = std::move(*item.second);
    } else {
      parameters.erase(item.first);
    }
  }
  return parameters;
}

}  // namespace nuvari
