// CMake projects: their configure presets, the build directories an earlier
// configure left under the root, and the provider that adopts that output or
// configures the project into a build folder of the server's own.
//
// The provider asks CMake for its build-database export when the CMake
// version's experimental gate is known and Ninja is available, and otherwise
// reads the compile database the same configure writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/provider.h"

namespace project {

// A project's chosen configure preset, inheritance resolved and macros
// expanded.
struct ResolvedCMakePreset {
  std::string name;
  std::string binary_directory;  // normalised, joined onto the root; empty when unset
  std::string generator;         // as written
  std::string toolchain_file;    // expanded, not normalised
  std::vector<std::pair<std::string, std::string>> cache_variables;
  // An $env{} macro inserted a value: the values then reach CMake through an
  // initial-cache script in the build folder instead of its command line.
  bool environment_derived = false;
};

// The first configure preset of CMakePresets.json, then CMakeUserPresets.json,
// that is not hidden. Never fails: unreadable or malformed files add nothing.
std::optional<ResolvedCMakePreset> resolve_cmake_preset(std::string_view root);

// The initial-cache script holding the preset's toolchain file and cache
// variables (what "-C" reads).
std::string cmake_preset_cache_script(ResolvedCMakePreset const& preset);

// The experimental gate value of the CMake whose `--version` output is given.
std::optional<std::string> build_database_gate_uuid(std::string_view version_text);
std::vector<std::string> cmake_configure_arguments(std::string_view source, std::string_view build, bool use_ninja,
                                                   std::optional<std::string> const& gate, bool offline,
                                                   ResolvedCMakePreset const* preset);
// The dependencies an offline configure reports as not downloaded, first
// appearance first.
std::vector<std::string> fetchcontent_missing_dependencies(std::string_view text);
// "CMake 3.28 or higher is required; found 3.25.1" from the error text of a
// configure that a project's cmake_minimum_required refused.
std::optional<std::string> cmake_version_refusal(std::string_view text);
// Configured build directories under the root, sorted.
std::vector<std::string> cmake_build_directories(std::string_view root);

// The C++ standard a target of the project's CMakeLists.txt files asks for:
// its level ("20", "23", ...; its CXX_STANDARD property or CMAKE_CXX_STANDARD
// where it was made, else the highest cxx_std_NN compile feature; empty when
// the text sets none) and whether it is built with the compiler's extensions
// (its CXX_EXTENSIONS property or CMAKE_CXX_EXTENSIONS where it was made;
// none when the text sets neither).
struct TargetStandard {
  std::string level;
  std::optional<bool> extensions;
  bool operator==(TargetStandard const&) const = default;
};

// The standard of each source a target names: normalised absolute path ->
// its target's standard, for the targets that set a level or extensions.
// Read from the text, since a target behind an option that is off is in no
// configure's answer; the root's CMakeLists.txt and the folders
// add_subdirectory names within the root are read, the variables the text
// sets are expanded and the functions it defines are run, and a word built
// from what the text does not set is passed over. Never fails: what cannot
// be read adds nothing.
std::map<std::string, TargetStandard> cmake_target_standards(std::string_view root);

class CmakeProvider final : public BuildSystemProvider {
 public:
  std::string_view id() const override { return "cmake"; }
  std::optional<Claim> detect(std::string_view root) const override;
  std::optional<Answer> existing(Claim const& claim, ProviderContext const& context) const override;
  Answer describe(Claim const& claim, ProviderContext const& context) const override;
  std::vector<std::string> watch_inputs(Claim const& claim) const override;
};

}  // namespace project
