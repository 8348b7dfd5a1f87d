// Base64 and percent-decoding of the library (the links' decoder, which
// keeps a malformed escape as it stands, and the bridge's strict UTF-8
// decoder): any text decodes without fault, and encoding then decoding gives
// back the bytes; the encoded length and the SHA-1 over parts agree with the
// plain forms.
#include "facade/bridge_url.h"
#include "fuzz_support.h"
#include "links/link_url.h"
#include "util/zp_utils_values.h"

using nuvari::fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = nuvari::fuzzing::textOf(data, size);
  namespace zp = nuvari::ZpUtils;

  (void)zp::base64Decode(text);
  if (!text.empty()) {
    std::optional<std::string> back = zp::base64Decode(zp::base64Encode(text));
    check(back && *back == text, "Base64 round trip");
  }

  const std::string encoded = zp::createUrlencode(text);
  for (char c : encoded) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
    check(unreserved, "percent-encoding leaves only unreserved characters");
  }
  check(zp::urlencodedLength(text) == encoded.size(), "the encoded length is the length of the encoding");

  check(nuvari::links::percentDecode(text).size() <= text.size(), "percent-decoding never grows the text");
  check(nuvari::links::percentDecode(encoded) == text, "percent round trip");

  const std::optional<std::string> strict = nuvari::facade::percentDecodeUtf8(text);
  if (strict) check(nuvari::facade::isValidUtf8(*strict), "strict decoding gives UTF-8");
  if (nuvari::facade::isValidUtf8(text)) {
    check(nuvari::facade::percentDecodeUtf8(encoded) == text, "strict percent round trip of UTF-8");
  }

  // Signing over parts is signing over the joined text.
  const std::string_view head = text.substr(0, text.size() / 2), tail = text.substr(text.size() / 2);
  check(zp::getSHA1HexFromParts({head, "?", tail}) ==
            zp::getSHA1HexFromString(std::string(head) + "?" + std::string(tail)),
        "SHA-1 over parts");
  (void)zp::isEmptyOrNull(text);
  return 0;
}
