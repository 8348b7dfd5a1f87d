/*
 * Takes URLs apart by searching string views for delimiters, and copies only the decoded or
 * lower-cased results. Queries are split on the raw text and decoded piece by piece, so an escaped
 * "&" or "=" inside a value does not split it. No function keeps state or reports an error.
 */
#include "facade/url_parts.h"

namespace nuvari::facade {

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters: "%41" becomes "A", while a final "%4" is copied as it
    // is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexDigit(text[i + 1]);
      const int lo = hexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // After an invalid escape only the "%" is copied and the scan goes on behind it, so "%%41"
    // gives "%A".
    out.push_back(text[i]);
  }
  return out;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

UrlQuery parseQuery(std::string_view url) {
  UrlQuery result;
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return result;
  std::string_view raw = url.substr(q + 1);
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
  result.decodedQuery = percentDecode(raw);
  size_t start = 0;
  // For "a=1&" the last round starts at the end of the text and finds an empty item, which is
  // skipped; `start` then passes the end and stops the loop.
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view item = raw.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        result.items.emplace_back(percentDecode(item), std::nullopt);
      } else {
        result.items.emplace_back(percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return result;
}

std::string urlHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information before the last "@" is not part of the host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // Handled before the port, because the colons of an IPv6 address would be taken for it:
  // "[::1]:80" gives "::1".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string() : toLower(authority.substr(1, close - 1));
  }
  if (const size_t colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  return toLower(authority);
}

}  // namespace nuvari::facade
