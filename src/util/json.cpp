/*
 * Turns Value trees into JSON text and JSON text back into Value trees. newZpJSON first tries the
 * compact writer, which walks the tree and gives up at the first value JSON cannot express; the
 * fallback writer then starts again from the root in a fresh string. Parsing runs the other way:
 * nlohmann's event parser drives a ValueBuilder, which keeps the open containers on its own stack
 * and hands each finished one to its parent. A tree is given out only when its root was closed and
 * no step failed.
 */
#include "util/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace nuvari {

namespace {

// ---- compact writer -------------------------------------------------------

// What the compact writer does with each byte: copy it, escape it, or check
// the UTF-8 sequence that it starts.
enum : uint8_t { kCopy = 0, kEscape = 1, kMultiByte = 2 };

// Bytes 0x20 to 0x7F other than the quote and the backslash keep the zero they start with, which
// is kCopy.
constexpr std::array<uint8_t, 256> makeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  for (int i = 0x80; i < 0x100; ++i) t[i] = kMultiByte;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = makeByteClasses();

// Length of the valid UTF-8 sequence at s[i] (which is >= 0x80), or 0.
size_t utf8SequenceLength(const unsigned char* s, size_t i, size_t n) {
  const unsigned char c = s[i];
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  // The narrowed ranges for the second byte shut out what plain continuation checks would let
  // through: C0, C1 and low bytes after E0 or F0 are overlong forms, ED followed by A0 or more is
  // a surrogate, and F4 followed by 90 or more lies above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Bytes that need no change are gathered into a run from runStart to i and appended in one go when
// an escape, an invalid byte or the end is reached.
void writeJsonString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  size_t runStart = 0;
  size_t i = 0;
  while (i < n) {
    const uint8_t cls = kByteClass[s[i]];
    if (cls == kCopy) {
      ++i;
      continue;
    }
    if (cls == kMultiByte) {
      if (size_t len = utf8SequenceLength(s, i, n)) {
        i += len;
        continue;
      }
    }
    out.append(text.data() + runStart, i - runStart);
    const unsigned char c = s[i];
    // Only the one offending byte is replaced and scanning resumes right after it. The bytes E2 82
    // 41 therefore give two U+FFFD and then the letter A, so a cut-off sequence never swallows the
    // text behind it.
    if (cls == kMultiByte) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
    } else {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
    }
    ++i;
    runStart = i;
  }
  out.append(text.data() + runStart, n - runStart);
  out.push_back('"');
}

void appendInteger(int64_t v, std::string& out) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes the shortest text that reads back as the same double. A whole number loses its fraction:
// 1.0 is written as 1, which parseJsonDocument then reads as an integer.
void appendDouble(double v, std::string& out) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool writeCompactMap(const Map& m, std::string& out);

// Writes `v` compactly; false (with `out` partly written) when `v` holds
// anything that is not JSON.
bool writeCompact(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out.append("null"); return true;
    case Value::Kind::Bool: out.append(*v.boolean() ? "true" : "false"); return true;
    case Value::Kind::Integer: appendInteger(*v.integer(), out); return true;
    case Value::Kind::Double: {
      const double d = *v.number();
      if (!std::isfinite(d)) return false;
      appendDouble(d, out);
      return true;
    }
    case Value::Kind::String: writeJsonString(*v.string(), out); return true;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.list()) {
        if (!first) out.push_back(',');
        first = false;
        if (!writeCompact(e, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::Kind::Map: return writeCompactMap(*v.map(), out);
    case Value::Kind::Other: return false;
  }
  return false;
}

bool writeCompactMap(const Map& m, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out.push_back(',');
    first = false;
    writeJsonString(key, out);
    out.push_back(':');
    if (!writeCompact(value, out)) return false;
  }
  out.push_back('}');
  return true;
}

// Must reach the same verdict as writeCompact, or isJsonDocument would promise a text that
// compactJson refuses. Strings pass whatever their bytes, since the writer replaces invalid UTF-8.
bool isJsonValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Double: return std::isfinite(*v.number());
    case Value::Kind::Other: return false;
    case Value::Kind::List:
      for (const Value& e : *v.list())
        if (!isJsonValue(e)) return false;
      return true;
    case Value::Kind::Map:
      for (const auto& entry : *v.map())
        if (!isJsonValue(entry.second)) return false;
      return true;
    default: return true;
  }
}

// ---- fallback writer ------------------------------------------------------

void dumpString(std::string_view text, std::string& out) {
  // Escapes through a fixed local buffer: at most 256 pending bytes, an
  // escape pair and the closing quote.
  char buf[259];
  size_t pending = 0;
  buf[pending++] = '"';
  for (char ch : text) {
    // Checked before each character, so 256 pending bytes may still stand here; an escape pair
    // makes 258 and the closing quote fills the last of the 259. A longer escape or a higher limit
    // needs a larger buffer.
    if (pending > 256) {
      out.append(buf, pending);
      pending = 0;
    }
    switch (ch) {
      case '\b': buf[pending++] = '\\'; buf[pending++] = 'b'; break;
      case '\t': buf[pending++] = '\\'; buf[pending++] = 't'; break;
      case '\n': buf[pending++] = '\\'; buf[pending++] = 'n'; break;
      case '\f': buf[pending++] = '\\'; buf[pending++] = 'f'; break;
      case '\r': buf[pending++] = '\\'; buf[pending++] = 'r'; break;
      // The slash is escaped here but not by the compact writer, so the same text can differ
      // between the two forms: a/b there, a\/b here.
      case '"':
      case '/':
      case '\\': buf[pending++] = '\\'; buf[pending++] = ch; break;
      default: buf[pending++] = ch;
    }
  }
  buf[pending++] = '"';
  out.append(buf, pending);
}

// The last branch reads number() without a check, so callers may pass only booleans, integers and
// doubles; dump selects those kinds before calling.
void dumpNumber(const Value& v, std::string& out, bool quote) {
  if (quote) out.push_back('"');
  if (auto b = v.boolean()) {
    out.push_back(*b ? '1' : '0');
  } else if (auto i = v.integer()) {
    appendInteger(*i, out);
  } else {
    appendDouble(*v.number(), out);  // to_chars writes inf, -inf and nan
  }
  if (quote) out.push_back('"');
}

// ---- parser ---------------------------------------------------------------

constexpr size_t kMaxDepth = 512;
// Compared before each insertion, so once an object holds 4096 members even a repeated key makes
// the parse fail.
constexpr size_t kMaxObjectMembers = 4096;

// Builds a Value from the parser's events without recursion.
class ValueBuilder {
 public:
  using json = nlohmann::json;

  // The parser calls these handlers in document order and stops as soon as one returns false.
  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(json::number_integer_t i) { return add(Value(static_cast<int64_t>(i))); }
  bool number_unsigned(json::number_unsigned_t u) {
    // 9223372036854775807 still fits and stays an integer; 9223372036854775808 becomes a double
    // and may lose precision.
    if (u <= static_cast<json::number_unsigned_t>(INT64_MAX)) return add(Value(static_cast<int64_t>(u)));
    return add(Value(static_cast<double>(u)));
  }
  bool number_float(json::number_float_t d, const json::string_t&) { return add(Value(static_cast<double>(d))); }
  bool string(json::string_t& s) { return add(Value(std::move(s))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value(Map{})); }
  bool key(json::string_t& k) {
    // The key waits in the slot of the innermost open object until its value is complete. In
    // {"a":{"b":1}} the first slot holds a while the second takes b.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(List{})); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  // Moves the tree out, so it can be asked for only once, after parsing has ended.
  std::optional<Value> result() {
    if (failed_ || !done_ || !(root_.isMap() || root_.isList())) return std::nullopt;
    return std::move(root_);
  }

 private:
  bool open(Value container) {
    // The size is taken before the push: 512 nested containers are accepted and the 513th fails.
    if (done_ || stack_.size() >= kMaxDepth) return fail();
    stack_.push_back(std::move(container));
    // Lists get a slot too, though they never use it, so that keys_ and stack_ stay the same
    // height and back() of both means the same container.
    keys_.emplace_back();
    return true;
  }

  bool close() {
    if (stack_.empty()) return fail();
    // The container and its key slot must be popped before add runs, because add stores into
    // whatever is on top, which then is the parent with its own key still waiting.
    Value finished = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(finished));
  }

  bool add(Value v) {
    if (stack_.empty()) {
      // Only a container may stand at the top level.
      if (done_ || !(v.isMap() || v.isList())) return fail();
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value& top = stack_.back();
    if (List* l = top.list()) {
      l->push_back(std::move(v));
      return true;
    }
    Map* m = top.map();
    if (m->size() >= kMaxObjectMembers) return fail();
    m->set(std::move(keys_.back()), std::move(v));
    keys_.back().clear();
    return true;
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace

void appendCompactString(std::string_view text, std::string& out) { writeJsonString(text, out); }

bool appendCompactNumber(double v, std::string& out) {
  if (!std::isfinite(v)) return false;
  appendDouble(v, out);
  return true;
}

std::optional<std::string> compactJson(const Value& v) {
  if (!v.isMap() && !v.isList()) return std::nullopt;
  std::string out;
  out.reserve(128);
  try {
    // A failure may leave half a document in out, but that string is local and is dropped.
    if (!writeCompact(v, out)) return std::nullopt;
  } catch (...) {  // allocation failure
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> compactJson(const Map& m) {
  std::string out;
  out.reserve(128);
  try {
    if (!writeCompactMap(m, out)) return std::nullopt;
  } catch (...) {  // allocation failure
    return std::nullopt;
  }
  return out;
}

bool isJsonDocument(const Value& v) { return (v.isMap() || v.isList()) && isJsonValue(v); }

// One unsuitable value changes the form of the whole text, not just its own place: a map of ok =
// true and x = infinity comes out as {"ok":1,"x":inf}. A scalar at the top takes this path as
// well.
std::string newZpJSON(const Value& v) {
  if (auto text = compactJson(v)) return std::move(*text);
  std::string out;
  out.reserve(256);
  dump(v, out, false);
  return out;
}

// quoteNumbers reaches only a number or boolean passed in directly. With it set, 5 gives "5" in
// quotes, while a list holding 5 still gives [5], because the recursive calls pass false.
void dump(const Value& v, std::string& out, bool quoteNumbers) {
  switch (v.kind()) {
    case Value::Kind::String: dumpString(*v.string(), out); return;
    case Value::Kind::Bool:
    case Value::Kind::Integer:
    case Value::Kind::Double: dumpNumber(v, out, quoteNumbers); return;
    case Value::Kind::Null: out.append("null"); return;
    case Value::Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : *v.map()) {
        if (!first) out.push_back(',');
        first = false;
        dumpString(key, out);  // keys are text; number quoting does not apply
        out.push_back(':');
        dump(value, out, false);
      }
      out.push_back('}');
      return;
    }
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.list()) {
        if (!first) out.push_back(',');
        first = false;
        dump(e, out, false);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Other: dumpString(v.other()->description, out); return;
  }
}

std::optional<Value> parseJsonDocument(std::string_view text) {
  try {
    ValueBuilder builder;
    // The returned flag is not needed, since the builder records failures itself. For "[1] x" the
    // root is already finished when the strict end check reports an error; failed_ then makes
    // result() withhold it.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    return builder.result();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace nuvari
