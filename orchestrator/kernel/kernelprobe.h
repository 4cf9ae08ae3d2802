// The one way tests reach inside a kernel: its capturing client sink, and one
// turn of its pump.
//
// Production code never uses it. A test that plays the workspace's part
// (sending what the workspace would send its client) or the client's (a
// progress report that stand-in engines never give) goes through the sink;
// one that must let queued events in without waiting for anything pumps
// once. Like the kernel itself, it is for the thread that owns the kernel.
#pragma once

#include <chrono>

#include "orchestrator/kernel/kernel.h"

namespace orchestrator {

class KernelProbe {
 public:
  explicit KernelProbe(Kernel& kernel) : kernel_(kernel) {}

  CaptureSink& sink();
  // Takes in at most one queued event (waiting no longer than `deadline`),
  // runs the workspace's due timers and answers the engines' requests.
  void pump(std::chrono::steady_clock::time_point deadline);

 private:
  Kernel& kernel_;
};

}  // namespace orchestrator
