// The one list of build-system providers, in the order that breaks ties
// between claims: zuvo, CMake, xmake, Meson, compile_commands.json.
#pragma once

#include <span>

#include "project/provider.h"

namespace project {

// Valid until the process ends; safe to call from any thread.
std::span<const BuildSystemProvider* const> registered_providers();

} // namespace project
