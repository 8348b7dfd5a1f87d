#include "util/hex.h"

namespace nuvari {

std::string toNSString(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // One buffer of exactly twice the input length, filled in place.
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 0x0F];
  }
  return out;
}

}  // namespace nuvari
