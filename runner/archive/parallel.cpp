/*
 * Splits indexed work between started tasks and the caller. Each task gets the address of a record
 * in parallel_for's own frame, passed as an integer, so the joins must come before that frame
 * ends.
 */
#include "runner/archive/parallel.h"

#include "runtime/interface/qrv.h"

namespace runner {
namespace {

constexpr uint64_t MOST_TASKS = 16;

struct call {
  ParallelFunction function;
  uint64_t index;
  void* context;
};

uint64_t task_entry(uint64_t argument) {
  auto* c = reinterpret_cast<call*>(argument);
  c->function(c->index, c->context);
  return 0;
}

}  // namespace

void parallel_for(ParallelFunction function, uint64_t count, void* context) {
  if (count == 0) return;
  if (count == 1) {
    function(0, context);
    return;
  }
  uint64_t const spread = count < MOST_TASKS ? count : MOST_TASKS;
  call calls[MOST_TASKS];
  uint64_t tasks[MOST_TASKS];
  bool started[MOST_TASKS] = {};
  for (uint64_t i = 1; i < spread; ++i) {
    calls[i] = {function, i, context};
    started[i] = qrv_task_start(task_entry, reinterpret_cast<uint64_t>(&calls[i]), &tasks[i]) == QRV_OK;
    if (!started[i]) function(i, context);
  }
  // With a count of 20 this runs 16 to 19; with 16 or fewer, nothing.
  for (uint64_t i = MOST_TASKS; i < count; ++i) function(i, context);
  function(0, context);
  for (uint64_t i = 1; i < spread; ++i)
    if (started[i]) qrv_task_join(tasks[i]);
}

}  // namespace runner
