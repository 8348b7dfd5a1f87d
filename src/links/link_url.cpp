#include "links/link_url.h"

#include <curl/curl.h>

#include <climits>
#include <memory>

namespace nuvari::links {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// curl_url_set() reads a C string: text with a NUL byte would be cut short.
bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Any scheme is accepted (apps open with their own), and so is an empty
// authority ("myapp://?x=1").
CURLUcode setUrl(CURLU* handle, const std::string& text) {
  return curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
}

// The string from curl_url_get belongs to the caller, so it is copied and then freed with
// curl_free. A part that is absent or cannot be read becomes nullopt.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(handle, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

std::optional<LinkUrl> parseUrl(std::string_view text) {
  if (text.empty() || holdsNul(text)) return std::nullopt;
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  LinkUrl url;
  url.text = std::string(text);
  if (setUrl(handle.get(), url.text) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> scheme = part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  url.scheme = toLower(*scheme);
  url.host = part(handle.get(), CURLUPART_HOST).value_or(std::string());
  url.query = part(handle.get(), CURLUPART_QUERY);
  return url;
}

bool hasScheme(std::string_view text) {
  if (text.empty() || holdsNul(text)) return false;
  UrlHandle handle(curl_url());
  if (!handle) return false;
  const CURLUcode rc = setUrl(handle.get(), std::string(text));
  // Other errors still count as having a scheme, so malformed text with a scheme fails in parseUrl
  // and does not get a second scheme in front.
  return rc != CURLUE_BAD_SCHEME && rc != CURLUE_NO_SCHEME;
}

std::string withHttpsScheme(std::string_view text) {
  std::string out = "https://";
  out.append(text);
  return out;
}

std::optional<LinkUrl> parseUrlAssumingHttps(std::string_view text) {
  if (hasScheme(text)) return parseUrl(text);
  return parseUrl(withHttpsScheme(text));
}

std::string percentDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  // curl_easy_unescape takes the length as an int, so longer text is returned undecoded.
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::string(text);
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (decoded == nullptr) return std::string(text);
  // The reported length is needed because "%00" decodes to a NUL byte inside the text.
  std::string out(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return out;
}

QueryItems queryItems(std::string_view raw) {
  QueryItems items;
  size_t start = 0;
  // The last item ends at raw.size(), which moves start one past it and stops the loop. "a=1&&b"
  // gives a with "1" and b without a value.
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view item = raw.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        items.emplace_back(percentDecode(item), std::nullopt);
      } else {
        items.emplace_back(percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return items;
}

QueryItems queryItems(const LinkUrl& url) { return url.query ? queryItems(*url.query) : QueryItems{}; }

std::optional<std::string> valueForKey(std::string_view name, const QueryItems& items) {
  for (const QueryItem& item : items) {
    if (item.first == name) return item.second;
  }
  return std::nullopt;
}

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace nuvari::links
