// Pure helpers for the measurement wire format: percent-encoding, SHA-1 in hex,
// Base64, zlib/gzip, splitting a signed query text, and reading JSON texts. No state; any thread.
// Every function returns a value and never throws; failures are std::nullopt.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvari::service {

// Percent-encodes every byte except A-Za-z0-9 - . _ ~ as %XX (upper-case hex).
std::string percentEncode(std::string_view text);

// Decodes %XX escapes; "+" stays "+". nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// Lower-case hex SHA-1 of the bytes.
std::string sha1Hex(std::string_view bytes);
// Lower-case hex SHA-1 of the parts one after the other, without joining them.
std::string sha1Hex(std::initializer_list<std::string_view> parts);

// Standard Base64 with "=" padding.
std::string base64Encode(std::string_view bytes);
// Strict decode (RFC 4648 alphabet, padding required when length is not a
// multiple of 4 is tolerated, no whitespace); nullopt on any bad character.
std::optional<std::string> base64Decode(std::string_view text);

// Inflates a zlib (RFC 1950) stream; nullopt when broken, truncated, followed
// by trailing bytes, or when the output would exceed maxOutput bytes.
std::optional<std::string> zlibInflate(std::string_view bytes, size_t maxOutput);
// zlib stream at the default level (what a client produces with compress()).
std::string zlibCompress(std::string_view bytes);
// gzip stream of the bytes, for answers to clients that accept gzip.
std::string gzipCompress(std::string_view bytes);
// Inflates a gzip stream (used by tests and the client); nullopt when broken.
std::optional<std::string> gzipInflate(std::string_view bytes, size_t maxOutput);

// A query text split into its parameters and the part covered by "h".
struct SignedQuery {
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order, without "h"
  std::string signedText;  // the raw text before "&h=", exactly as sent
  std::string h;           // the raw value after "&h="
};

// Splits "k1=v1&...&h=H". Gives the reason text on failure in *error:
// missing "h", malformed escapes, a parameter without "=", duplicate keys.
std::optional<SignedQuery> splitSignedQuery(std::string_view rawQuery, std::string* error);

// The raw query part of a request target ("/path?query" -> "query"; "" when none).
std::string_view queryOfTarget(std::string_view target);

// A JSON text parsed without exceptions; discarded on error. A flat object
// of strings, numbers and literals (every signed body and payload, event
// arguments) and a list of such objects (a batch's events) are read by a
// quicker path that gives the same value.
nlohmann::json parseJsonText(std::string_view text);

// One member of an object read by plainObjectList: its kind and, for a
// string, its characters (no escapes); for a number, its value.
struct PlainMember {
  enum class Kind : uint8_t { Missing, String, Number, Other };
  Kind kind = Kind::Missing;
  std::string_view text;  // into the text read
  double number = 0;
};

// A list of flat objects (see parseJsonText) whose names and strings hold
// no escapes and no bytes past ASCII (a batch's events as a client writes
// them), read without building JSON values: for each object, the members
// with the given names. nullopt for any other text (one of the names given
// twice in an object included): the general parser then reads it.
std::optional<std::vector<std::array<PlainMember, 5>>> plainObjectList(std::string_view text,
                                                                        const std::array<std::string_view, 5>& names);

}  // namespace nuvari::service
