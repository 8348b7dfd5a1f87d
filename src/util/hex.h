// Hexadecimal text of byte buffers (digests, tokens). Stateless; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace nuvari {

// The bytes as lower-case hexadecimal text, two characters per byte, high
// nibble first; "" for no bytes. Never fails, never blocks.
std::string toNSString(std::string_view bytes);

}  // namespace nuvari
