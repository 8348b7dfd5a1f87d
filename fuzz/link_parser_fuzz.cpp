// The link parser and what is built on it: any text, read as a link, gives a
// defined answer; the parts it gives come from the text itself; the query
// items and URL parameters agree; a valid referrer base link always makes a
// long link that parses again with the same host.
#include <algorithm>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "links/link_url.h"
#include "links/links_utils.h"
#include "links/referrer_links_service.h"
#include "nuvari/link_params.h"

using nuvari::fuzzing::check;
namespace links = nuvari::links;

// Holds several readings of the same text against one another: parseUrl, queryItems, percentDecode
// and NuvariLinkParams must agree where they overlap. The static and instance link utilities are
// then called with their answers dropped, so there a run can fail only by crashing. The referrer
// service comes last, and its long link goes back through parseUrl.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = nuvari::fuzzing::textOf(data, size);

  const std::optional<links::LinkUrl> url = links::parseUrl(text);
  if (url) {
    check(url->text == text, "the parsed text is the given one");
    check(!url->scheme.empty(), "a URL has a scheme");
    if (url->query) check(text.find(*url->query) != std::string_view::npos, "the query comes from the text");
    const links::QueryItems items = links::queryItems(*url);
    // Splitting at N ampersands gives at most N + 1 pieces: "a=1&b=2" holds one and may give two
    // items. Without a query the count is 0, which still allows one item.
    const size_t ampersands =
        url->query ? static_cast<size_t>(std::count(url->query->begin(), url->query->end(), '&')) : 0;
    check(items.size() <= ampersands + 1, "no more items than the query holds");
  }
  const std::optional<links::LinkUrl> https = links::parseUrlAssumingHttps(text);
  if (https && !links::hasScheme(text)) check(https->scheme == "https", "no scheme reads as https");

  const std::string decoded = links::percentDecode(text);
  check(decoded.size() <= text.size(), "percent-decoding never grows the text");

  // Without a '#' find gives npos and substr keeps the whole text. The cut is needed because a '#'
  // inside asLink would end its query early, and the two sides would read different items.
  const std::string_view beforeFragment = text.substr(0, text.find('#'));
  const links::QueryItems items = links::queryItems(beforeFragment);
  std::map<std::string, std::string> expected;
  for (const links::QueryItem& item : items) {
    if (item.second) {
      expected[item.first] = *item.second;
    } else {
      // An item without a value takes away an earlier one of the same name: "a" with 1, then "a"
      // with no value, leaves nothing, while the reverse order leaves 1.
      expected.erase(item.first);
    }
  }
  const std::string asLink = "https://go.nuvari.test/p?" + std::string(beforeFragment);
  if (links::parseUrl(asLink)) {
    const nuvari::NuvariLinkParams params(std::nullopt, std::nullopt, false, asLink);
    check(params.getUrlParameters() == expected, "URL parameters are the query items, the last one winning");
  }

  const std::string link(text);
  (void)nuvari::NuvariLinksUtils::extractDeeplink(link);
  (void)nuvari::NuvariLinksUtils::extractPassthroughFromLink(link);
  (void)nuvari::NuvariLinksUtils::isShortLinkFromUrl(link);
  nuvari::NuvariLinksUtils& utils = nuvari::NuvariLinksUtils::instance();
  (void)utils.isNuvariLinkDomain(link);
  (void)utils.isESPLink(link);
  (void)utils.isShortLinkFromString(link);

  using Service = nuvari::NXReferrerLinksService;
  // The length decides, so a saved input takes the same branch on each replay: 4 bytes give a
  // name, 5 give none.
  const std::optional<std::string> name =
      text.size() % 2 == 0 ? std::optional<std::string>("Ann Lee") : std::nullopt;
  if (Service::validateRequest(link, name, std::nullopt, std::nullopt)) {
    const std::optional<std::string> longLink =
        Service::unifyParamsToUrl(link, name, std::nullopt, std::nullopt);
    check(longLink.has_value(), "a valid base link makes a long link");
    const std::optional<links::LinkUrl> again = links::parseUrl(*longLink);
    check(again.has_value(), "the long link is a URL");
    check(again->host == url->host, "the long link keeps the base link's host");
  }
  return 0;
}
