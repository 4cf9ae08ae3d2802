// A process id that named a program which has ended and been reaped: what a
// lease, lock or instance record left by a gone process holds. The system
// may give the id out again, but not within the moment a test needs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "zuvolibs/os/process.h"

namespace test {

inline std::int64_t dead_pid() {
  os::process::spawn_options options;
  options.program = "true";
  auto child = os::process::process::spawn(std::move(options));
  EXPECT_TRUE(child);
  if (!child) return 0;
  auto const id = static_cast<std::int64_t>(child->id());
  (void)child->wait();
  return id;
}

}  // namespace test
