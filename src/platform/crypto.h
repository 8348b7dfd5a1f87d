// SHA-1 and UUIDs. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvari::platform {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest sha1(std::string_view bytes);

// A new random (version 4) UUID in upper-case text, 8-4-4-4-12.
std::string newUuid();

}  // namespace nuvari::platform
