/*
 * Turns scenario text into words and typed values. A line is first cut into words, and single
 * words can then be split into key and value, read as a switch or number, or given a type by their
 * spelling. Text that does not fit gives an empty optional, except in typedValue, which falls back
 * to a string. No state is kept between calls.
 */
#include "scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace nuvari::host {

std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size()) {
        // Inside quotes a backslash keeps the next character literally, so \" does not end the
        // quoted part.
        current.push_back(line[++i]);
      } else {
        current.push_back(c);
      }
      continue;
    }
    // Outside quotes this ends the line even in mid-word: x#top gives "x".
    if (c == '#') break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (inWord) words.push_back(std::move(current));
      current.clear();
      inWord = false;
      continue;
    }
    // Set before the quote test, so that "" yields an empty word.
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else {
      current.push_back(c);
    }
  }
  if (inWord) words.push_back(std::move(current));
  return words;
}

std::optional<double> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // The end check refuses trailing text such as "5s".
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

Value typedValue(std::string_view text) {
  if (text == "true") return Value(true);
  if (text == "false") return Value(false);
  if (text == "null") return Value();
  if (!text.empty() && text.find_first_not_of("-0123456789") == std::string_view::npos &&
      text.find('-', 1) == std::string_view::npos && text != "-") {
    std::string s(text);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // An integer beyond 64 bits stays text.
    if (errno == 0 && end == s.c_str() + s.size()) return Value(static_cast<int64_t>(v));
  }
  if (text.find_first_of(".eE") != std::string_view::npos) {
    if (std::optional<double> d = parseNumber(text)) return Value(*d);
  }
  return Value(std::string(text));
}

std::optional<std::pair<std::string, std::string>> keyValue(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  // "a=b=c" gives "a" and "b=c".
  return std::make_pair(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
}

std::optional<bool> parseSwitch(std::string_view text) {
  if (text == "on" || text == "true" || text == "yes" || text == "1") return true;
  if (text == "off" || text == "false" || text == "no" || text == "0") return false;
  return std::nullopt;
}

}  // namespace nuvari::host
