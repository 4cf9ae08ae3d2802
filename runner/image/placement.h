// Per-boot placement: one random value per boot, kept in the per-boot
// folder's "boot" file, gives every image a base of its own for the whole
// boot; the image's writable segments relocated for that base are kept as
// "<stem>.qvseg", so every later start of the boot loads it there without
// relocating. The prefetch mode says what the loader reads ahead.
#pragma once

#include "runner/image/cache.h"
#include "runner/image/prepared.h"

#include <cstdint>

namespace runner {

struct RunnerState;

inline constexpr uint64_t PLACEMENT_WINDOW = 0x100000000000;
inline constexpr uint64_t PLACEMENT_SPAN = 0xFFF00000000;
// Two readings of the boot time within this are the same boot.
inline constexpr uint64_t SAME_BOOT = 2000000000;

enum : uint32_t { PREFETCH_NOTHING = 0, PREFETCH_TOUCHED = 1, PREFETCH_ALL = 2 };

// QVRUN_PREFETCH ("0", "touch", "all"), else by the resource class and,
// when balanced, by how much memory is free.
uint32_t prefetch_mode();
char const* prefetch_text(uint32_t mode);

// This boot's base for an image of that identity, and the stem of its
// per-boot files.
uint64_t boot_base(uint64_t value, uint8_t const* identity);
void placement_stem(PlacementRecord* record);

// The boot value as the "boot" file holds it; false when the file is not
// of this boot (boot times further apart than SAME_BOOT) or is damaged.
bool boot_value_of(char const* file, uint64_t boot_time, uint64_t* value);

// True with base, identity, stem and an open per-boot folder in the record;
// false leaves the run without a base of this boot.
bool boot_placement(RunnerState* state, uint8_t const* bytes, uint64_t size, PlacementRecord* record);

// True when the state's prepared-copy file holds a placement copy for the
// record's base: the boot's .qvseg file, written now when missing, or a
// copy computed in memory for this start.
bool placement_segments(RunnerState* state, uint8_t const* bytes, uint64_t size, PlacementRecord* record);

}  // namespace runner
