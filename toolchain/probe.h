// What probing a compiler driver finds out about it, how it is probed, and
// the cache of probes that outlives one load.
//
// The facts record starts with the fields of a build database's toolchain
// entry, so probed facts stand wherever such an entry is wanted, and adds
// what only a probe can tell: installation directories, the Apple flag and
// the MSVC tool and SDK locations. Readers such as the argument translations
// take it by constant reference and never change it.
//
// Every command runs through a process runner, so tests and callers decide
// how (and whether) programs are started.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "spec/database.h"
#include "zuvolibs/os/process.h"

namespace toolchain {

struct MsvcEnvironment {
  std::string tools_directory;
  std::string tools_version;
  std::string sdk_root;
  std::string sdk_version;

  friend bool operator==(MsvcEnvironment const&, MsvcEnvironment const&) = default;
};

struct ToolchainFacts : spec::Toolchain {
  std::string gcc_install_directory;  // directory of GCC's libgcc, not for MinGW
  std::string mingw_root;             // for targets that name "mingw"
  std::string resource_directory;     // Clang's, normalised
  bool apple_clang = false;
  std::optional<MsvcEnvironment> msvc;
  std::string ms_compatibility_version;
  // Messages of failed queries, in order; for the final error only.
  std::vector<std::string> failures;
  // A query timed out or failed on the way: facts that must not be cached.
  bool partial = false;

  friend bool operator==(ToolchainFacts const&, ToolchainFacts const&) = default;
};

// Runs one command line, program first.
using ProcessRunner =
    std::function<std::expected<os::process::bounded_output, base::Error>(std::span<std::string const>)>;

// A runner over the tool runner, each command bounded by `limit_ms`.
ProcessRunner process_runner(std::int64_t limit_ms);

spec::Family classify_driver(std::string_view driver);
// The arguments (element 0, the compiler, skipped) that change a driver's
// answers to the probe queries.
std::vector<std::string> probe_relevant_arguments(std::span<std::string const> arguments);
std::expected<ToolchainFacts, base::Error> probe_toolchain(std::string_view driver,
                                                           std::span<std::string const> arguments,
                                                           ProcessRunner const& runner);

// "{family}-{version}-{target}", "unknown" standing for an empty part.
std::string toolchain_id(spec::Toolchain const& toolchain);
nlohmann::json facts_to_json(ToolchainFacts const& facts);
std::optional<ToolchainFacts> facts_from_json(nlohmann::json const& value);

// What a probe of driver with arguments is known by: the resolved driver's
// file stamp and the probe arguments.
std::string probe_key(std::string_view driver, std::span<std::string const> arguments);

// Probes kept in one JSON file (toolchains/probe.json of the cache
// directory), keyed by the resolved driver's file stamp and the probe
// arguments. Owned by one load; find, store and save may be called from any
// thread.
class ProbeCache {
 public:
  explicit ProbeCache(std::string path);
  ProbeCache(ProbeCache const&) = delete;
  ProbeCache& operator=(ProbeCache const&) = delete;

  std::optional<ToolchainFacts> find(std::string_view driver, std::span<std::string const> arguments) const;
  void store(std::string_view driver, std::span<std::string const> arguments, ToolchainFacts const& facts);
  void save() const;

 private:
  std::string path_;
  nlohmann::json entries_ = nlohmann::json::object();
  mutable std::mutex lock_;
};

// The cache's facts when it holds the probe, else a probe; stored when it
// succeeded in full. `cache` may be null. With `shared`, the probe is the
// process's one of the same driver and arguments, run ahead, running or
// answered for another load (probe_ahead.h); a load over a runner of its own
// (a test's) leaves it off.
std::expected<ToolchainFacts, base::Error> probe_cached(std::string_view driver, std::span<std::string const> arguments,
                                                        ProcessRunner const& runner, ProbeCache* cache,
                                                        bool shared = false);

}  // namespace toolchain
