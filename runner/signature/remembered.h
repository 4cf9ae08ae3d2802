// Image signatures verified in earlier runs, remembered in qvrun/admitted
// as archive members are: a marker named by the stamp of the file the image
// came from (its identity, size, modification and change times and ends),
// where the image lies in it and the signature note's bytes, holding that
// stamp. A
// second start of the same unchanged file verifies nothing; a file that
// changed has another stamp and is verified again. Images of no file (a
// payload linked into the runner, an archive it embeds) are verified on
// every run.
#pragma once

#include "runner/signature/policy.h"

namespace runner {

struct RunnerState;

// The memory over the files the run holds (the command-line file, the
// needed images, the archive and its expanded members).
SignatureMemory run_signature_memory(RunnerState* state);

}  // namespace runner
