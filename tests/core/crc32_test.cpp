// CRC-32 against zlib's values, and continuation across a split.
#include "core/crc32.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

std::uint32_t crc(std::string_view text, std::uint32_t previous = 0) {
  return core::crc32_compute(previous, text.data(), text.size());
}

TEST(Crc32, zlib_values) {
  EXPECT_EQ(crc(""), 0u);
  EXPECT_EQ(crc("a"), 0xE8B7BE43u);
  EXPECT_EQ(crc("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(crc(std::string_view("\0\0\0\0", 4)), 0x2144DF1Cu);
  EXPECT_EQ(crc("", 0x12345678u), 0x12345678u);
}

TEST(Crc32, continues_from_a_first_part) {
  std::string_view const text = "The quick brown fox jumps over the lazy dog";
  for (std::size_t split = 0; split <= text.size(); ++split)
    EXPECT_EQ(crc(text.substr(split), crc(text.substr(0, split))), 0x414FA339u) << split;
}

}  // namespace
