// The test process's own identity as leases and instance records keep it:
// a live owner that the cache must leave alone.
#pragma once

#include "orchestrator/cache/instance.h"
#include "zuvolibs/os/process.h"

namespace test {

inline orchestrator::ProcessIdentity own_identity() { return *orchestrator::identity_of(*os::process::self()); }

}  // namespace test
