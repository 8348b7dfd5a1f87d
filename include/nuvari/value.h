// The parameter-map value type: what an app passes as event attributes and
// what the library uses for wire payloads (JSON and property-list answers).
// Values are plain data; a Value may be read from many threads at once, but
// writing one while another thread reads it needs the caller's own lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nuvari/export.h"

namespace nuvari {

class Value;

// A list of values.
using List = std::vector<Value>;

// A map from text keys to values that keeps insertion order, so that JSON
// text and signatures built from it are reproducible. Setting an existing
// key replaces its value in place; lookups are linear, which suits the
// small maps the library handles.
class NUVARI_EXPORT Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  // The value under `key`, or nullptr when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const;

  // Stores `value` under `key`, replacing an existing entry in place.
  void set(std::string key, Value value);
  // Removes `key`; returns whether it was present.
  bool erase(std::string_view key);
  void clear();

  size_t size() const;
  bool empty() const;
  void reserve(size_t n);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const Map& a, const Map& b);

 private:
  std::vector<Entry> entries_;
};

// A value that is none of the JSON kinds (a date, a URL, an object of the
// app's); it is known only by its text description.
struct OtherValue {
  std::string description;
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};

class NUVARI_EXPORT Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Integer, Double, String, List, Map, Other };

  // The null marker: a value that stands for "no value" inside maps and lists.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(int64_t{i}) {}
  Value(long i) : data_(int64_t{i}) {}
  Value(long long i) : data_(int64_t{i}) {}
  Value(unsigned i) : data_(int64_t{i}) {}
  Value(unsigned long i) : data_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : data_(static_cast<int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Map m) : data_(std::move(m)) {}
  Value(OtherValue o) : data_(std::move(o)) {}

  static Value other(std::string description) { return Value(OtherValue{std::move(description)}); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInteger() const { return kind() == Kind::Integer; }
  bool isDouble() const { return kind() == Kind::Double; }
  bool isNumber() const { return isInteger() || isDouble() || isBool(); }
  bool isString() const { return kind() == Kind::String; }
  bool isList() const { return kind() == Kind::List; }
  bool isMap() const { return kind() == Kind::Map; }
  bool isOther() const { return kind() == Kind::Other; }

  // Typed access; nullptr when the value is of another kind.
  const std::string* string() const { return std::get_if<std::string>(&data_); }
  const Map* map() const { return std::get_if<Map>(&data_); }
  Map* map() { return std::get_if<Map>(&data_); }
  const List* list() const { return std::get_if<List>(&data_); }
  List* list() { return std::get_if<List>(&data_); }
  const OtherValue* other() const { return std::get_if<OtherValue>(&data_); }
  std::optional<bool> boolean() const;      // only for Kind::Bool
  std::optional<int64_t> integer() const;   // only for Kind::Integer
  std::optional<double> number() const;     // Integer, Double or Bool as a double

  // Lenient readings, as the phone platform reads numbers and strings:
  // a number is true when non-zero; a string is true when, after leading
  // white space, an optional sign and leading zeros, it starts with Y, y,
  // T, t or a digit 1 to 9. Numeric strings give their leading number.
  // Anything else reads false / 0.
  bool boolValue() const;
  int64_t integerValue() const;
  double doubleValue() const;
  // The text of a string value, or "" for any other kind.
  const std::string& stringOr(const std::string& fallback) const;

  // Map convenience: the value under `key`, or nullptr when this is not a
  // map or the key is absent.
  const Value* get(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map, OtherValue> data_;
};

// Map's small members, defined here because they need Value complete.
inline bool Map::contains(std::string_view key) const { return find(key) != nullptr; }
inline void Map::clear() { entries_.clear(); }
inline size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::reserve(size_t n) { entries_.reserve(n); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }
inline bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

}  // namespace nuvari
