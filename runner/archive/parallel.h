// A small task runner for work split by index: the chunk checks of large
// stored archive members.
#pragma once

#include <cstdint>

namespace runner {

using ParallelFunction = void (*)(uint64_t index, void* context);

// Calls function(i, context) once for every i below count and returns when
// all calls have ended. Indices 1 to 15 run on tasks of their own (on the
// caller when a task cannot be started); the rest, then index 0, on the
// caller. Every task started is joined.
void parallel_for(ParallelFunction function, uint64_t count, void* context);

}  // namespace runner
