// Scenario lines: one command a line, "#" starts a comment, words are
// separated by blanks and may be double-quoted to hold blanks. Pure
// functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuvari/value.h"

namespace nuvari::host {

// The words of a line without its comment; empty for a blank line.
std::vector<std::string> splitWords(std::string_view line);

// A value typed from its text: true/false, null, an integer, a decimal
// number, else the text itself.
Value typedValue(std::string_view text);

// "key=value" split at the first "="; nullopt without "=" or with an empty key.
std::optional<std::pair<std::string, std::string>> keyValue(std::string_view word);

// on/off, true/false, yes/no, 1/0; nullopt for anything else.
std::optional<bool> parseSwitch(std::string_view text);

// A finite number; nullopt for anything else.
std::optional<double> parseNumber(std::string_view text);

}  // namespace nuvari::host
