/*
 * Tests values for absence and converts between raw bytes, escaped text, digests, Base64 and JSON.
 * The character tables are built at compile time and only read afterwards, so calls share no
 * changing state. The overloads for optional text and for Value end in the one string_view test,
 * and the SHA-1 helpers in one digest-to-hex step. Hashing and time come from the platform layer.
 * The JSON helpers answer bad input with an empty object instead of an error, so a caller cannot
 * tell the two apart.
 */
#include "util/zp_utils_values.h"

#include <array>
#include <charconv>
#include <cmath>

#include "platform/platform.h"
#include "util/hex.h"
#include "util/json.h"

namespace nuvari::ZpUtils {

namespace {

constexpr std::array<bool, 256> makeUnreserved() {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = t['.'] = t['_'] = t['~'] = true;
  return t;
}
constexpr std::array<bool, 256> kUnreserved = makeUnreserved();

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries outside the alphabet stay 0, the same as 'A'. This lets "=" pass through the group
// arithmetic as zero bits; base64Decode cuts the surplus bytes afterwards.
constexpr std::array<uint8_t, 256> makeBase64DecodeMap() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kBase64DecodeMap = makeBase64DecodeMap();

}  // namespace

bool isEmptyOrNull(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  if (b == e) return true;
  // The length is that of the untrimmed text, so "NULL" matches but " null", with five characters,
  // does not.
  if (s.size() != 4) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(s[0]) == 'n' && lower(s[1]) == 'u' && lower(s[2]) == 'l' && lower(s[3]) == 'l';
}

bool isEmptyOrNull(const std::optional<std::string>& s) { return !s || isEmptyOrNull(std::string_view(*s)); }

bool isEmptyOrNull(const Value* v) {
  // The pointer is tested before it is used. Zero and false are neither null nor text, so they
  // count as present.
  if (v == nullptr || v->isNull()) return true;
  if (const std::string* s = v->string()) return isEmptyOrNull(std::string_view(*s));
  return false;
}

Value ObjectOrNull(const Value* v) { return v ? *v : Value(); }

size_t urlencodedLength(std::string_view text) {
  size_t escapes = 0;
  for (char ch : text) escapes += !kUnreserved[static_cast<unsigned char>(ch)];
  // An escaped byte grows from one character to three, hence two extra for each: "a b" gives 3 + 2
  // = 5, the length of "a%20b".
  return text.size() + 2 * escapes;
}

void appendUrlencode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t start = out.size();
  // Sized once to the exact result, which the loop then fills through p. Both functions must
  // therefore agree on kUnreserved, or the writes would miss the end. `text` must not view `out`,
  // since the resize can move its buffer.
  out.resize(start + urlencodedLength(text));
  char* p = out.data() + start;
  for (char ch : text) {
    // A plain char may be negative for bytes from 0x80 up and would index before the table.
    const auto c = static_cast<unsigned char>(ch);
    if (kUnreserved[c]) {
      *p++ = ch;
    } else {
      *p++ = '%';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
    }
  }
}

std::string createUrlencode(std::string_view text) {
  std::string out;
  appendUrlencode(out, text);
  return out;
}

platform::Sha1Digest getSHA1(std::string_view bytes) { return platform::sha1(bytes); }

std::string getSHA1Hex(const platform::Sha1Digest& digest) {
  return toNSString(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string getSHA1HexFromString(std::string_view text) { return getSHA1Hex(getSHA1(text)); }

// The parts are hashed without a separator, so {"ab", "c"} and {"a", "bc"} give the same digest.
std::string getSHA1HexFromParts(std::initializer_list<std::string_view> parts) {
  return getSHA1Hex(platform::sha1(parts));
}

std::string base64Encode(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups, so 8 characters.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes from the top: "Man" is 0x4D616E, giving
    // 19, 22, 5 and 46, so "TWFu".
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  // Two leftover bytes need three characters and one "=" ("Ma" gives "TWE="), a single one two
  // characters and "==" ("M" gives "TQ==").
  if (n - i == 2) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  } else if (n - i == 1) {
    const uint32_t v = uint32_t{s[i]} << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.append("==");
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\n') clean.push_back(c);
  // An incomplete trailing group is ignored, so that nothing is read past
  // the text.
  clean.resize(clean.size() - clean.size() % 4);
  if (clean.size() < 4) return std::nullopt;
  const size_t groups = clean.size() / 4;
  std::string out(groups * 3, '\0');
  const auto* s = reinterpret_cast<const unsigned char*>(clean.data());
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t c0 = kBase64DecodeMap[s[4 * g]], c1 = kBase64DecodeMap[s[4 * g + 1]];
    const uint8_t c2 = kBase64DecodeMap[s[4 * g + 2]], c3 = kBase64DecodeMap[s[4 * g + 3]];
    // The cast to uint8_t drops the bits shifted above the byte, which already went into the byte
    // before.
    out[3 * g] = static_cast<char>(static_cast<uint8_t>(c0 << 2 | c1 >> 4));
    out[3 * g + 1] = static_cast<char>(static_cast<uint8_t>(c1 << 4 | c2 >> 2));
    out[3 * g + 2] = static_cast<char>(static_cast<uint8_t>(c2 << 6 | c3));
  }
  // The last but one character is tested first, because text ending in "==" also ends in "=".
  // "TQ==" decodes to three bytes, of which two are dropped, leaving "M".
  if (clean[clean.size() - 2] == '=')
    out.resize(out.size() - 2);
  else if (clean.back() == '=')
    out.resize(out.size() - 1);
  return out;
}

std::string boolToString(bool b) { return b ? "true" : "false"; }

std::string dictionaryToJsonString(const Map* map) {
  if (map == nullptr || map->empty()) return "{}";
  auto text = compactJson(*map);
  return text ? std::move(*text) : std::string("{}");
}

// A JSON array comes back as a List, so a caller that needs a Map must check the kind of the
// result.
Value jsonStringToDictionary(std::optional<std::string_view> text) {
  if (!text || isEmptyOrNull(*text)) return Value(Map{});
  auto parsed = parseJsonDocument(*text);
  return parsed ? std::move(*parsed) : Value(Map{});
}

int64_t getCurrentUnixTimestamp() { return static_cast<int64_t>(platform::current().clock->now()); }

double singlePrecisionNumber(float f) {
  if (!std::isfinite(f)) return 0.0;
  char buffer[64];
  // Writes the shortest text that reads back as the same float, then parses it as a double: 0.1f
  // widened directly would be 0.10000000149011612, but through "0.1" it becomes 0.1.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
  if (ec != std::errc()) return static_cast<double>(f);
  double d = 0;
  std::from_chars(buffer, end, d);
  return d;
}

}  // namespace nuvari::ZpUtils
