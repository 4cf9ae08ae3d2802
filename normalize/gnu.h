// Translating GNU-style compile commands (gcc, clang, other) into the
// arguments the engine's clang needs, the Windows MSVC arguments both
// translations share, and the arguments of units read through a semantic kit.
//
// Almost every GNU option stays: only outputs, dependency files and module
// builds go, and for gcc its own module options too, while the toolchain's
// standard library, default language standard and installation are made
// explicit, since clang would otherwise assume its own. Standards clang does
// not know by those names ("c++latest", "c++23preview") are respelled as the
// ones it does.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "normalize/msvc.h"
#include "spec/kit.h"

namespace normalize {

inline constexpr std::string_view COMPILE_ONLY = "-c";

struct GnuInput : MsvcInput {
  bool c_language = false;  // the unit is C, not C++
  bool modular = false;     // it provides, requires or names a module
};

std::vector<std::string> translate_gnu(GnuInput const& input);

// The end of every translated command: compile only, and an importable unit
// read as a module interface.
void end_compile_command(std::vector<std::string>& out, bool importable);

// What to add so the engine finds a Windows MSVC toolchain, leaving out what
// `chosen` already says.
std::vector<std::string> windows_msvc_arguments(toolchain::ToolchainFacts const& facts,
                                                std::span<std::string const> chosen, bool no_aligned_allocation);

// The standard as clang-22 spells it: "c++latest" is "c++26" (and
// "gnu++latest" "gnu++26"), "c++23preview" is "c++23"; others unchanged.
std::string clang_standard(std::string_view standard);

// The last standard the command names (-std=..., /std:...), empty for none.
std::string language_standard_of(std::span<std::string const> arguments);
// The kit's fixed arguments around the standard ("c++26" when empty).
std::vector<std::string> kit_arguments(spec::Kit const& kit, std::string_view standard, std::string_view sdk);
// The arguments of a command (compiler first) that carry meaning through a
// kit: include directories, macros, forced includes, the standard and a few
// switches, all in GNU spelling.
std::vector<std::string> semantic_subset(std::span<std::string const> arguments);
// The target of a command that carries its own system folders (-nostdinc or
// -nostdlibinc beside its -isystem folders): the last --target=, --target or
// -target it names. Empty when it names none or leaves the system folders to
// the compiler.
std::string own_facts_target(std::span<std::string const> arguments);

}  // namespace normalize
