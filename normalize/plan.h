// The engine plan: what the clangd engine is to see of one project.
//
// A plan holds the engine's compile-database entries, the modules the engine
// must know, the synthetic units it needs (standard-library units, importer
// units that have modules built ahead of need, empty stand-ins for modules
// nothing builds), the sources it leaves out and why, and the issues shown to
// the user. PlanInput is what a planner is given: the database, the probed
// toolchains, the kit, the engine's directories and workarounds, and the
// functions through which alone it may read files.
//
// Plans are plain values: the workspace keeps the current one and hands it to
// each engine; nothing here keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "project/conditions.h"
#include "project/scan.h"
#include "spec/database.h"
#include "spec/kit.h"
#include "toolchain/probe.h"

namespace normalize {

// Callers zero it first: every text and list empty, every flag false.
struct PlanInput {
  spec::Database const* database = nullptr;  // null: a plan holding only the context
  std::string context;                       // the set to plan; empty lets the planner choose
  std::map<std::string, toolchain::ToolchainFacts> const* toolchains = nullptr;  // by toolchain id
  spec::Kit const* kit = nullptr;
  std::string engine_directory;  // where the engine's clang++ and clang lie
  // The project's root and its build trees: a response file a command names
  // is read only below them; a unit that names one elsewhere is left out.
  std::vector<std::string> project_folders;
  // The toolchain's and the package stores' trees: a module unit of a
  // package there builds from its own folder with only what changes its
  // module file, as the standard library's do, so that projects share it.
  std::vector<std::string> toolchain_sources;
  std::string macos_sdk;
  std::function<project::ScanResult(std::string_view)> scan;                      // from disk
  std::function<std::optional<project::ScanResult>(std::string_view)> scan_open;  // the editor's text
  // A source read again with the macros of its unit's command, for a scan
  // that met a condition its text alone leaves open; none: not read again.
  std::function<project::ScanResult(std::string_view, project::MacroEnvironment const&)> scan_with_macros;
  std::function<std::vector<spec::ModuleEntry>(std::string_view)> read_manifest;
  std::map<std::string, std::string> failed_modules;  // module -> the failure text
  std::string model_source;
  std::string prime_directory;  // importer units; empty: none
  std::string hints_directory;  // named module files; empty: no module arguments
  std::string stubs_directory;  // stand-in units; empty: no stand-ins
  std::vector<std::string> open_sources;
  std::vector<std::string> saved_files;
  std::map<std::string, std::vector<std::string>> saved_imports;
  bool stand_ins = false;
  bool stand_ins_everywhere = false;
  bool no_aligned_allocation = false;
  bool kit_fallback = false;
};

struct EngineEntry {
  std::string directory;
  std::string file;
  std::vector<std::string> arguments;  // compiler first, the source last
  std::string provides;                // ":partition" kept; empty for a non-module unit
  std::string module;                  // the primary module the unit belongs to
  // "requires" in the format: a keyword in C++, so the database's own name.
  std::vector<std::string> required_modules;
  // "-fmodule-file=..." and "-fmodule-output=..." arguments, placed before the
  // source when the database is written with them.
  std::vector<std::string> module_arguments;

  friend bool operator==(EngineEntry const&, EngineEntry const&) = default;
};

struct PlannedModule {
  std::string name;  // ":partition" kept
  std::vector<std::string> required_modules;
  std::string importer;  // path of its importer unit; empty when none

  friend bool operator==(PlannedModule const&, PlannedModule const&) = default;
};

struct PlanIssue {
  std::string code;
  std::string message;
  std::string file;
  std::string module;
  std::string scope = "project";  // "project", "environment" or "code"

  friend bool operator==(PlanIssue const&, PlanIssue const&) = default;
};

// A source left to the build's own unit of the same module.
struct ShadowedSource {
  std::string file;
  std::string module;
  std::string provider;
  std::string kind;     // "outside-build" or "generated-from"
  std::string step;     // the generating rule, for "generated-from"
  bool stated = false;  // the generated file names this one as its origin

  friend bool operator==(ShadowedSource const&, ShadowedSource const&) = default;
};

struct EnginePlan {
  std::vector<EngineEntry> entries;
  std::vector<PlannedModule> modules;
  std::vector<std::pair<std::string, std::string>> importer_files;  // path, text
  std::vector<std::pair<std::string, std::string>> stand_in_files;  // path, text
  std::vector<std::string> stand_ins;
  std::vector<std::string> open_sources;
  bool unresolved_saved_import = false;
  std::vector<PlanIssue> issues;
  std::vector<std::string> left_out;
  // Entries whose command the sources inferred rather than the project's
  // own description gave.
  std::vector<std::string> inferred_commands;
  std::vector<ShadowedSource> shadowed;
  std::vector<std::pair<std::string, std::string>> build_program_sources;  // source, set
  std::vector<std::string> undescribed_build_programs;                     // filled by the workspace
  std::string context;
  std::uint64_t std_units = 0;
  std::string std_follows;
  std::string model_key;     // filled by the workspace
  std::string model_source;  // filled by the workspace
  bool provisional = false;  // filled by the workspace
  std::string language_standard;
  std::vector<std::string> standards_seen;
  std::uint64_t standards_raised = 0;
  bool standard_assumed = false;
  // The trees the plan's commands may open for the engine: the project's
  // root and build trees, the probed compilers' own folders, the engine's
  // compiler's installation and the semantic kit.
  std::vector<std::string> project_folders;

  friend bool operator==(EnginePlan const&, EnginePlan const&) = default;
};

// Never fails: every problem becomes an issue or a left-out source. Reads
// files only through the input's functions.
EnginePlan plan_engine(PlanInput const& input);

// ---- The standard library's units ----

// The host's arguments without its module mode, its own macros and its
// forced includes (macros of the standard library itself stay), so the
// standard library builds as it would plainly. What was removed is appended
// to `dropped` when given.
std::vector<std::string> std_unit_arguments(std::span<std::string const> arguments, std::vector<std::string>* dropped);
// Of the standard library's arguments above, only those that change its
// module file, with the toolchain's paths made absolute against `directory`
// (the host's folder): no include folders of the project, warnings,
// diagnostics, debug information or outputs. So the units build the same
// from the library's own folder in every project of one toolchain. None
// when a response file is among them, whose contents stay the project's.
// With `folder_use`, every folder of an include option (-I, -iquote,
// -idirafter) and of a toolchain path option is judged, made absolute: kept
// in its place, dropped (an include folder only), or refused, which keeps
// the unit's own command (none is returned).
enum class FolderUse { keep, drop, refuse };
std::optional<std::vector<std::string>> toolchain_unit_arguments(
    std::span<std::string const> arguments, std::string_view directory,
    std::function<FolderUse(std::string const&)> const& folder_use = nullptr);
// A macro (NAME or NAME=value) that configures the standard library.
bool standard_library_macro(std::string_view text);

// ---- The engine's compile database ----

// One object per entry; with module arguments, those go before the source.
nlohmann::json to_compile_commands(EnginePlan const& plan, bool with_module_arguments);
// compile_commands.json in `directory` (made with its parents), written
// atomically. "create-directory" or "write-file" on failure.
std::expected<void, base::Error> write_engine_database(std::string_view directory, EnginePlan const& plan);

}  // namespace normalize
