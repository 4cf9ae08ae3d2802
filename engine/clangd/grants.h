// The directories the clangd image is granted when it runs under the runner.
//
// Each grant becomes a preopened directory of the child, and every read-only
// grant spends one slot of the runner's grant table per start, so the list is
// kept short: covered directories are dropped and read-only grants merge into
// their deepest common parent. Directories taken from the project's compile
// commands are outside input: they are granted only from the trees such
// input may open (base/reach.h: the project and its build trees, its
// compilers' folders, the payload, the package stores and caches, the
// system's trees and the user's grants), whether named directly, through a
// link or reached by merging.
//
// What clangd may write is its own: the workspace's cache, its temporary
// folder and its runner's cache, and the module cache the instances on the
// workspace share, never a folder that holds one it may only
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

#include "base/reach.h"
#include "engine/clangd/keptperentry.h"
#include "zuvolibs/os/process.h"

namespace normalize {
struct EngineEntry;
struct EnginePlan;
}  // namespace normalize

namespace engine::clangd {

struct Grant {
  std::string path;  // normalised absolute directory
  bool writable = false;
  bool unchanging = false;
  bool no_link = false;  // granted only as the folder its name holds (os::process::grant)
  bool operator==(Grant const&) const = default;
};

// The parsed marnel.grants setting.
struct GrantSetting {
  bool all = false;
  std::vector<Grant> grants;
  std::vector<std::string> problems;
};

struct GrantInputs {
  std::string root;                     // read-only
  std::vector<std::string> writable;    // writable
  std::vector<std::string> unchanging;  // read-only, unchanging
  std::vector<std::string> read_only;
  std::vector<std::string> plan;  // read-only; from plan_directories, judged there
  std::vector<Grant> setting;     // as each says
  // Trees read-only grants may merge into besides the inputs' own, the
  // package caches and the system's trees.
  std::vector<base::OpenTree> open;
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

// A folder a plan names that project input may not grant, and why.
struct LeftOutFolder {
  std::string folder;
  std::string message;  // "-I/x asks for /x, which is not granted to clangd: ..."
  std::string file;     // the source whose command names it
  friend bool operator==(LeftOutFolder const&, LeftOutFolder const&) = default;
};

// What the trees a plan's directories may lie in are made of besides the
// plan's own folders.
struct ReachPlaces {
  std::string root;
  std::string payload;
  std::vector<Grant> setting;
};
// The trees project input may open for a plan whose project folders
// (its root, build trees and probed compilers' folders) are `project`.
std::vector<base::OpenTree> open_trees(std::vector<std::string> const& project, ReachPlaces const& places);

// The directories the plan's entries name: their directories, sources,
// compilers' installation prefixes and the directories their path options
// name, those outside `open` left out, each as a problem when asked. With
// `kept`, what each entry names is read again only when it changed.
std::vector<std::string> plan_directories(normalize::EnginePlan const& plan, ProgramFinder const& finder,
                                          std::vector<base::OpenTree> const& open,
                                          std::vector<LeftOutFolder>* problems = nullptr,
                                          EntryDirectories* kept = nullptr);
std::vector<Grant> engine_grants(GrantInputs const& inputs);
// The usable directories of the list that no grant covers.
std::vector<std::string> uncovered(std::vector<Grant> const& grants, std::vector<std::string> const& directories);
std::vector<std::string> system_roots();
// The existing package stores the engine may read, without duplicates: the
// build tool's (ZUVO_HOME, else ~/.zuvo, then registry/data/drumals), then
// the package manager's (PELGO_HOME, else ~/.pelgo, then data/drumals).
std::vector<std::string> managed_package_stores();
// The existing package caches of the C++ package managers, each its own
// tree: Conan's (CONAN_HOME, else ~/.conan2, then p; the older ~/.conan/data),
// vcpkg's (VCPKG_ROOT, else ~/vcpkg, then installed and packages) and CPM's
// source cache (CPM_SOURCE_CACHE, else the cache folder's CPM).
std::vector<std::string> package_caches();

// What one start of the clangd image under the runner is granted from.
struct StartGrantPlaces {
  std::string root;
  std::string context_directory;       // the engine's database directory
  std::string memo_directory;          // its module memos, in its context; empty: none
  std::string temp_directory;          // where its own temporary folder is made
  std::string runner_cache;            // the cache of its own its runner is given
  std::string shared_module_cache;     // the workspace folder's, its database's link leads to; empty: none
  std::string toolchain_module_store;  // the user's store of the toolchain's modules, judged; empty: none
  std::string clangd;                  // the image
  std::string payload;                 // the folder that ships the image; empty: none
  std::string runner;
  std::vector<std::string> plan;  // plan_directories of the plan held
  std::vector<Grant> setting;
};
// The inputs of engine_grants for one start: the workspace and the engine's
// context read-only; the engine database's folder, the module cache it
// shares and the engine's own temporary folder and runner cache writable,
// never the workspace's cache folder, which holds what marnel reads back;
// the image's installation (within its payload) and the runner's
// unchanging; package stores and system roots read-only; then the plan's
// directories and the user's grants.
GrantInputs start_grant_inputs(StartGrantPlaces const& places);
// The grants as a started program is given them.
std::vector<os::process::grant> process_grants(std::vector<Grant> const& grants);
// Grant-table slots one start with these grants spends: its read-only grants.
std::uint64_t read_only_grants(std::vector<Grant> const& grants);

}  // namespace engine::clangd
