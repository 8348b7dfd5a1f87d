// JSON text of parameter-map values: the compact writer used for wire
// payloads and signatures, the fallback writer `dump` for values that are no
// valid JSON document, and the strict parser. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nuvari/value.h"

namespace nuvari {

// JSON text of `v`: the compact text when `v` is a valid JSON document (a
// map or list at the top, every value text, a finite number, a boolean, the
// null marker, a map or a list), otherwise the text `dump` writes. Never
// fails, never blocks.
std::string newZpJSON(const Value& v);

// Appends the fallback JSON text of `v` to `out`: text is quoted with only
// \b \t \n \f \r \" \/ \\ escaped (other bytes copied unchanged), numbers in
// decimal (booleans 1 and 0, doubles shortest round-trip, "inf"/"nan" for
// non-finite ones), quoted when `quoteNumbers` is set; null as null; map keys
// with number quoting on; other values as their quoted description.
void dump(const Value& v, std::string& out, bool quoteNumbers);

// The compact text (no insignificant white space, keys in map order, true /
// false, UTF-8) of a valid JSON document, or nullopt when `v` is none.
// Invalid UTF-8 inside text comes out as U+FFFD, so the result always is
// valid JSON.
std::optional<std::string> compactJson(const Value& v);
// The same for a map, without wrapping it in a Value.
std::optional<std::string> compactJson(const Map& m);

// Pieces of compact text, written as compactJson writes them, for callers
// that assemble a document from parts: a quoted string, and a number (false,
// writing nothing, when it is not finite).
void appendCompactString(std::string_view text, std::string& out);
bool appendCompactNumber(double v, std::string& out);

// True when `v` is a valid JSON document (see newZpJSON).
bool isJsonDocument(const Value& v);

// Parses `text` strictly: the top level must be an object or an array.
// Numbers without fraction or exponent stay integers (those above the
// 64-bit signed range become doubles); object keys keep their order (a
// repeated key keeps its first place and its last value). Gives nullopt for
// malformed text, invalid UTF-8, a scalar top level, nesting deeper than 512
// levels or an object of more than 4096 members (maps look keys up
// linearly, so a larger one would cost quadratic time).
std::optional<Value> parseJsonDocument(std::string_view text);

}  // namespace nuvari
