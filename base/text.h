// The text helpers and position types live in the dependency-free core,
// which the OS library shares; the server reaches them by their usual name,
// base::, through this header.
#pragma once

#include "core/text.h"

namespace base {
using namespace core;
}  // namespace base
