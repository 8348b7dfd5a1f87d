#include "wire.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>

namespace nuvari::service {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs inflate with the given window bits (15 zlib, 31 gzip), straight into
// the output text. Each thread keeps one inflater per format and resets it
// for the next stream: setting one up allocates its state and window.
std::optional<std::string> inflateWith(std::string_view bytes, size_t maxOutput, int windowBits) {
  struct Inflater {
    z_stream zs{};
    bool ready = false;
    ~Inflater() {
      if (ready) inflateEnd(&zs);
    }
  };
  thread_local Inflater inflaters[2];
  Inflater& inflater = inflaters[windowBits > 15 ? 1 : 0];
  if (!inflater.ready) {
    if (inflateInit2(&inflater.zs, windowBits) != Z_OK) return std::nullopt;
    inflater.ready = true;
  } else if (inflateReset(&inflater.zs) != Z_OK) {
    return std::nullopt;
  }
  z_stream& zs = inflater.zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  // Room for one byte past the limit, so that a stream inflating past it is
  // seen to.
  const size_t cap = maxOutput == SIZE_MAX ? maxOutput : maxOutput + 1;
  std::string out;
  size_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (produced == out.size()) {
      const size_t grown = out.empty() ? std::max<size_t>(bytes.size() * 4, 1024) : out.size() * 2;
      out.resize(std::min({grown, cap, produced + size_t{UINT_MAX}}));
    }
    const size_t room = out.size() - produced;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    produced += room - zs.avail_out;
    if (produced > maxOutput) {
      rc = Z_MEM_ERROR;
      break;
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_BUF_ERROR;  // input ended before the stream did
      break;
    }
  }
  if (rc != Z_STREAM_END || zs.avail_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

std::string deflateWith(std::string_view bytes, int windowBits) {
  // A window no larger than the input (and a small hash table) keeps the
  // compressor state of a typical few-hundred-byte answer to a few KB instead
  // of ~300 KB that would be allocated and cleared for every answer; any
  // inflater reads the result.
  const int format = windowBits > 15 ? 16 : 0;
  int bits = 9;
  while (bits < 15 && (size_t{1} << bits) < bytes.size()) ++bits;
  const int memLevel = bits < 12 ? 2 : 8;
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits + format, memLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  deflateEnd(&zs);
  return out;
}

}  // namespace

std::string percentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t escape = text.find('%', i);
    out.append(text.substr(i, escape - i));  // the run of plain bytes
    if (escape == std::string_view::npos) break;
    if (escape + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[escape + 1]);
    int lo = hexValue(text[escape + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = escape + 3;
  }
  return out;
}

std::string sha1Hex(std::string_view bytes) { return sha1Hex({bytes}); }

std::string sha1Hex(std::initializer_list<std::string_view> parts) {
  // The digest is fetched once and each thread keeps its context: OpenSSL's
  // one-shot SHA1() looks the algorithm up again on every call, which costs
  // more than hashing a request.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[SHA_DIGEST_LENGTH];
  bool ok = md && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (std::string_view part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len == SHA_DIGEST_LENGTH;
  if (!ok) {
    std::string joined;
    for (std::string_view part : parts) joined.append(part);
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  }
  std::string out(2 * SHA_DIGEST_LENGTH, '\0');
  for (size_t i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHexLower[digest[i] >> 4];
    out[2 * i + 1] = kHexLower[digest[i] & 0xF];
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Padding may be present or left out, but only at the very end.
  size_t end = text.size();
  size_t pad = 0;
  while (end > 0 && text[end - 1] == '=' && pad < 2) {
    --end;
    ++pad;
  }
  if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
  if (end % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<std::string> zlibInflate(std::string_view bytes, size_t maxOutput) {
  return inflateWith(bytes, maxOutput, 15);
}

std::string zlibCompress(std::string_view bytes) { return deflateWith(bytes, 15); }

std::string gzipCompress(std::string_view bytes) { return deflateWith(bytes, 31); }

std::optional<std::string> gzipInflate(std::string_view bytes, size_t maxOutput) {
  return inflateWith(bytes, maxOutput, 31);
}

std::optional<SignedQuery> splitSignedQuery(std::string_view rawQuery, std::string* error) {
  SignedQuery q;
  // Parameters are checked in the order sent and the first fault is the
  // reason, a repeated key included. Repeats are looked for on a sorted list
  // of the keys, and named in order only when there is one.
  auto firstRepeat = [&q]() -> const std::string* {
    std::vector<std::string_view> keys;
    keys.reserve(q.params.size());
    for (const auto& param : q.params) keys.emplace_back(param.first);
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) == keys.end()) return nullptr;
    for (size_t i = 1; i < q.params.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (q.params[j].first == q.params[i].first) return &q.params[i].first;
      }
    }
    return nullptr;
  };
  auto fail = [&](std::string reason) -> std::optional<SignedQuery> {
    if (const std::string* repeated = firstRepeat()) reason = "duplicate query parameter " + *repeated;
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  size_t hPos = rawQuery.rfind("&h=");
  if (hPos == std::string_view::npos) return fail("missing signature parameter h");
  q.signedText = std::string(rawQuery.substr(0, hPos));
  q.h = std::string(rawQuery.substr(hPos + 3));
  if (q.h.find('&') != std::string::npos) return fail("h is not the last parameter");
  std::string_view rest = q.signedText;
  q.params.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), '&')) + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (amp != std::string_view::npos && rest.empty()) return fail("empty parameter in query");
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0) return fail("malformed query parameter");
    auto key = percentDecode(part.substr(0, eq));
    auto value = percentDecode(part.substr(eq + 1));
    if (!key || !value) return fail("malformed percent escape in query");
    if (*key == "h") return fail("h appears more than once");
    q.params.emplace_back(std::move(*key), std::move(*value));
  }
  if (q.params.empty()) return fail("empty query");
  if (const std::string* repeated = firstRepeat()) {
    if (error) *error = "duplicate query parameter " + *repeated;
    return std::nullopt;
  }
  return q;
}

std::string_view queryOfTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  size_t hash = rest.find('#');
  return hash == std::string_view::npos ? rest : rest.substr(0, hash);
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a JSON string at text[pos] (the opening quote) into out, for plain
// ASCII text whose escapes are the one-letter ones. False for anything else.
bool plainJsonString(std::string_view text, size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  ++pos;
  size_t run = pos;
  for (;;) {
    // Unescaped runs are copied whole.
    static const auto plain = [] {
      std::array<bool, 256> table{};
      for (int c = 0x20; c < 0x80; ++c) table[static_cast<size_t>(c)] = c != '"' && c != '\\';
      return table;
    }();
    while (pos < text.size() && plain[static_cast<unsigned char>(text[pos])]) ++pos;
    out.append(text.data() + run, pos - run);
    if (pos >= text.size()) return false;
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c != '\\' || pos + 1 >= text.size()) return false;
    switch (text[pos + 1]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: return false;  // \u escapes take the general parser
    }
    pos += 2;
    run = pos;
  }
}

// A JSON number at text[pos], read as the general parser reads it: an
// integer without sign is unsigned, one with a sign signed, and anything
// else (a fraction, an exponent, an integer out of range) a double. False
// for a malformed number, and for a double out of range (the general
// parser's reading of those is left to it).
bool plainJsonNumber(std::string_view text, size_t& pos, nlohmann::json& out) {
  const size_t start = pos;
  auto digits = [&] {
    const size_t from = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    return pos - from;
  };
  const bool negative = pos < text.size() && text[pos] == '-';
  if (negative) ++pos;
  if (pos >= text.size()) return false;
  if (text[pos] == '0') {
    ++pos;
  } else if (digits() == 0) {
    return false;
  }
  bool integer = true;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (digits() == 0) return false;
    integer = false;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (digits() == 0) return false;
    integer = false;
  }
  const char* first = text.data() + start;
  const char* last = text.data() + pos;
  if (integer && negative) {
    int64_t v = 0;
    if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
      out = v;
      return true;
    }
  } else if (integer) {
    uint64_t v = 0;
    if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
      out = v;
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  if (r.ec != std::errc() || r.ptr != last) return false;
  out = d;
  return true;
}

// A member value of a flat object: a plain string, a number, true, false or
// null. False for anything else (nested values take the general parser).
bool plainJsonValue(std::string_view text, size_t& pos, nlohmann::json& out) {
  if (pos >= text.size()) return false;
  const char c = text[pos];
  if (c == '"') {
    std::string value;
    if (!plainJsonString(text, pos, value)) return false;
    out = std::move(value);
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) return plainJsonNumber(text, pos, out);
  const std::string_view rest = text.substr(pos);
  if (rest.substr(0, 4) == "true") {
    out = true;
  } else if (rest.substr(0, 5) == "false") {
    out = false;
  } else if (rest.substr(0, 4) == "null") {
    out = nullptr;
  } else {
    return false;
  }
  pos += c == 'f' ? 5 : 4;
  return true;
}

// Skips white space; false when the text ends there.
bool skipJsonSpace(std::string_view text, size_t& pos) {
  while (pos < text.size() && isJsonSpace(text[pos])) ++pos;
  return pos < text.size();
}

// A list or an object at text[pos]: `open`, then items separated by ",",
// then `close`, with blanks between. `item(pos)` reads one item (a value, or
// a member's name, ":" and value), which starts at text[pos] after blanks;
// false when it fails or the sequence is broken.
template <class Item>
bool plainJsonSequence(std::string_view text, size_t& pos, char open, char close, Item item) {
  if (!skipJsonSpace(text, pos) || text[pos] != open) return false;
  ++pos;
  if (!skipJsonSpace(text, pos)) return false;
  if (text[pos] == close) {
    ++pos;
    return true;
  }
  for (;;) {
    if (!skipJsonSpace(text, pos) || !item(pos) || !skipJsonSpace(text, pos)) return false;
    if (text[pos] == close) {
      ++pos;
      return true;
    }
    if (text[pos] != ',') return false;
    ++pos;
  }
}

// An object at text[pos] whose members are plain strings, numbers or
// literals (see plainJsonValue), with no name twice: the shape of every
// signed body and payload and of event arguments. False for anything else.
bool plainFlatObject(std::string_view text, size_t& pos, nlohmann::json& out) {
  out = nlohmann::json::object();
  nlohmann::json::object_t& members = out.get_ref<nlohmann::json::object_t&>();
  auto member = [&](size_t& at) {
    std::string name;
    nlohmann::json value;
    if (!plainJsonString(text, at, name) || !skipJsonSpace(text, at) || text[at] != ':') return false;
    ++at;
    return skipJsonSpace(text, at) && plainJsonValue(text, at, value) &&
           members.emplace(std::move(name), std::move(value)).second;
  };
  return plainJsonSequence(text, pos, '{', '}', member);
}

// A flat object (see plainFlatObject), or a list of them (a batch's
// events), as the whole text. nullopt for anything else.
std::optional<nlohmann::json> plainJson(std::string_view text) {
  size_t pos = 0;
  if (!skipJsonSpace(text, pos)) return std::nullopt;
  nlohmann::json out;
  if (text[pos] == '[') {
    out = nlohmann::json::array();
    nlohmann::json::array_t& items = out.get_ref<nlohmann::json::array_t&>();
    auto item = [&](size_t& at) { return plainFlatObject(text, at, items.emplace_back()); };
    if (!plainJsonSequence(text, pos, '[', ']', item)) return std::nullopt;
  } else if (!plainFlatObject(text, pos, out)) {
    return std::nullopt;
  }
  skipJsonSpace(text, pos);
  if (pos != text.size()) return std::nullopt;
  return out;
}

}  // namespace

nlohmann::json parseJsonText(std::string_view text) {
  if (std::optional<nlohmann::json> quick = plainJson(text)) return std::move(*quick);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<std::vector<std::array<PlainMember, 5>>> plainObjectList(std::string_view text,
                                                                        const std::array<std::string_view, 5>& names) {
  // A string without escapes or bytes past ASCII, as the raw characters.
  auto rawString = [&text](size_t& pos, std::string_view& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    const size_t start = ++pos;
    while (pos < text.size()) {
      const auto c = static_cast<unsigned char>(text[pos]);
      if (c == '"') {
        out = text.substr(start, pos - start);
        ++pos;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++pos;
    }
    return false;
  };
  std::vector<std::array<PlainMember, 5>> out;
  auto object = [&](size_t& at) {
    std::array<PlainMember, 5>& members = out.emplace_back();
    auto member = [&](size_t& pos) {
      std::string_view name;
      if (!rawString(pos, name) || !skipJsonSpace(text, pos) || text[pos] != ':') return false;
      ++pos;
      if (!skipJsonSpace(text, pos)) return false;
      PlainMember value;
      if (text[pos] == '"') {
        value.kind = PlainMember::Kind::String;
        if (!rawString(pos, value.text)) return false;
      } else {
        nlohmann::json scalar;
        if (!plainJsonValue(text, pos, scalar)) return false;
        value.kind = scalar.is_number() ? PlainMember::Kind::Number : PlainMember::Kind::Other;
        if (scalar.is_number()) value.number = scalar.get<double>();
      }
      const auto named = std::find(names.begin(), names.end(), name);
      if (named != names.end()) {
        PlainMember& slot = members[static_cast<size_t>(named - names.begin())];
        if (slot.kind != PlainMember::Kind::Missing) return false;  // named twice
        slot = value;
      }
      return true;
    };
    return plainJsonSequence(text, at, '{', '}', member);
  };
  size_t pos = 0;
  if (!plainJsonSequence(text, pos, '[', ']', object)) return std::nullopt;
  skipJsonSpace(text, pos);
  if (pos != text.size()) return std::nullopt;
  return out;
}

}  // namespace nuvari::service
