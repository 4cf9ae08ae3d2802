// Starting the runner again for a snapshot: the same program with the same
// arguments and environment, but for QVRUN_SNAPSHOT, which names what the
// new process does ("start" starts a maker and ends, "make" makes the
// snapshot). The new process keeps this one's confinement: it is given
// exactly the directories this process was given.
#pragma once

#include "runtime/interface/qrv.h"

#include <cstdint>

namespace runner {

struct RelaunchSource {
  // The runner's own path (1 to 1023 bytes), or a negative status.
  int64_t (*program_path)(char* buffer, uint64_t capacity);
  int32_t argument_count;  // the runner process's own arguments
  char const* const* arguments;
};

// true with the child's handle when the runner was started again with
// QVRUN_SNAPSHOT=<mode>.
bool relaunch_for_snapshot(RelaunchSource const& source, char const* mode, qrv_process* child);

// The variable holds exactly text (at most 16 bytes are compared).
bool variable_is(char const* name, char const* text);
// QVRUN_SNAPSHOT holds exactly text.
bool snapshot_mode_is(char const* text);

}  // namespace runner
