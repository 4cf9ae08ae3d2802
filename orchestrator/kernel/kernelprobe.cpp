/*
 * Reaches through a Kernel's private state to hand out its live sink and run its pump.
 */
#include "orchestrator/kernel/kernelprobe.h"

#include "orchestrator/kernel/kernelimpl.h"

namespace orchestrator {

CaptureSink& KernelProbe::sink() { return kernel_.impl_->sink; }

void KernelProbe::pump(std::chrono::steady_clock::time_point deadline) { kernel_.impl_->pump(deadline); }

}  // namespace orchestrator
