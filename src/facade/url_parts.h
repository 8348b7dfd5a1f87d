// The few pieces of a URL the facade reads: the host, the query text and
// its items, percent-decoded as the platform's URL components give them.
// Pure functions; safe from any thread; malformed text gives empty parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvari::facade {

struct UrlQuery {
  // The text after the first "?" (up to a "#"), percent-decoded; absent
  // when the URL has no "?".
  std::optional<std::string> decodedQuery;
  // The items split at "&", each name and value split at the first "=" and
  // percent-decoded ("+" stays "+"); an item without "=" has no value.
  std::vector<std::pair<std::string, std::optional<std::string>>> items;
};

UrlQuery parseQuery(std::string_view url);

// The host of an absolute URL ("scheme://host[:port]/..."), lower-cased;
// "" when there is none.
std::string urlHost(std::string_view url);

// Decodes %XX escapes; invalid escapes stay as they are.
std::string percentDecode(std::string_view text);

std::string toLower(std::string_view text);

}  // namespace nuvari::facade
