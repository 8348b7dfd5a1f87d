/*
 * Converts between property list bytes and Value by way of libplist. Decoding applies a size
 * limit, then a structural check of the raw bytes (one for binary, one for XML), and only then
 * lets libplist build a node tree, which is copied into a Value recursively. Encoding goes the
 * other way: a Value becomes a node tree, which libplist writes out, and a failure on the way
 * gives an empty string. Dates cross as ISO-8601 text, so the date helpers at the end serve both
 * directions.
 */
#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace nuvari::platform {

namespace {

// Limits on what decoding accepts. Answers and Info.plist files are small;
// anything beyond these is hostile or broken.
constexpr size_t kMaxInputBytes = 64u * 1024u * 1024u;
// Shared by both input checks and both recursive converters, so it also bounds their stack use.
// The binary walk and the converters call the root depth 0; the XML check counts open containers,
// so a scalar inside 256 of them sits at depth 256 and passes everywhere.
constexpr int kMaxDepth = 256;
// Counts visits, not distinct objects: an object referenced from two places is walked twice, just
// as it would be expanded twice in the tree.
constexpr uint64_t kMaxBinaryVisits = 1u << 20;

// Owns a libplist node tree.
struct PlistTree {
  // Owned; null when parsing or building failed, which the callers test before they use it.
  plist_t node = nullptr;
  PlistTree() = default;
  explicit PlistTree(plist_t n) : node(n) {}
  ~PlistTree() {
    if (node) plist_free(node);
  }
  // A copy would free the same tree a second time.
  PlistTree(const PlistTree&) = delete;
  PlistTree& operator=(const PlistTree&) = delete;
};

// Needs n of at most 8, since further bytes would push the first ones out of the result. The bytes
// 01 02 give 258.
uint64_t readBigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Walks the object graph of a binary property list without building it,
// checking every offset and reference, and rejects graphs that are too deep
// or expand to too many nodes (cycles, shared references used to multiply
// the tree). libplist's own reader recurses and expands shared references,
// so it only ever sees input that passed this check.
bool binaryPlistIsSane(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  constexpr size_t kHeader = 8, kTrailer = 32;
  // Besides the minimum content, this keeps the trailer pointer below inside the buffer.
  if (size < kHeader + kTrailer + 1) return false;
  const unsigned char* trailer = data + size - kTrailer;
  const size_t offsetSize = trailer[6];
  const size_t refSize = trailer[7];
  const uint64_t numObjects = readBigEndian(trailer + 8, 8);
  const uint64_t topObject = readBigEndian(trailer + 16, 8);
  const uint64_t tableOffset = readBigEndian(trailer + 24, 8);
  const size_t bodyEnd = size - kTrailer;
  // readBigEndian holds at most 8 bytes, and an offset width of 0 would divide by zero two checks
  // further down.
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
  if (numObjects == 0 || topObject >= numObjects) return false;
  if (tableOffset < kHeader || tableOffset > bodyEnd) return false;
  // Dividing the room avoids the overflow that numObjects * offsetSize could have. With 100 bytes
  // left and 2-byte offsets, up to 50 objects pass. From here on, an index below numObjects has
  // its whole table entry in the buffer. The tableOffset check must come first, or the subtraction
  // could wrap.
  if (numObjects > (bodyEnd - tableOffset) / offsetSize) return false;

  // Finds where an object starts. Success means the offset lies between the header and the offset
  // table, so at least the marker byte can be read.
  auto objectOffset = [&](uint64_t index, uint64_t& out) {
    if (index >= numObjects) return false;
    out = readBigEndian(data + tableOffset + index * offsetSize, offsetSize);
    return out >= kHeader && out < tableOffset;
  };
  // Reads the element count of the object at `pos` with marker low nibble
  // `low`; advances `pos` past the count.
  auto readCount = [&](uint64_t& pos, unsigned low, uint64_t& count) {
    // A low nibble of 0 to 14 is the count itself; 15 says that an integer object with the count
    // follows. After marker 5F, the bytes 10 14 mean a one-byte integer, so the count is 20.
    if (low != 0x0F) {
      count = low;
      return true;
    }
    if (pos >= tableOffset) return false;
    const unsigned char marker = data[pos++];
    if ((marker & 0xF0) != 0x10) return false;
    // The size is stored as a power of two: 0 to 3 stand for 1, 2, 4 or 8 bytes.
    const size_t n = size_t{1} << (marker & 0x0F);
    if (n > 8 || pos + n > tableOffset) return false;
    count = readBigEndian(data + pos, n);
    pos += n;
    return true;
  };

  // Dictionary keys must be strings without NUL characters: libplist's
  // key accessor aborts the process on an embedded NUL.
  auto keyIsSane = [&](uint64_t index) {
    uint64_t pos = 0;
    if (!objectOffset(index, pos)) return false;
    const unsigned char marker = data[pos++];
    const unsigned kind = marker >> 4;
    if (kind != 0x5 && kind != 0x6) return false;
    uint64_t count = 0;
    if (!readCount(pos, marker & 0x0F, count)) return false;
    const uint64_t unit = kind == 0x6 ? 2 : 1;
    if (count > (tableOffset - pos) / unit) return false;
    for (uint64_t i = 0; i < count; ++i) {
      const unsigned char* c = data + pos + i * unit;
      // In a two-byte key only a pair of zeros is a NUL; a single zero byte is ordinary there, as
      // in 00 41 for the letter A.
      if (unit == 1 ? c[0] == 0 : (c[0] == 0 && c[1] == 0)) return false;
    }
    return true;
  };

  // A reference still to be walked. The explicit stack keeps hostile nesting from using up the
  // call stack during the check itself.
  struct Pending {
    uint64_t index;
    int depth;
  };
  std::vector<Pending> stack{{topObject, 0}};
  uint64_t visits = 0;
  // There is no set of visited objects: a cycle keeps raising the depth until a limit refuses it.
  // Sharing costs visits: in a chain of 20 arrays, each naming the next one twice, there are
  // 1,048,575 visits, which just pass; a 21st array doubles that and is refused.
  while (!stack.empty()) {
    const Pending item = stack.back();
    stack.pop_back();
    if (++visits > kMaxBinaryVisits || item.depth > kMaxDepth) return false;
    uint64_t pos = 0;
    if (!objectOffset(item.index, pos)) return false;
    const unsigned char marker = data[pos++];
    const unsigned kind = marker >> 4, low = marker & 0x0F;
    uint64_t count = 0;
    switch (kind) {
      case 0x0:
        if (marker != 0x00 && marker != 0x08 && marker != 0x09 && marker != 0x0F) return false;
        break;
      case 0x1:
      case 0x2:
        // Numbers store their length as a power of two, so a low nibble of 4 means 16 bytes, the
        // longest form accepted.
        if (low > 4 || pos + (uint64_t{1} << low) > tableOffset) return false;
        break;
      case 0x3:
        if (marker != 0x33 || pos + 8 > tableOffset) return false;
        break;
      case 0x8:
        // Here the low nibble is the length minus one: marker 80 has one byte after it.
        if (pos + low + 1 > tableOffset) return false;
        break;
      case 0x4:
      case 0x5:
      case 0x6: {
        if (!readCount(pos, low, count)) return false;
        const uint64_t unit = kind == 0x6 ? 2 : 1;
        // Compares by division, because count comes from the input and count * unit could
        // overflow.
        if (count > (tableOffset - pos) / unit) return false;
        break;
      }
      case 0xA:
      case 0xC:
      case 0xD: {
        if (!readCount(pos, low, count)) return false;
        const uint64_t refs = kind == 0xD ? 2 : 1;
        if (count > (tableOffset - pos) / (refSize * refs)) return false;
        // A dictionary holds all its key references first and then all its values. With three
        // entries there are six references: 0 to 2 are keys, 3 to 5 are values.
        for (uint64_t i = 0; i < count * refs; ++i) {
          const uint64_t child = readBigEndian(data + pos + i * refSize, refSize);
          if (child >= numObjects) return false;
          if (kind == 0xD && i < count) {
            if (!keyIsSane(child)) return false;
            // Keys are leaves and have just been checked, so they are not pushed and cost no
            // visit.
            continue;
          }
          stack.push_back({child, item.depth + 1});
        }
        // Each waiting entry would cost a visit, so a longer stack could not pass anyway; refusing
        // now limits the memory used.
        if (stack.size() > kMaxBinaryVisits) return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// A conservative nesting count of <array> and <dict> elements in XML text.
// Text inside comments or CDATA can only make the count higher, which
// rejects input, never lets deeper input through.
bool xmlNestingIsSane(std::string_view text) {
  int depth = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '<') continue;
    const bool closing = text[i + 1] == '/';
    const size_t nameStart = i + (closing ? 2 : 1);
    size_t nameEnd = nameStart;
    while (nameEnd < text.size() && text[nameEnd] >= 'a' && text[nameEnd] <= 'z') ++nameEnd;
    const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
    // The whole name has to match: an element called dictionary is skipped, although it starts
    // with dict.
    if (name != "array" && name != "dict") continue;
    if (closing) {
      --depth;
      continue;
    }
    const size_t close = text.find('>', nameEnd);
    if (close == std::string_view::npos) return false;
    // The name lies before close, so close - 1 is a valid index. A self-closing element opens no
    // level and gets no closing tag to undo it.
    if (text[close - 1] == '/') continue;  // <array/>
    if (++depth > kMaxDepth) return false;
  }
  return true;
}

// A child that cannot be converted fails its parent, and so the whole decode, instead of leaving a
// gap in the result.
std::optional<Value> toValue(plist_t node, int depth) {
  if (!node || depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      // The pointer belongs to the node and dies with the tree, so the text is copied, by length
      // and not up to a terminator.
      const char* s = plist_get_string_ptr(node, &len);
      return Value(s ? std::string(s, len) : std::string());
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* s = plist_get_data_ptr(node, &len);
      // Data and strings both end up as String. On encoding, fromValue decides again from the
      // bytes, so data that happens to be valid UTF-8 without a NUL is written as a string.
      return Value(s ? std::string(s, len) : std::string());
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // libplist counts from its own epoch; the offset shifts that to Unix time, widened first so
      // that the sum cannot overflow 32 bits. Microseconds are dropped, as the text has whole
      // seconds.
      return Value::other(
          isoDateText(static_cast<int64_t>(sec) + static_cast<int64_t>(kAbsoluteEpochOffset)));
    }
    case PLIST_ARRAY: {
      List list;
      const uint32_t n = plist_array_get_size(node);
      list.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = toValue(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        list.push_back(std::move(*item));
      }
      return Value(std::move(list));
    }
    case PLIST_DICT: {
      Map map;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return Value(std::move(map));
      bool ok = true;
      while (true) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          free(key);
          break;
        }
        auto v = toValue(item, depth + 1);
        // Failure only sets a flag, so that the key and the iterator, both allocated by libplist,
        // are still freed before returning.
        if (!v || !key) ok = false;
        if (ok) map.set(std::string(key), std::move(*v));
        free(key);
        if (!ok) break;
      }
      free(it);
      if (!ok) return std::nullopt;
      return Value(std::move(map));
    }
    default:
      return std::nullopt;
  }
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when none
// starts there.
size_t utf8SequenceAt(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (c < 0x80) {
    // NUL counts as a valid one-byte sequence too, which is why callers look for it separately.
    return 1;
  } else if ((c >> 5) == 0x6) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c >> 4) == 0xE) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c >> 3) == 0x1E) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0 in two bytes), values past the Unicode range,
  // and surrogates.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool isValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8SequenceAt(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string toValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8SequenceAt(s, i);
    if (len == 0) {
      // Replaces one byte and resumes at the next, so a cut-off E2 82 becomes two replacement
      // characters.
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

// Returns a tree the caller owns. A null result means failure or a null Value; the container cases
// skip null items beforehand, so for them a null child is always a failure.
plist_t fromValue(const Value& v, int depth) {
  if (depth > kMaxDepth) return nullptr;
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return plist_new_bool(*v.boolean() ? 1 : 0);
    case Value::Kind::Integer:
      return plist_new_uint(static_cast<uint64_t>(*v.integer()));
    case Value::Kind::Double:
      return plist_new_real(*v.number());
    case Value::Kind::String: {
      const std::string& s = *v.string();
      // libplist strings are NUL-terminated text; bytes that are not text
      // travel as data.
      if (isValidUtf8(s) && s.find('\0') == std::string::npos) return plist_new_string(s.c_str());
      return plist_new_data(s.data(), s.size());
    }
    case Value::Kind::Other: {
      const std::string& d = v.other()->description;
      if (auto unix = parseIsoDateText(d)) {
        // libplist takes seconds as 32 bits, about 68 years either side of its epoch. Dates
        // further away fall through and are written as text.
        const int64_t rel = *unix - static_cast<int64_t>(kAbsoluteEpochOffset);
        if (rel >= INT32_MIN && rel <= INT32_MAX) return plist_new_date(static_cast<int32_t>(rel), 0);
      }
      return fromValue(Value(d), depth);
    }
    case Value::Kind::List: {
      plist_t array = plist_new_array();
      for (const Value& item : *v.list()) {
        if (item.isNull()) continue;
        plist_t child = fromValue(item, depth + 1);
        if (!child) {
          // The array owns the children appended so far, so freeing it releases them as well.
          plist_free(array);
          return nullptr;
        }
        plist_array_append_item(array, child);
      }
      return array;
    }
    case Value::Kind::Map: {
      plist_t dict = plist_new_dict();
      for (const auto& [key, item] : *v.map()) {
        if (item.isNull()) continue;
        plist_t child = fromValue(item, depth + 1);
        if (!child || key.find('\0') != std::string::npos) {
          // The child is not in the dictionary yet, so freeing the dictionary would not release
          // it.
          if (child) plist_free(child);
          plist_free(dict);
          return nullptr;
        }
        // Keys are text (a binary list may carry raw bytes in an 8-bit key,
        // which the binary writer could not write back readably).
        if (isValidUtf8(key)) {
          plist_dict_set_item(dict, key.c_str(), child);
        } else {
          plist_dict_set_item(dict, toValidUtf8(key).c_str(), child);
        }
      }
      return dict;
    }
  }
  return nullptr;
}

plist_t encodeRoot(const Value& v) {
  // Handled here because fromValue returns nullptr for a null Value, which the encoders would take
  // for a failure.
  if (v.isNull()) return plist_new_dict();
  return fromValue(v, 0);
}

}  // namespace

std::optional<Value> decodePropertyList(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxInputBytes) return std::nullopt;
  // A private, NUL-terminated copy: the XML reader looks for terminators.
  const std::string copy(bytes);
  // Lossless, because the size limit above is far below 4 GiB.
  const auto len = static_cast<uint32_t>(copy.size());
  const bool binary = plist_is_binary(copy.data(), len) != 0;
  if (binary ? !binaryPlistIsSane(copy) : !xmlNestingIsSane(copy)) return std::nullopt;
  PlistTree tree;
  plist_from_memory(copy.data(), len, &tree.node);
  if (!tree.node) return std::nullopt;
  return toValue(tree.node, 0);
}

std::string encodePropertyListXml(const Value& v) {
  PlistTree tree(encodeRoot(v));
  if (!tree.node) return {};
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_xml(tree.node, &out, &len);
  if (!out) return {};
  // Copied by length and then released with libplist's own function; the tree frees itself on each
  // return path.
  std::string text(out, len);
  plist_to_xml_free(out);
  return text;
}

std::string encodePropertyListBinary(const Value& v) {
  PlistTree tree(encodeRoot(v));
  if (!tree.node) return {};
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_bin(tree.node, &out, &len);
  if (!out) return {};
  std::string bytes(out, len);
  plist_to_bin_free(out);
  return bytes;
}

std::string isoDateText(int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  struct tm parts {};
  // Fails when the year does not fit the struct, which gives an empty text. Years past 9999 come
  // out longer than 20 characters, and parseIsoDateText refuses those.
  if (!gmtime_r(&t, &parts)) return {};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buf;
}

std::optional<int64_t> parseIsoDateText(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ.
  if (text.size() != 20) return std::nullopt;
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  for (size_t i = 0; i < 20; ++i) {
    if (kShape[i] == 'd') {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    } else if (text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  struct tm parts {};
  // struct tm counts years from 1900 and months from 0, so 2024-05 is stored as 124 and 4.
  parts.tm_year = num(0, 4) - 1900;
  parts.tm_mon = num(5, 2) - 1;
  parts.tm_mday = num(8, 2);
  parts.tm_hour = num(11, 2);
  parts.tm_min = num(14, 2);
  parts.tm_sec = num(17, 2);
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60)
    return std::nullopt;
  // Month 00 and second 60 pass the range checks, but timegm turns them into another date:
  // 2024-00-10 becomes 2023-12-10, and the comparison below refuses it. That comparison also
  // settles a result of -1, which can mean an error or the last second of 1969.
  const time_t t = timegm(&parts);
  // Reject dates that timegm normalised (e.g. February 30).
  if (isoDateText(static_cast<int64_t>(t)) != text) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace nuvari::platform
