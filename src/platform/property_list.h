// Property lists (XML and binary) to and from the library's Value type.
// Stateless; safe from any thread. Decoding never trusts its input: bytes
// that are not a well-formed property list give nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nuvari/value.h"

namespace nuvari::platform {

// Decodes an XML or binary property list. Kinds map as follows: dictionary
// -> Map (keys in document order), array -> List, string -> String,
// integer -> Integer (values above INT64_MAX keep their bit pattern), real
// -> Double, boolean -> Bool, data -> String holding the raw bytes, date ->
// Value::other with ISO-8601 UTC text ("2024-05-01T12:00:00Z"), uid ->
// Integer. Returns nullopt for empty, truncated, malformed, oversized or
// overly deep input. Does not block.
std::optional<Value> decodePropertyList(std::string_view bytes);

// Encodes `v` as a property list. Nulls (which property lists cannot hold)
// are left out of maps and lists; a top-level null becomes an empty
// dictionary. Strings that are not valid UTF-8 are written as data; map
// keys, which must be text, have each byte that is no UTF-8 replaced by
// U+FFFD (a key holding a NUL makes the encoder fail); Other
// values holding ISO-8601 UTC text as written by decodePropertyList are
// written as dates, any other Other value as its description text.
// Returns an empty string if the encoder fails. Does not block.
std::string encodePropertyListXml(const Value& v);
std::string encodePropertyListBinary(const Value& v);

// ISO-8601 UTC text for `unixSeconds` (whole seconds), and back. The
// reverse gives nullopt for text of any other shape.
std::string isoDateText(int64_t unixSeconds);
std::optional<int64_t> parseIsoDateText(std::string_view text);

}  // namespace nuvari::platform
