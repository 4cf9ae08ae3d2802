// The platform record of the Linux test loader: an mmap-backed loader host
// bound to the Linux layer of the runtime interface, direct calls into
// image code (both sides follow the System V convention) and the runtime's
// process end.
#pragma once

#include "runner/image/run.h"

namespace runner {

// Fills the record; the host places images at their sealed base unless
// QVRUN_PLACE is "0".
void linux_platform(RunPlatform* platform);

}  // namespace runner
