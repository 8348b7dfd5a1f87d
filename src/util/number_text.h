// Reading a decimal number at the start of a text, as the phone platform
// reads prices and amounts: leading white space, an optional sign, digits
// with an optional fraction and exponent; the rest of the text is ignored.
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace nuvari {

// The leading decimal number of `text`; nullopt when it starts with none or
// when the number is too large for a double. Hexadecimal, "inf" and "nan"
// are not numbers here.
std::optional<double> leadingDecimal(std::string_view text);

// Whether `text` starts with a decimal number (after white space and a
// sign), whatever its size.
bool startsWithDecimal(std::string_view text);

}  // namespace nuvari
