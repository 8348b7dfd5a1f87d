// CRC-32C: the standard check value, and the fast form equal to the table
// form on every length and alignment.
#include "util/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nuvari {
namespace {

TEST(Crc32c, CheckValuesAndContinuation) {
  const std::string text = "123456789";
  EXPECT_EQ(crc32c(0, text.data(), text.size()), 0xE3069283u);
  EXPECT_EQ(crc32cPortable(0, text.data(), text.size()), 0xE3069283u);
  EXPECT_EQ(crc32c(0, nullptr, 0), 0u);
  // Continuing over a split gives the whole buffer's value.
  EXPECT_EQ(crc32c(crc32c(0, text.data(), 4), text.data() + 4, 5), 0xE3069283u);
}

TEST(Crc32c, FastAndPortableFormsAgree) {
  std::mt19937 random(7);
  std::string bytes(4096 + 8, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 1000u, 4096u}) {
      EXPECT_EQ(crc32c(5, bytes.data() + start, length), crc32cPortable(5, bytes.data() + start, length))
          << start << " " << length;
    }
  }
}

}  // namespace
}  // namespace nuvari
