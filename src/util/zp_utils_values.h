// Value helpers of ZpUtils: the empty-or-null test, percent-encoding, SHA-1
// hex, Base64, map <-> JSON text and the current Unix time. Stateless; safe
// from any thread. None of them throws, logs or blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nuvari/value.h"
#include "platform/crypto.h"

namespace nuvari::ZpUtils {

// True for absent (nullptr), the null marker, text that is empty after
// trimming spaces and tabs at both ends, and text equal to "null" in any
// letter case (untrimmed). False for every other value, numbers, maps and
// lists included.
bool isEmptyOrNull(const Value* v);
bool isEmptyOrNull(const std::optional<std::string>& s);
bool isEmptyOrNull(std::string_view s);

// A copy of `*v`, or the null marker when `v` is nullptr.
Value ObjectOrNull(const Value* v);

// Percent-encodes the UTF-8 bytes of `text`: every byte but A-Z a-z 0-9 - . _ ~
// becomes "%XX" with upper-case hex digits (a space is %20).
std::string createUrlencode(std::string_view text);
// The same, appended to `out`.
void appendUrlencode(std::string& out, std::string_view text);
// The length createUrlencode(text) would have, without making it.
size_t urlencodedLength(std::string_view text);

// The SHA-1 digest of `bytes`.
platform::Sha1Digest getSHA1(std::string_view bytes);
// The digest as 40 lower-case hexadecimal characters.
std::string getSHA1Hex(const platform::Sha1Digest& digest);
// getSHA1Hex(getSHA1(text)).
std::string getSHA1HexFromString(std::string_view text);
// The same for the parts one after the other, without joining them.
std::string getSHA1HexFromParts(std::initializer_list<std::string_view> parts);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);
// Decodes Base64 after removing every "\n". Absent when fewer than 4
// characters remain. Characters outside the alphabet count as 0; an
// incomplete trailing group (length not a multiple of 4) is ignored.
std::optional<std::string> base64Decode(std::string_view text);

// "true" or "false".
std::string boolToString(bool b);

// Compact JSON text of the map; "{}" when it is absent, empty, or holds a
// value that is no JSON (a non-finite number, an other value).
std::string dictionaryToJsonString(const Map* map);

// The parsed JSON object (as a Map) or array (as a List); an empty Map when
// the text is absent, empty or null (see isEmptyOrNull), malformed, invalid
// UTF-8, or a bare scalar.
Value jsonStringToDictionary(std::optional<std::string_view> text);

// The single-precision number `f` as the double whose shortest decimal text
// is the float's (0.1f + 0.2f gives 0.3, not 0.30000001192092896), so that
// amounts summed in single precision read back exactly and print short.
// Non-finite values give 0.
double singlePrecisionNumber(float f);

// Seconds since 1970-01-01 UTC by the platform clock, fraction cut off.
int64_t getCurrentUnixTimestamp();

}  // namespace nuvari::ZpUtils
