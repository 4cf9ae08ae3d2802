// The project model: what the server knows of one workspace's project (its
// build database, the probed toolchains, what to watch, and the issues and
// notices the editor shows), and the loader that makes it.
//
// load_project never fails: every problem becomes an issue or a notice in the
// model. It runs on the caller's thread; loads of different workspaces may
// run at once, loads of one workspace are serialised, except a scan-only
// load, which runs beside them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project/provider.h"
#include "project/sources.h"
#include "project/target.h"
#include "spec/database.h"
#include "spec/kit.h"
#include "toolchain/probe.h"

namespace project {

struct ModelIssue {
  std::string code;
  std::string message;
  std::string location;  // only for "build-program-failed"; never stored

  friend bool operator==(ModelIssue const&, ModelIssue const&) = default;
};

struct LoadOptions {
  bool trusted = false;
  // Only the sources are scanned: no build description is read and no
  // build tool runs, so the load waits for no other load of the root. A
  // trusted one still probes compilers, which never wait for the login
  // shell, so its commands are real ones. The project's own compile
  // database, when its build wrote one, is read instead of the scan: it
  // holds the commands the build tool's description would give, and
  // reading it runs nothing either.
  bool scan_only = false;
  // The workspace's cache folder; tool runs that need state are refused
  // without one.
  std::string cache_directory;
  std::string database;  // an explicit S1 database, relative to the root or absolute
  std::string compiler;  // "kit": the semantic kit alone, no probe
  std::string zuvo_executable;
  std::string home;  // empty: the user's home
  bool discover_compilers = true;
  spec::Kit const* kit = nullptr;
  toolchain::ProcessRunner runner;  // empty: no compiler is ever run
  toolchain::ProbeCache* probe_cache = nullptr;
  // Probes are the process's, shared with its other loads (a session's
  // loads side by side ask the same compilers); off for a runner of one's own.
  bool share_probes = false;
  Scanner scanner;  // empty: file_scanner()
  bool offline = true;
  bool run_build_tools = true;
  std::int64_t producer_time_limit_ms = 60000;
  std::int64_t progress_interval_ms = 5000;
  std::int64_t environment_wait_ms = 0;
  std::string owner;
  std::function<void(std::int64_t)> progress;
  bool discovery = true;
  std::vector<std::string> providers;  // allowed provider ids; empty: all
  std::string zuvo_target = "auto";
  std::optional<TargetSelection> target_selection;
};

struct ProjectModel {
  std::string root;
  SourceKind source = SourceKind::inferred;
  SourceKind detected = SourceKind::inferred;
  std::int32_t level = 2;
  std::int32_t tier = 4;
  spec::Database database;
  std::map<std::string, toolchain::ToolchainFacts> facts;
  bool uses_kit = false;
  std::vector<std::string> watch;
  // Where the build keeps what its commands name (response files): the
  // folders of the compile databases read and the build directory the
  // provider named or ran in; never one that is or holds the home.
  std::vector<std::string> build_trees;
  std::vector<ModelIssue> issues;
  std::vector<ModelIssue> notices;
  std::vector<std::string> missing_generated;
  std::string kind;  // profile: "build-toolchain" or "semantic-kit"
  std::string compiler;
  std::string stdlib;
  std::string target;
  std::string producer;
  std::string producer_version;
  TargetSelection target_selection;
};

ProjectModel load_project(std::string_view root, LoadOptions const& options);
// A folder a repository names as its build tree counts as one unless it is
// or holds the home directory (the home's stores of secrets with it).
bool may_be_build_tree(std::string_view folder);

struct ModuleManifest {
  std::string path;
  std::string origin;  // "stdlib" or "module-metadata"

  friend bool operator==(ModuleManifest const&, ModuleManifest const&) = default;
};

std::vector<ModuleManifest> module_manifests(ProjectModel const& model, spec::Kit const* kit);
// The facts can give C++20 module semantics: a known family (MSVC with its
// environment), not Apple clang, and a standard library whose module
// manifest exists.
bool usable_for_semantics(toolchain::ToolchainFacts const& facts);
std::optional<ModelIssue> visual_studio_notice(toolchain::ToolchainFacts const& facts);

}  // namespace project
