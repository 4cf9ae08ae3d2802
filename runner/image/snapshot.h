// Snapshots: a prepared copy of an image's memory right after its
// initialisers ran, for one image identity at one base of this boot. A run
// with QVRUN_SNAPSHOT=make makes it (the initialisers run in initialiser
// mode); a later run of the same image at the same base restores it instead
// of running the initialisers, when the runtime's answers and the
// environment variables the initialisers read are still the same. Making is
// never done on a run's own time: a run that finds none claims the making
// and starts it in a process of its own.
#pragma once

#include "runner/image/cache.h"
#include "runner/image/prepared.h"
#include "runner/image/run.h"

#include <cstdint>

namespace runner {

// The bound on all snapshot files of the per-boot folder.
inline constexpr uint64_t SNAPSHOT_BOUND = 0x20000000;              // 512 MiB
inline constexpr uint64_t SNAPSHOT_BOUND_PERFORMANCE = 0x80000000;  // 2 GiB
uint64_t snapshot_bound();

// Makes the snapshot of the admitted image and ends the process: 0 when it
// was written, 3 after a refusal (whose reason is in the status note).
[[noreturn]] void make_snapshot(RunnerState* state, LoaderHost const* host, uint8_t const* bytes, uint64_t size,
                                char const* name);

// Opens "<stem><suffix>" of the record's folder, maps it and reads its
// descriptor; true when it is the user's own, its bytes are those it was
// made with (changed says when they are not) and it is a prepared copy for
// the record's base and identity that test accepts, held then as the
// state's prepared-copy file.
bool cache_file_open(RunnerState* state, PlacementRecord const& record, char const* suffix,
                     PreparedDescriptor* descriptor, bool (*test)(PreparedDescriptor const&), bool* changed = nullptr);
bool is_snapshot_copy(PreparedDescriptor const& descriptor);
bool is_placement_copy(PreparedDescriptor const& descriptor);

// Loads the image from this boot's snapshot when the runtime's answers and
// the named values still hold; reports the decision either way.
bool snapshot_restore(RunnerState* state, PlacementRecord const& record, LoaderHost const* host, uint8_t const* bytes,
                      uint64_t size, char const* name, MappedImage** image, PreparedDescriptor* descriptor);
// Instead of the initialisers: the record of a restored image and its
// restart function.
void snapshot_resume(RunnerState* state, MappedImage* image, PreparedDescriptor const& descriptor);

// Writes "refused: <text>" into the status note, once the making knows
// where it is, and ends the process with 3.
[[noreturn]] void snapshot_refuse(char const* text);

// Claims the making for the record's image (an exclusive create of its
// status note) and starts it in the background; nothing when another run
// claimed it, in the economy class, or when the disk is short.
void snapshot_in_background(RunnerState* state, PlacementRecord const& record);

// Removes the temporaries of makings whose writer is gone, then the least
// recently used snapshots of the folder until the new one of new_size fits
// the bound, leaving a note for each.
void snapshot_make_room(qrv_dir directory, uint64_t new_size, uint64_t bound);

// QVRUN_SNAPSHOT=start: starts a maker and ends the process with 0;
// otherwise returns.
void snapshot_start_request(RunnerState* state);

}  // namespace runner
