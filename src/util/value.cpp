// Value and Map: the parameter-map value type.
#include "nuvari/value.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace nuvari {

// Goes through set(), so a key listed twice keeps its first position and takes its last value.
Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) set(e.first, e.second);
}

// A linear scan in insertion order. The pointer refers into entries_, so do not keep it across a
// set() or erase() on the same map.
const Value* Map::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Map::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void Map::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// One match is enough, because set() keeps keys unique. The other entries keep their order.
bool Map::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<bool> Value::boolean() const {
  if (auto* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> Value::integer() const {
  if (auto* i = std::get_if<int64_t>(&data_)) return *i;
  return std::nullopt;
}

// Unlike integer() and boolean(), which accept only their own type, this also converts: a bool
// reads as 1.0 or 0.0. Text gives nullopt.
std::optional<double> Value::number() const {
  if (auto* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&data_)) return *d;
  if (auto* b = std::get_if<bool>(&data_)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

namespace {

// The platform's boolean reading of a string.
bool stringIsTrue(const std::string& s) {
  // Skips white space, one sign and leading zeros, then judges the next character alone. " +007"
  // stops at '7' and is true, "-0" runs off the end and is false, and "0.5" stops at '.' and is
  // false.
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

double leadingDouble(const std::string& s) {
  const char* begin = s.c_str();
  char* end = nullptr;
  double d = std::strtod(begin, &end);
  // Text without a number leaves end at begin. Infinity, as from "1e999", also becomes 0.0, so
  // callers get a finite value.
  if (end == begin || !std::isfinite(d)) return 0.0;
  return d;
}

}  // namespace

bool Value::boolValue() const {
  if (auto* b = std::get_if<bool>(&data_)) return *b;
  if (auto* i = std::get_if<int64_t>(&data_)) return *i != 0;
  if (auto* d = std::get_if<double>(&data_)) return *d != 0.0;
  if (auto* s = std::get_if<std::string>(&data_)) return stringIsTrue(*s);
  return false;
}

int64_t Value::integerValue() const {
  if (auto* b = std::get_if<bool>(&data_)) return *b ? 1 : 0;
  if (auto* i = std::get_if<int64_t>(&data_)) return *i;
  if (auto* d = std::get_if<double>(&data_)) {
    if (!std::isfinite(*d)) return 0;
    // The limits lie just below 2^63 (about 9.223e18), so the cast further down cannot overflow;
    // values past them saturate.
    if (*d >= 9.2e18) return INT64_MAX;
    if (*d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  if (auto* s = std::get_if<std::string>(&data_)) {
    double d = leadingDouble(*s);
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    // Whole numbers are read exactly, beyond what a double can hold.
    char* end = nullptr;
    // For "9007199254740993" the double rounds to ...992, but the integer converts to that same
    // double, so the exact ...993 is returned. For "1e3" strtoll stops at 1, which differs from
    // 1000, so the double is used.
    long long ll = std::strtoll(s->c_str(), &end, 10);
    if (end != s->c_str() && static_cast<double>(ll) == std::trunc(d)) return ll;
    return static_cast<int64_t>(d);
  }
  return 0;
}

double Value::doubleValue() const {
  if (auto n = number()) return *n;
  if (auto* s = std::get_if<std::string>(&data_)) return leadingDouble(*s);
  return 0.0;
}

// Returns a reference to either the stored text or `fallback`, so a temporary passed as fallback
// must not be used after the full expression ends.
const std::string& Value::stringOr(const std::string& fallback) const {
  if (auto* s = std::get_if<std::string>(&data_)) return *s;
  return fallback;
}

// A value that is no map answers like a map without the key, so lookups can go on without a type
// check first.
const Value* Value::get(std::string_view key) const {
  if (auto* m = std::get_if<Map>(&data_)) return m->find(key);
  return nullptr;
}

}  // namespace nuvari
