/*
 * Builds links that carry a referrer and asks the service to shorten them. validateRequest checks
 * the base link and the lengths of name and id, unifyParamsToUrl folds these and the pass-through
 * map into the link's query, and sendReferrerRequest sends the long link with a hash made from the
 * key and the secret. The answer becomes either a short link or an error, which complete posts to
 * the background queue. The methods share no state, and the caller runs these steps in turn.
 */
#include "links/referrer_links_service.h"

#include "links/link_url.h"
#include "platform/platform.h"
#include "requests/api_prefix.h"
#include "requests/nuvari_http_request.h"
#include "util/json.h"
#include "util/zp_utils_values.h"

namespace nuvari {

namespace {

// Unicode code points of UTF-8 text (bytes that do not continue a sequence).
size_t characterCount(std::string_view text) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 and they add nothing: a
  // two-byte letter, C3 A9, counts as one.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Absent text passes, and so does text of exactly kMaxReferrerLength characters.
bool tooLong(const std::optional<std::string>& text) {
  return text && characterCount(*text) > NXReferrerLinksService::kMaxReferrerLength;
}

// The characters a URL query may hold unescaped: letters, digits and
// "-._~!$&'()*+,;=:@/?".
bool allowedInQuery(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
      return true;
    default:
      return false;
  }
}

std::string escapeForQuery(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // char may be signed; without the cast a byte above 0x7F could turn negative and index kHex
    // out of range. Byte E9 gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (allowedInQuery(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

bool NXReferrerLinksService::validateRequest(std::string_view baseLink,
                                             const std::optional<std::string>& refName,
                                             const std::optional<std::string>& refId,
                                             const std::optional<Map>& /*passthrough*/) {
  const std::optional<links::LinkUrl> url = links::parseUrl(baseLink);
  if (!url || url->scheme.empty() || url->host.empty()) return false;
  return !tooLong(refName) && !tooLong(refId);
}

std::optional<std::string> NXReferrerLinksService::unifyParamsToUrl(std::string_view baseLink,
                                                                    const std::optional<std::string>& refName,
                                                                    const std::optional<std::string>& refId,
                                                                    const std::optional<Map>& passthrough) {
  // A copy, so that adding the name and id below leaves the caller's map as it was.
  Map params = passthrough.value_or(Map());
  links::QueryItems items;
  const std::optional<links::LinkUrl> url = links::parseUrl(baseLink);
  if (url) {
    for (links::QueryItem& item : links::queryItems(*url)) {
      if (item.second) item.second = escapeForQuery(*item.second);
      items.push_back(std::move(item));
    }
  }
  // The name and the id each go in twice: as a query item of their own and as an entry of the map
  // that becomes the "_p" JSON.
  if (refName) {
    params.set("referring_user_name", *refName);
    items.emplace_back("referring_user_name", *refName);
  }
  if (refId) {
    params.set("referring_user_id", *refId);
    items.emplace_back("referring_user_id", *refId);
  }
  if (!params.empty()) {
    std::optional<std::string> json = compactJson(params);
    // Gives up the whole link when the map cannot be written as JSON, so no link goes out with its
    // pass-through data missing.
    if (!json) return std::nullopt;
    items.emplace_back("_p", std::move(*json));
  }

  std::string query;
  for (const links::QueryItem& item : items) {
    query.push_back('&');
    ZpUtils::appendUrlencode(query, item.first);
    // A base item without "=" keeps that form.
    if (!item.second) continue;
    query.push_back('=');
    ZpUtils::appendUrlencode(query, *item.second);
  }
  // With no items there is nothing to rebuild, and the base link comes back unchanged, fragment
  // included.
  if (query.empty()) return std::string(baseLink);
  // Each item was written with "&" in front; the first one is dropped because "?" takes its place.
  query.erase(0, 1);

  // The new query replaces the old one, before the fragment.
  std::string_view head = baseLink;
  std::string_view fragment;
  if (const size_t hash = head.find('#'); hash != std::string_view::npos) {
    fragment = head.substr(hash);
    head = head.substr(0, hash);
  }
  if (const size_t q = head.find('?'); q != std::string_view::npos) head = head.substr(0, q);
  std::string out(head);
  out.push_back('?');
  out += query;
  out.append(fragment);
  return out;
}

void NXReferrerLinksService::appendParamToUrl(std::string& url, std::string_view key,
                                              std::string_view value) {
  url.push_back(url.find('?') != std::string::npos ? '&' : '?');
  url.append(key);
  url.push_back('=');
  url.append(value);
}

void NXReferrerLinksService::sendReferrerRequest(const std::string& longLink, NuvariHttpRequest& request,
                                                 const std::string& sdkKey, const std::string& sdkSecret,
                                                 CompletionHandler handler) {
  // The same text is hashed and sent: h covers the secret, "?" and q, while the secret itself is
  // not put in the URL. A change to q must reach both uses.
  const std::string q = "a=" + sdkKey;
  const std::string h = ZpUtils::getSHA1HexFromString(sdkSecret + "?" + q);
  const std::string url = getNuvariApiPrefix() + "shorten_link?" + q + "&h=" + h;
  request.sendAsyncRequest(url, Map{{"long_link", longLink}},
                           [handler = std::move(handler)](platform::HttpResult result) mutable {
                             auto [link, error] = readAnswer(result);
                             complete(std::move(handler), std::move(link), std::move(error));
                           });
}

std::pair<std::optional<std::string>, std::optional<NuvariError>> NXReferrerLinksService::readAnswer(
    const platform::HttpResult& result) {
  // Exactly one half of the pair is set. A result that is not ok, a body that is not JSON and a
  // "short_link" that is absent or no string all end in the same error.
  if (result.ok()) {
    if (std::optional<Value> answer = parseJsonDocument(result.response->body)) {
      if (const Value* link = answer->get("short_link"); link && link->isString()) {
        // Copies the text, since link points into answer, which is gone after the return.
        return {*link->string(), std::nullopt};
      }
    }
  }
  return {std::nullopt, error(kRequestFailed)};
}

NuvariError NXReferrerLinksService::error(std::string failureReason) {
  NuvariError e;
  e.failureReason = std::move(failureReason);
  return e;
}

void NXReferrerLinksService::complete(CompletionHandler handler, std::optional<std::string> shortLink,
                                      std::optional<NuvariError> error) {
  // An empty handler is allowed, and the outcome is then dropped.
  if (!handler) return;
  platform::current().dispatch->background().async([handler = std::move(handler), link = std::move(shortLink),
                                                    e = std::move(error)]() { handler(link, e); });
}

}  // namespace nuvari
