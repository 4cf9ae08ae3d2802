// The ZIP reader of qvk archives: it walks the central directory of an
// archive held in memory and reports where each member lies, checking every
// entry and local header against the archive's bounds. It expands nothing
// and keeps nothing between calls; sizes and CRC-32 come from the central
// directory, so members followed by a data descriptor read the same way.
#pragma once

#include <cstdint>

namespace runner {

// Room a caller gives for a reader's refusal.
inline constexpr uint64_t ZIP_MESSAGE = 72;

struct ZipMember {
  char const* name;  // into the archive bytes, not NUL-terminated
  uint64_t name_length;
  uint64_t local_header_offset;
  uint64_t data_offset;
  uint64_t compressed_size;
  uint64_t uncompressed_size;
  uint32_t method;  // 0 stored, 8 DEFLATE, others as written
  uint32_t crc32;
};

// Called for each sound entry in directory order; the member is valid only
// during the call. A non-zero result stops the walk and is returned.
using ZipVisit = int (*)(ZipMember const* member, void* context);

// 0 after the last entry, the callback's non-zero result, or -1 with the
// refusal in message (when given; at least ZIP_MESSAGE bytes).
int zip_open(void const* bytes, uint64_t size, ZipVisit visit, void* context, char* message);

// 0 with out filled when an entry is called exactly name, 1 when none is,
// -1 on a failure of any entry before it.
int zip_find_member(void const* bytes, uint64_t size, char const* name, ZipMember* out, char* message);

}  // namespace runner
