// The CRC-32 of ZIP and gzip (reflected, polynomial 0xEDB88320, all ones in,
// complemented out): the runner checks archive members with it, the bundle's
// ZIP writer stamps its members with it.
#pragma once

#include <cstdint>

namespace core {

// The CRC of the bytes continued from previous (0 to start), so a buffer's
// CRC is its first half's continued with its second half; a length of 0
// returns previous unchanged.
std::uint32_t crc32_compute(std::uint32_t previous, void const* bytes, std::uint64_t length);

}  // namespace core
