// What a build-system provider implements, the values that pass between the
// project loader and a provider, and how a root is matched to one.
//
// Providers are stateless; each call gets its own copy of the context, and
// `producer` and `producer_version` are the only members a provider writes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "project/infer.h"
#include "project/scan.h"
#include "project/target.h"
#include "toolchain/probe.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/fs.h"

namespace project {

enum class SourceKind : std::int32_t {
  build_database = 0,
  zuvo = 1,
  cmake = 2,
  xmake = 3,
  meson = 4,
  compile_commands = 5,
  inferred = 6,
};

// "build-database", "zuvo", ...; any value past compile_commands is "inferred".
std::string_view to_string(SourceKind kind);
std::int32_t tier_of(SourceKind kind);
// Provider id to kind; anything unknown (also "build-database") is inferred.
SourceKind kind_of(std::string_view id);

struct Claim {
  std::string provider;
  std::int32_t confidence = 0;
  std::string root;
  std::string manifest;
  std::string build_directory;
  std::string compile_commands;
  std::string build_database;
  std::vector<std::string> notes;
};

struct Detection {
  SourceKind kind = SourceKind::inferred;
  std::string root;
  std::string manifest;
  std::string build_directory;
  std::string compile_commands;
  std::string build_database;
};

enum class AnswerStatus : std::int32_t { described = 0, needs_download = 2, failed = 3, timed_out = 4 };

struct Answer {
  AnswerStatus status = AnswerStatus::failed;
  std::optional<InferredDatabase> database;
  std::string code;
  std::string message;
  std::vector<std::string> packages;

  Answer() = default;
  Answer(Answer&&) = default;
  Answer& operator=(Answer&&) = default;
  Answer(Answer const&) = delete;
  Answer& operator=(Answer const&) = delete;
};

using Probe = Prober;

struct ProviderContext {
  bool trusted = false;
  toolchain::ProcessRunner runner;
  Scanner scanner;
  Probe probe;
  std::int64_t tool_time_limit_ms = 300000;
  std::string zuvo_executable;
  bool offline = true;
  bool run_build_tools = true;
  std::int64_t producer_time_limit_ms = 60000;
  std::int64_t progress_interval_ms = 5000;
  std::int64_t environment_wait_ms = 0;
  std::string owner;
  std::function<void(std::int64_t)> progress;
  mutable std::string producer;
  mutable std::string producer_version;
  std::string state_directory;
  TargetSelection target_selection;
};

class BuildSystemProvider {
 public:
  virtual ~BuildSystemProvider() = default;
  virtual std::string_view id() const = 0;
  virtual std::optional<Claim> detect(std::string_view root) const = 0;
  virtual std::optional<Answer> existing(Claim const& claim, ProviderContext const& context) const = 0;
  virtual Answer describe(Claim const& claim, ProviderContext const& context) const = 0;
  virtual std::vector<std::string> watch_inputs(Claim const& claim) const = 0;
};

Detection detect_project(std::string_view root, std::string_view database,
                         std::span<BuildSystemProvider const* const> providers, bool discovery);
std::expected<InferredDatabase, base::Error> to_result(Answer answer);
Answer from_result(std::expected<InferredDatabase, base::Error> result);
// The program on the search path, else the first candidate that exists
// (".exe" added on Windows).
std::optional<std::string> find_tool(std::string_view name, std::span<std::string const> candidates);
// The tool environment with the overrides in place of the variables they name.
std::vector<std::string> environment_with(std::vector<std::pair<std::string, std::string>> overrides,
                                          std::int64_t wait_ms);

// What the providers share when they run their tools.

// An answer without a database.
Answer failed_answer(std::string code, std::string message, AnswerStatus status = AnswerStatus::failed);
// The context's prober in a trusted workspace. An untrusted one runs no
// program the project names, compilers of its compile_commands.json
// included, so its prober answers nothing.
Prober allowed_prober(ProviderContext const& context);
// A tool run for the context: its owner, progress and environment wait, the
// usual grace periods and output bounds, offline unless `network` is set.
toolrun::Request tool_request(ProviderContext const& context, std::string program, std::vector<std::string> arguments,
                              std::string work_directory, std::string purpose, bool network,
                              std::int64_t time_limit_ms);
// The exit code, -1 for a program that ended without one.
int exit_code(os::process::exit_status const& status);
// A failed run's trimmed error text, or its trimmed output when the error
// text is empty.
std::string failure_text(os::process::bounded_output const& output);

// Holds a provider state folder for one describe: a second describe of the
// same folder (a reload while a load runs, or another server process on the
// same workspace) waits until the first is done, so two tool runs never
// write one build folder at once. Across processes the hold is a file lock
// on "<folder>.lock" beside the folder, which the providers may delete and
// make again.
class StateLock {
 public:
  explicit StateLock(std::string directory);
  ~StateLock();
  StateLock(StateLock const&) = delete;
  StateLock& operator=(StateLock const&) = delete;

 private:
  std::string key_;
  os::fs::exclusive_lock file_;
};

}  // namespace project
