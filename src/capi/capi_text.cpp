/*
 * Checks text that crosses the C interface and copies results back out. Incoming strings pass a
 * null check, a length limit and UTF-8 validation in readText, which the optional and JSON readers
 * build on; copyOut handles the way back. Failures are returned as status codes.
 */
#include "capi/capi_text.h"

#include <cstring>

#include "util/json.h"

namespace nuvari::capi {

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    // The allowed range of the second byte narrows for the lead bytes whose
    // sequences could be overlong (E0, F0), surrogates (ED) or too large (F4).
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Checked before any continuation byte is read, so a sequence cut off at the end is rejected
    // without reading past it.
    if (n - i < length) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The view points into the caller's string and is valid only as long as that is.
nuvari_status readText(const char* s, size_t limit, std::string_view* out) {
  if (s == nullptr) return NUVARI_ERROR_NULL_ARGUMENT;
  // Scanning one byte past the limit tells a string of exactly `limit` bytes from a longer one,
  // without reading further.
  const size_t n = strnlen(s, limit + 1);
  if (n > limit) return NUVARI_ERROR_TOO_LARGE;
  const std::string_view text(s, n);
  if (!isValidUtf8(text)) return NUVARI_ERROR_INVALID_UTF8;
  *out = text;
  return NUVARI_OK;
}

// The result is cleared first, so it is empty after a failure as well as for null; the status
// tells them apart.
nuvari_status readOptionalText(const char* s, size_t limit, std::optional<std::string_view>* out) {
  out->reset();
  if (s == nullptr) return NUVARI_OK;
  std::string_view text;
  if (const nuvari_status status = readText(s, limit, &text); status != NUVARI_OK) return status;
  *out = text;
  return NUVARI_OK;
}

nuvari_status parseAttributes(const char* json, std::optional<Map>* out) {
  out->reset();
  if (json == nullptr) return NUVARI_OK;
  std::string_view text;
  if (const nuvari_status status = readText(json, NUVARI_MAX_ATTRIBUTES_BYTES, &text); status != NUVARI_OK) {
    return status;
  }
  std::optional<Value> parsed = parseJsonDocument(text);
  // Valid JSON that is not an object, such as [1], is refused too.
  if (!parsed || !parsed->isMap()) return NUVARI_ERROR_INVALID_JSON;
  *out = std::move(*parsed->map());
  return NUVARI_OK;
}

// `length` excludes the terminator: "abc" reports 3 and needs a size of 4. A null buffer with size
// 0 asks for the length alone and gets NUVARI_ERROR_BUFFER_TOO_SMALL.
nuvari_status copyOut(std::string_view text, char* buffer, size_t size, size_t* length) {
  if (length != nullptr) *length = text.size();
  if (buffer == nullptr && size != 0) return NUVARI_ERROR_NULL_ARGUMENT;
  if (text.size() >= size) {
    if (size != 0) buffer[0] = '\0';
    return NUVARI_ERROR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return NUVARI_OK;
}

}  // namespace nuvari::capi
