// The directories the clangd image is granted when it runs under the runner.
//
// Each grant becomes a preopened directory of the child, and every read-only
// grant spends one slot of the runner's grant table per start, so the list is
// kept short: covered directories are dropped and read-only grants merge into
// their deepest common parent. Directories taken from the project's compile
// commands are outside input: they never grant the file-system root, a drive
// root, a folder that is, holds or lies above the home directory or a store
// of secrets (~/.ssh, ~/.gnupg, ..., base/secretstores.h), nor /proc, /sys,
// /dev or /etc, whether named directly, through a link or reached by merging.
//
// What clangd may write is its own: the workspace's cache, its temporary
// folder and its runner's cache, never a folder that holds one it may only
// read (a grant inside another cannot take back the outer one's rights), so
// the workspace itself, with its .git, is read-only.
//
// Everything here is synchronous and keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clangd/keptperentry.h"

namespace normalize {
struct EngineEntry;
struct EnginePlan;
struct PlanIssue;
}  // namespace normalize

namespace engine::clangd {

struct Grant {
  std::string path;  // normalised absolute directory
  bool writable = false;
  bool unchanging = false;
  bool operator==(Grant const&) const = default;
};

// The parsed marnel.grants setting.
struct GrantSetting {
  bool all = false;
  std::vector<Grant> grants;
  std::vector<std::string> problems;
};

struct GrantInputs {
  std::string root;                     // writable
  std::vector<std::string> writable;    // writable
  std::vector<std::string> unchanging;  // read-only, unchanging
  std::vector<std::string> read_only;
  std::vector<std::string> plan;  // read-only; from plan_directories
  std::vector<Grant> setting;     // as each says
};

using ProgramFinder = std::function<std::optional<std::string>(std::string_view)>;

GrantSetting parse_grant_setting(std::vector<std::string> const& entries);
// A directory a path option names, and the option as the command wrote it.
struct OptionDirectory {
  std::string written;  // "-I/x", or "-isystem x" for a value of its own
  std::string path;
};
// What plan_directories reads from an entry but its compiler.
struct EntryPaths {
  std::string source_directory;                     // of the source; empty for none
  std::vector<OptionDirectory> option_directories;  // named by path options, in order
};
// Kept from call to call by file: thousands of entries a replan left as
// they were are not read again.
using EntryDirectories = KeptPerEntry<EntryPaths>;

// The directories the plan's entries name: their directories, sources,
// compilers' installation prefixes and the directories their path options
// name. Refused directories are left out, each as a problem when asked.
// With `kept`, what each entry names is read again only when it changed.
std::vector<std::string> plan_directories(normalize::EnginePlan const& plan, ProgramFinder const& finder,
                                          std::vector<normalize::PlanIssue>* problems = nullptr,
                                          EntryDirectories* kept = nullptr);
std::vector<Grant> engine_grants(GrantInputs const& inputs);
// The usable directories of the list that no grant covers.
std::vector<std::string> uncovered(std::vector<Grant> const& grants, std::vector<std::string> const& directories);
std::vector<std::string> system_roots();
// The existing package stores the engine may read, without duplicates: the
// build tool's (ZUVO_HOME, else ~/.zuvo, then registry/data/drumals), then
// the package manager's (PELGO_HOME, else ~/.pelgo, then data/drumals).
std::vector<std::string> managed_package_stores();

// What one start of the clangd image under the runner is granted from.
struct StartGrantPlaces {
  std::string root;
  std::string cache_directory;
  std::string context_directory;  // the engine's database directory
  std::string temp_directory;     // where its own temporary folder is made
  std::string runner_cache;       // the cache of its own its runner is given
  std::string clangd;             // the image
  std::string payload;            // the folder that ships the image; empty: none
  std::string runner;
  std::vector<std::string> plan;  // plan_directories of the plan held
  std::vector<Grant> setting;
};
// The inputs of engine_grants for one start: the workspace read-only; its
// caches and the engine's own temporary folder and runner cache writable;
// the image's installation (within its payload) and the runner's
// unchanging; package stores and system roots read-only; then the plan's
// directories and the user's grants.
GrantInputs start_grant_inputs(StartGrantPlaces const& places);
// Grant-table slots one start with these grants spends: its read-only grants.
std::uint64_t read_only_grants(std::vector<Grant> const& grants);

// Why a directory from project input may not be granted, or no value: the
// root, a drive root, what is, holds or lies above the home directory or a
// store of secrets, or what lies in /proc, /sys, /dev or /etc; the path is
// judged as spelled and with its links resolved.
std::optional<std::string> refused_directory(std::string_view path);

}  // namespace engine::clangd
