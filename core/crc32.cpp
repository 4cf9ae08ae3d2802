// CRC-32 through a table built at compile time, two bytes per step.
#include "core/crc32.h"

#include <array>

namespace core {

namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr auto TABLE = make_table();

}  // namespace

std::uint32_t crc32_compute(std::uint32_t previous, void const* bytes, std::uint64_t length) {
  if (length == 0) return previous;
  auto const* p = static_cast<std::uint8_t const*>(bytes);
  std::uint32_t c = ~previous;
  std::uint64_t i = 0;
  for (; i + 2 <= length; i += 2) {
    c = TABLE[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    c = TABLE[(c ^ p[i + 1]) & 0xFF] ^ (c >> 8);
  }
  if (i < length) c = TABLE[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace core
