// URLs as the link handling reads them: scheme, host and query, parsed with
// libcurl's URL interface, and the query split into percent-decoded items.
// Pure functions; safe from any thread; text that is no URL gives nullopt,
// never an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvari::links {

struct LinkUrl {
  std::string text;                  // the text that was parsed, unchanged
  std::string scheme;                // lower case
  std::string host;                  // as written (letter case kept); "" when none
  std::optional<std::string> query;  // the raw text after "?" up to "#"; absent without "?"
};

// One query item: the name and the value, both percent-decoded; no value
// for an item without "=".
using QueryItem = std::pair<std::string, std::optional<std::string>>;
using QueryItems = std::vector<QueryItem>;

// Parses absolute URL text of any scheme ("scheme://..."). nullopt for text
// that is none: no scheme, malformed, holding a NUL byte, or longer than
// libcurl accepts (8 MB).
std::optional<LinkUrl> parseUrl(std::string_view text);

// Whether the text starts with something libcurl reads as a scheme.
bool hasScheme(std::string_view text);

// "https://" followed by the text.
std::string withHttpsScheme(std::string_view text);

// parseUrl of the text, or of withHttpsScheme(text) when it has no scheme.
std::optional<LinkUrl> parseUrlAssumingHttps(std::string_view text);

// The items of a raw query text in order: split at "&", each item at its
// first "=", names and values percent-decoded ("+" stays "+"). Empty items
// are skipped.
QueryItems queryItems(std::string_view rawQuery);
// The items of the URL's query; empty without one.
QueryItems queryItems(const LinkUrl& url);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text);

// The value of the first item named exactly `name`; nullopt when none is,
// or when that item has no value.
std::optional<std::string> valueForKey(std::string_view name, const QueryItems& items);

// ASCII lower case.
std::string toLower(std::string_view text);

}  // namespace nuvari::links
