// The steady time the clangd engine's policies take. None of them reads a
// clock or touches a file: every operation takes the current time from its
// caller, so the engine's timers and the tests drive them alike. Each policy
// has its own file: when clangd may restart (restartgate.h), the files kept
// away from it (quarantine.h), a spin on one file (spinwatch.h), a clangd
// that is stuck (stuckwatch.h), and what it is given of the machine
// (clangdresources.h).
#pragma once

#include <chrono>

namespace engine::clangd {

using GuardClock = std::chrono::steady_clock;
using GuardTime = GuardClock::time_point;

}  // namespace engine::clangd
