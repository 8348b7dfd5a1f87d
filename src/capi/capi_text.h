// Checks and conversions for the text that crosses the C interface: C
// strings read with a length limit and checked as UTF-8, attributes parsed
// from JSON text into a Map, and results copied into the caller's buffers.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "nuvari/nuvari_c.h"
#include "nuvari/value.h"

namespace nuvari::capi {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Reads the C string `s` (at most `limit` bytes before its NUL) into `*out`.
// NUVARI_ERROR_NULL_ARGUMENT for NULL, NUVARI_ERROR_TOO_LARGE past the
// limit (found without reading more than limit + 1 bytes), and
// NUVARI_ERROR_INVALID_UTF8 for malformed text.
nuvari_status readText(const char* s, size_t limit, std::string_view* out);
// The same, but NULL is allowed and leaves `*out` empty.
nuvari_status readOptionalText(const char* s, size_t limit, std::optional<std::string_view>* out);

// Parses an attributes text: NULL leaves `*out` empty; otherwise the text
// must be a JSON object of at most NUVARI_MAX_ATTRIBUTES_BYTES bytes
// (NUVARI_ERROR_INVALID_JSON for anything else).
nuvari_status parseAttributes(const char* json, std::optional<Map>* out);

// Copies `text` and a NUL into `buffer` of `size` bytes and stores the
// length of `text` in `*length` (when not NULL); see the header's "Reading
// text back" for the rules.
nuvari_status copyOut(std::string_view text, char* buffer, size_t size, size_t* length);

}  // namespace nuvari::capi
