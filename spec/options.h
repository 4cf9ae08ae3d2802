// Semantic options from compile arguments.
//
// A compile command says, in its compiler's spelling, what a language engine
// needs to read a unit: the standard, the dialect, macros, include
// directories, forced includes, exception and rtti switches. This file reads
// those out of a command (structure_arguments) and fills in the options of a
// whole database that has none (complete_options), marking them derived.
// Outputs, dependency files, optimisation, debug information, warnings and
// module builds carry no meaning for the engine and are dropped; anything else
// that might is kept raw under the family's name.
//
// The family's argument style alone picks the rules: msvc and clang-cl are
// MSVC-style, gcc, clang and other GNU-style. Pure functions; no errors.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "spec/database.h"

namespace spec {

bool is_msvc_style(Family family);

// Whether a cl-style option, named without its '/' or '-', takes the next
// argument as its value: the one table of them, which the engine's MSVC
// translation reads too.
bool msvc_takes_separate_value(std::string_view name);

// The list holds options and their values only: no compiler, no inputs.
SemanticOptions structure_arguments(std::span<std::string const> arguments, Family family);

// Fills the options of every set that has none and a known toolchain of a
// family other than other, and those of its units, from their arguments:
// what all units share goes to the set, the rest to the unit.
void complete_options(Database& database);

}  // namespace spec
