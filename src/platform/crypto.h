// SHA-1 and UUIDs. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nuvari::platform {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest sha1(std::string_view bytes);
// SHA-1 of the parts one after the other, as if they were joined first.
Sha1Digest sha1(std::initializer_list<std::string_view> parts);

// A new random (version 4) UUID in upper-case text, 8-4-4-4-12.
std::string newUuid();

}  // namespace nuvari::platform
