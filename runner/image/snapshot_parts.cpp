// Facts, named values, block gathering and the binding proof.
#include "runner/image/snapshot_parts.h"

#include "runner/image/cache.h"
#include "runner/image/elf.h"
#include "runner/image/initialiser.h"
#include "runner/image/text.h"
#include "runtime/interface/qrv.h"

#include <initializer_list>

namespace runner {

namespace {

// Pieces are cut at multiples of 64 KiB and kept or dropped whole: one non-zero byte keeps a
// piece. A kept piece joins the open block unless more than 128 KiB of empty memory lies between
// them.
constexpr uint64_t PIECE = 0x10000;
constexpr uint64_t MERGE_GAP = 0x20000;
constexpr uint64_t HEAD = 24;
// A value longer than this cannot be hashed whole, so named_values_check answers false for it.
constexpr uint64_t VALUE_SCRATCH = 0x10000;

uint64_t fold(uint64_t h, uint64_t value) {
  for (int i = 0; i < 8; ++i) h = (h ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
  return h;
}

bool piece_empty(uint64_t start, uint64_t end) {
  auto const* p = reinterpret_cast<uint8_t const*>(start);
  for (uint64_t i = 0; i < end - start; ++i)
    if (p[i] != 0) return false;
  return true;
}

// A full list drops the block and sets overflow, which stops collect_blocks and makes
// reduce_blocks refuse the list. The file offset stays 0 here.
void append(BlockList* list, uint64_t start, uint64_t end, uint64_t tag) {
  if (list->count == GATHERED_BLOCKS) {
    list->overflow = true;
    return;
  }
  list->blocks[list->count] = {start, 0, end - start};
  list->tags[list->count] = tag;
  ++list->count;
}

void hex16(TextBuffer* t, uint64_t value) {
  char digits[17];
  hex_word(value, digits);
  text_add(t, "0x");
  text_add(t, digits);
}

char value_scratch[VALUE_SCRATCH];

}  // namespace

uint32_t facts_hash(uint64_t answer_flags) {
  // The order of the answers is part of the hash, so moving or adding one changes the result for
  // an unchanged system.
  uint64_t h = 0x3cc98bb39e1cd4bfull;
  for (uint64_t answer :
       {qrv_interfaces(), qrv_version(), qrv_memory_granularity(), qrv_exec_granularity(), qrv_exec_props(),
        qrv_region_props(), qrv_time_props(), qrv_time_monotonic_granularity(), qrv_timeout_granularity(),
        qrv_random_props(), qrv_process_props(), qrv_task_props(), qrv_net_props(), qrv_datagram_props(),
        qrv_prof_props(), qrv_debug_props(), qrv_fs_max_name(), uint64_t{0} /* the space interface's word */})
    h = fold(h, answer);
  h = fold(h, answer_flags);
  // Optional answers count only under their flag. A different core count therefore leaves the hash
  // alone unless ANSWER_CORES is set.
  if (answer_flags & ANSWER_PARALLELISM) h = fold(h, qrv_task_parallelism());
  if (answer_flags & ANSWER_CORES) h = fold(h, qrv_task_cores());
  if (answer_flags & ANSWER_RESOURCES) h = fold(h, static_cast<uint64_t>(static_cast<int64_t>(qrv_env_resources())));
  char system[32];
  int64_t length = qrv_env_system(system, sizeof system);
  for (int64_t i = 0; i < length && i < 32; ++i) h = (h ^ static_cast<uint8_t>(system[i])) * 0x100000001b3ull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint64_t named_values_write(uint8_t* buffer, uint64_t capacity) {
  uint32_t count = 0;
  NamedValue const* values = named_values(&count);
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    NamedValue const& v = values[i];
    uint64_t size = HEAD + ((v.name_length + 7) & ~uint64_t{7});
    // Testing size against capacity first keeps the subtraction from wrapping. The position
    // advances even when a value does not fit, so a result above capacity tells the caller that
    // the block is incomplete.
    if (buffer != nullptr && size <= capacity && at <= capacity - size) {
      uint8_t* r = buffer + at;
      // Clearing the whole entry fixes the unused head word and the name's padding at zero. A
      // 10-byte name takes 24 + 16 = 40 bytes.
      for (uint64_t k = 0; k < size; ++k) r[k] = 0;
      store32(r, v.name_length);
      store64(r + 8, static_cast<uint64_t>(v.value_length));
      store64(r + 16, v.hash);
      for (uint32_t k = 0; k < v.name_length; ++k) r[HEAD + k] = static_cast<uint8_t>(v.name[k]);
    }
    at += size;
  }
  return at;
}

bool named_values_check(uint8_t const* data, uint64_t length) {
  uint64_t at = 0;
  while (at < length) {
    if (length - at < HEAD) return false;
    uint8_t const* r = data + at;
    uint64_t name_length = load32(r);
    // The head was just found to fit, so the subtraction cannot wrap. The name must lie inside the
    // data before it is passed on.
    if (name_length > NAMED_VALUE_NAME_MAX || length - at - HEAD < name_length) return false;
    int64_t result = qrv_env_var(reinterpret_cast<char const*>(r + HEAD), name_length, value_scratch, VALUE_SCRATCH);
    if (result > static_cast<int64_t>(VALUE_SCRATCH)) return false;
    // A negative result hashes as empty text. It still differs from an empty value, because the
    // result itself is compared as well.
    uint64_t hash = fnv1a64(value_scratch, result > 0 ? static_cast<uint64_t>(result) : 0);
    if (static_cast<int64_t>(load64(r + 8)) != result || load64(r + 16) != hash) return false;
    at += HEAD + ((name_length + 7) & ~uint64_t{7});
  }
  return true;
}

void collect_blocks(uint64_t start, uint64_t end, uint64_t tag, BlockList* list) {
  bool open = false;
  uint64_t first = 0, last_end = 0;
  for (uint64_t piece = start; piece < end && !list->overflow;) {
    uint64_t next = (piece / PIECE + 1) * PIECE;
    // The last piece is cut at end. The second test catches the rounding up wrapping past the top
    // of the address space.
    if (next > end || next < piece) next = end;
    if (!piece_empty(piece, next)) {
      // With start 0x12000 and end 0x50000, non-zero pieces at 0x12000 and 0x40000 are 0x20000
      // apart, which is not above the limit, so one block of 0x3E000 bytes covers both.
      if (open && piece - last_end > MERGE_GAP) {
        append(list, first, last_end, tag);
        open = false;
      }
      if (!open) {
        first = piece;
        open = true;
      }
      last_end = next;
    }
    piece = next;
  }
  if (open) append(list, first, last_end, tag);
}

bool reduce_blocks(BlockList* list, uint32_t limit) {
  if (list->overflow) return false;
  while (list->count > limit) {
    uint32_t best = list->count;
    uint64_t best_gap = 0;
    for (uint32_t i = 0; i + 1 < list->count; ++i) {
      // Blocks of different tags belong to different regions and are not joined. Within a tag they
      // must ascend by address, or the unsigned gap below wraps.
      if (list->tags[i] != list->tags[i + 1]) continue;
      GatheredBlock const& a = list->blocks[i];
      uint64_t gap = list->blocks[i + 1].target - (a.target + a.size);
      if (best == list->count || gap < best_gap) {
        best = i;
        best_gap = gap;
      }
    }
    // No two neighbours share a tag, so the count cannot fall further.
    if (best == list->count) return false;
    GatheredBlock& a = list->blocks[best];
    GatheredBlock const& b = list->blocks[best + 1];
    // The merged block takes in the gap too, so its zero bytes become part of the block.
    a.size = b.target + b.size - a.target;
    for (uint32_t i = best + 1; i + 1 < list->count; ++i) {
      list->blocks[i] = list->blocks[i + 1];
      list->tags[i] = list->tags[i + 1];
    }
    --list->count;
  }
  return true;
}

// Insertion sort, cheap when the entries are nearly in order. It must run before
// kept_binding_check, whose binary search relies on ascending slots.
void binding_proof_sort(BindingProof* proof) {
  for (uint64_t i = 1; i < proof->count; ++i) {
    SlotBinding e = proof->entries[i];
    uint64_t at = i;
    for (; at > 0 && proof->entries[at - 1].slot > e.slot; --at) proof->entries[at] = proof->entries[at - 1];
    proof->entries[at] = e;
  }
}

void kept_binding_check(uint64_t start, uint64_t end, BindingProof* proof) {
  // An earlier finding stands, so several ranges can be checked in turn with one proof.
  if (proof->found) return;
  // Starts at the next multiple of 8, so 0x1003 becomes 0x1008, and stops when fewer than 8 bytes
  // remain.
  for (uint64_t at = (start + 7) & ~uint64_t{7}; at < end && end - at >= 8; at += 8) {
    uint64_t value = *reinterpret_cast<uint64_t const*>(at);
    if (!is_initialiser_function(value)) continue;
    uint64_t lo = 0, hi = proof->count;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (proof->entries[mid].slot < at)
        lo = mid + 1;
      else
        hi = mid;
    }
    // The search ends at the first slot not below this address. An equal slot is a binding the
    // loader rebinds, so the address may stand there.
    if (lo < proof->count && proof->entries[lo].slot == at) continue;
    TextBuffer t = text_start(proof->finding, sizeof proof->finding);
    text_add(&t, "an initialiser kept the address of a binding, ");
    hex16(&t, value);
    text_add(&t, ", at ");
    hex16(&t, at);
    proof->found = true;
    return;
  }
}

}  // namespace runner
