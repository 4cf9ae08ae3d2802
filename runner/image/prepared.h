// Prepared copies: for one image and one load address, the bytes the loader
// would otherwise produce at every start (writable segments already
// relocated, and for a snapshot the whole state of an initialised image).
// The file opens with a QUARVEL note of type 5 and places each block's
// bytes at a file offset congruent to its target modulo 64 KiB, so that
// the loader can map it straight from the file.
#pragma once

#include "runner/image/loader.h"

#include <cstdint>

namespace runner {

inline constexpr uint32_t PREPARED_VERSION = 1;
inline constexpr uint32_t PREPARED_SNAPSHOT = 1;  // flag bit 0
inline constexpr uint64_t PREPARED_HEADER = 140;  // the note header and the descriptor
inline constexpr uint64_t PREPARED_BLOCK = 24;
inline constexpr uint64_t SNAPSHOT_CONTEXT = 0x5EA1ED0000000001;

struct PreparedDescriptor {
  uint32_t version;
  uint32_t flags;
  uint64_t image_base;
  uint8_t digest[32];
  uint32_t block_count;
  uint32_t facts_hash;
  uint64_t facts_flags;
  uint64_t named_values_offset;
  uint64_t named_values_length;
  uint64_t arena_start;
  uint64_t arena_size;
  uint64_t context;
  uint64_t start_offset;   // of __qvrun_snapshot_start from the base
  uint64_t record_offset;  // of __qvrun_snapshot from the base
};

// The bytes of one block, or null.
using BlockSource = uint8_t const* (*)(uint64_t target, uint64_t byte_count, void* context);

// The file's size; the file itself only when output is given with room for
// it. 0 when the descriptor or the source is missing, blocks are missing
// while the count is not 0, named values have a length but no bytes, or the
// source has no bytes for a block. The file offsets of blocks are filled.
uint64_t prepared_copy_write(PreparedDescriptor const* descriptor, PreparedBlock* blocks, BlockSource source,
                             void* context, uint8_t const* named_values, uint64_t named_values_length, uint8_t* output,
                             uint64_t capacity);
// 0 when the bytes are a prepared copy, with the descriptor and the first
// min(count, capacity) blocks; -1 otherwise.
int prepared_copy_read(uint8_t const* bytes, uint64_t size, PreparedDescriptor* descriptor, PreparedBlock* blocks,
                       uint32_t capacity);

// Applies to copy, the file bytes of the writable segment ph, every
// relocation that needs no symbol, for base: the RELATIVE entries of the
// RELA and PLT tables and the RELR table.
void relocate_segment_copy(ElfImage const& view, ProgramHeader const& ph, uint64_t base, uint8_t* copy);

// A placement copy of the image for base (digest may be null); size query
// and write as above. 0 with a text in message (LOADER_MESSAGE) on refusal.
uint64_t placement_copy_write(uint8_t const* image, uint64_t image_size, uint64_t base, uint8_t const* digest,
                              uint8_t* output, uint64_t capacity, char* message);

}  // namespace runner
