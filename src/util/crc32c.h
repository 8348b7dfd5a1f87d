// CRC-32C (Castagnoli) of byte buffers, for checksums of stored entries.
// Uses the processor's CRC instruction where it has one and a table
// otherwise; both give the same values. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nuvari {

// Continues `crc` (0 to start) over `length` bytes at `data`.
uint32_t crc32c(uint32_t crc, const void* data, size_t length);

// The table form alone (tests compare it with the fast form).
uint32_t crc32cPortable(uint32_t crc, const void* data, size_t length);

}  // namespace nuvari
