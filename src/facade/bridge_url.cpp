/*
 * Turns the text of a bridge URL into a command by cutting it up step by step: scheme, fragment,
 * query, host, then path. The host selects the kind of command, the decoded path supplies the name
 * and the revenue amount, and the query supplies event arguments. The slices are views into the
 * caller's text or into a local decoded path, and what the command keeps is copied out of them.
 * Malformed input leads to an empty or absent part instead of an exception.
 */
#include "facade/bridge_url.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "util/number_text.h"

namespace nuvari::facade {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Reads the length from the lead byte, gathers the payload bits into a code point and then checks
// its range. For E2 82 AC the lead gives 2, the next byte makes 130 and the last makes 8364
// (U+20AC), which is above the three-byte minimum of 0x800.
bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t length = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is rejected here, before the loop could read past
    // it.
    if (i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if (!isContinuation(next)) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are invalid.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by sequence length. C0 80 yields code point 0, below the two-byte
    // minimum of 0x80, so it is refused as overlong.
    if (cp < kSmallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

namespace {

// The event arguments of a query: items in order, with a later equal key
// replacing the earlier value and an undecodable value removing its key.
Map queryArguments(std::string_view query) {
  struct Entry {
    std::string key;
    std::string value;
    bool present = false;
  };
  // Entries are marked absent instead of erased, so the positions stored in `index` stay right.
  // With "a=1&a=%zz&a=2" the second item clears `present` and the third sets it again, giving a=2
  // in the original place.
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, size_t> index;
  entries.reserve(16);
  size_t start = 0;
  // The comparison includes the end, so a trailing "&" yields one last empty item, which is
  // skipped for having no "=".
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    start = end + 1;
    if (item.starts_with("_rand_=")) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq);
    std::string_view raw = item.substr(eq + 1);
    if (const size_t second = raw.find('='); second != std::string_view::npos) raw = raw.substr(0, second);
    std::optional<std::string> value = percentDecodeUtf8(raw);
    auto it = index.find(key);
    if (it == index.end()) {
      // A first value that does not decode creates no entry. Keys removed later still count
      // towards the limit.
      if (!value || entries.size() >= kMaxBridgeArguments) continue;
      entries.push_back({std::string(key), std::move(*value), true});
      // Keys point into the query, which outlives the index.
      index.emplace(key, entries.size() - 1);
      continue;
    }
    Entry& e = entries[it->second];
    e.present = value.has_value();
    e.value = value ? std::move(*value) : std::string();
  }
  Map args;
  args.reserve(entries.size());
  for (Entry& e : entries) {
    if (e.present) args.set(std::move(e.key), Value(std::move(e.value)));
  }
  return args;
}

}  // namespace

bool isBridgeUrl(std::string_view url) { return url.starts_with(kBridgeScheme); }

std::optional<std::string> percentDecodeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both hex digits must exist: "%4" has size 2, so 0 + 2 reaches the end and decoding fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexDigit(text[i + 1]);
    const int lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole result because one character may span several escapes, as in "%C3%A9".
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<BridgeCommand> parseBridgeUrl(std::string_view url) {
  if (!isBridgeUrl(url)) return std::nullopt;
  std::string_view rest = url.substr(kBridgeScheme.size());
  // The fragment goes first, so a "?" after "#" does not start a query.
  std::string_view fragmentFree = rest.substr(0, rest.find('#'));

  std::optional<std::string_view> query;
  if (const size_t q = fragmentFree.find('?'); q != std::string_view::npos) {
    query = fragmentFree.substr(q + 1);
    fragmentFree = fragmentFree.substr(0, q);
  }
  std::string_view host;
  std::string_view path = fragmentFree;
  if (fragmentFree.starts_with("//")) {
    const std::string_view authorityAndPath = fragmentFree.substr(2);
    const size_t slash = authorityAndPath.find('/');
    std::string_view authority = authorityAndPath.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : authorityAndPath.substr(slash);
    // User information is removed before the port because it may hold a colon itself:
    // "u:p@event:80" becomes "event:80", then "event".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
      authority = authority.substr(0, colon);
    }
    host = authority;
  }

  // Decoding comes before splitting, so an escaped slash separates segments too: "/a%2Fb" gives
  // "", "a" and "b".
  std::string decodedPath = percentDecodeUtf8(path).value_or(std::string());
  if (decodedPath.size() > 1 && decodedPath.back() == '/') decodedPath.pop_back();
  // These views point into decodedPath, which must stay unchanged while they are in use.
  std::vector<std::string_view> segments;
  {
    const std::string_view p = decodedPath;
    size_t start = 0;
    while (true) {
      const size_t slash = p.find('/', start);
      segments.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
      // Only the first three segments are ever read.
      if (segments.size() >= 3) break;
    }
  }

  BridgeCommand command;
  if (segments.size() >= 2) command.name = std::string(segments[1]);
  if (host == "event") {
    command.kind = BridgeCommand::Kind::Event;
    if (query && !query->empty()) command.arguments = queryArguments(*query);
  } else if (host == "revenue") {
    command.kind = BridgeCommand::Kind::Revenue;
    if (segments.size() > 2) {
      const std::string_view text = segments[2];
      // For "/EUR/12.50" the amount is read from "12.50". Text that does not begin with a number
      // becomes 0, which processJSRequestWK still reports; a number that leadingDecimal cannot
      // return leaves the amount absent, and no revenue is reported.
      if (std::optional<double> amount = leadingDecimal(text)) {
        command.amount = *amount;
      } else if (!startsWithDecimal(text)) {
        command.amount = 0.0;
      }
    }
  } else if (host == "setCustomUserId") {
    command.kind = BridgeCommand::Kind::SetCustomUserId;
  } else if (host == "unsetCustomUserId") {
    command.kind = BridgeCommand::Kind::UnsetCustomUserId;
  }
  // An unknown host keeps Kind::Other but still returns a command, so the caller treats the URL as
  // handled and answers the page.
  return command;
}

}  // namespace nuvari::facade
