// The pieces a snapshot is made and checked from: the hash of the runtime
// answers it depends on, the named values the initialisers read, the
// gathering of the non-zero memory into blocks, and the proof that no
// runtime function's address is kept outside the binding slots (the loader
// rebinds only those when a snapshot is restored).
#pragma once

#include <cstdint>

namespace runner {

// The runtime's constant answers, and the optional ones the flags name
// (initialiser.h), folded into 32 bits.
uint32_t facts_hash(uint64_t answer_flags);

// The named values of initialiser mode as the block a snapshot keeps: per
// value a 24-byte head {u32 name length, u32 0, i64 value length, u64 hash}
// and the name padded to 8 bytes. Writes while it fits and returns the
// full length (the length alone without a buffer).
uint64_t named_values_write(uint8_t* buffer, uint64_t capacity);
// Whether every recorded value still has the same answer.
bool named_values_check(uint8_t const* data, uint64_t length);

inline constexpr uint32_t GATHERED_BLOCKS = 1024;
inline constexpr uint32_t SNAPSHOT_BLOCKS = 256;
inline constexpr uint64_t ARENA_TAG = ~uint64_t{0};

struct GatheredBlock {
  uint64_t target, file_offset, size;
};
struct BlockList {
  GatheredBlock blocks[GATHERED_BLOCKS];
  uint64_t tags[GATHERED_BLOCKS];  // the writable segment's ordinal, or ARENA_TAG
  uint32_t count;
  bool overflow;
};

// Appends the non-zero 64 KiB pieces of [start, end) as blocks, merging
// pieces up to 128 KiB apart.
void collect_blocks(uint64_t start, uint64_t end, uint64_t tag, BlockList* list);
// Merges the neighbours of equal tag with the smallest gap until at most
// limit blocks remain; false when that cannot be done.
bool reduce_blocks(BlockList* list, uint32_t limit);

struct SlotBinding {
  uint64_t slot, value;
  char const* name;
};
struct BindingProof {
  SlotBinding* entries;  // sorted by slot
  uint64_t count;
  bool found;
  char finding[256];
};
// Sorts the entries by slot address.
void binding_proof_sort(BindingProof* proof);
// Records the first word of [start, end) that holds an initialiser
// function's address outside a binding slot.
void kept_binding_check(uint64_t start, uint64_t end, BindingProof* proof);

}  // namespace runner
