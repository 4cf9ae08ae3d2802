// The text helpers and position types live in the dependency-free core,
// which the OS library shares; this header keeps their usual name.
#pragma once

#include "core/text.h"
