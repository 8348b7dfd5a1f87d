/*
 * Finds the extent of the number by hand and gives std::from_chars only that span, so the accepted
 * form is decided here. startsWithDecimal walks the same white space, sign and point without
 * converting, so it is also true for a number that leadingDecimal turns down as too large.
 */
#include "util/number_text.h"

#include <charconv>
#include <cmath>

namespace nuvari {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::optional<double> leadingDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  const size_t begin = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digitsFrom = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  // Digits on both sides of the point are added up, so "5." and ".5" count as numbers while "-"
  // and "." end with zero digits and give nullopt.
  size_t digits = i - digitsFrom;
  if (i < text.size() && text[i] == '.') {
    const size_t fractionFrom = ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
    digits += i - fractionFrom;
  }
  if (digits == 0) return std::nullopt;
  // Read only when from_chars reports a result out of range: it tells "1e-400", which becomes 0.0,
  // from "1e400", which becomes nullopt.
  bool negativeExponent = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    const bool minus = j < text.size() && text[j] == '-';
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const size_t exponentFrom = j;
    while (j < text.size() && isDigit(text[j])) ++j;
    if (j > exponentFrom) {  // an "e" without digits is not part of the number
      i = j;
      negativeExponent = minus;
    }
  }
  // from_chars takes no leading "+".
  size_t from = begin;
  // Indexing is in range here, because at least one digit was found after begin.
  if (text[from] == '+') ++from;
  double value = 0;
  const auto [last, ec] = std::from_chars(text.data() + from, text.data() + i, value);
  // Too small rounds to zero; too large is no usable number.
  if (ec == std::errc::result_out_of_range) return negativeExponent ? std::optional<double>(0.0) : std::nullopt;
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool startsWithDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i < text.size() && text[i] == '.') ++i;
  return i < text.size() && isDigit(text[i]);
}

}  // namespace nuvari
