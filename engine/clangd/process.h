// The clangd process: its command line, the child itself over an
// lsp::Connection, and the readers of what clangd says on its standard error.
//
// ProcessConfig is filled by the engine for every start; clangd_arguments
// turns it into the argument list that is spawned, recorded and reported.
// Process is the seam the engine drives (tests give it a process of their
// own); ClangdProcess is the real one. The callbacks a Process is started
// with run on the connection's threads and must only post engine events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "engine/clangd/clangdresources.h"
#include "engine/clangd/grants.h"
#include "engine/clangd/locks.h"
#include "engine/payload.h"
#include "lsp/jsonrpc.h"
#include "zuvolibs/os/process.h"

namespace engine::clangd {

using json = lsp::json;

struct ProcessConfig {
  std::string clangd;
  std::string runner;
  std::string version;
  std::string database_directory;
  std::string root;
  std::string fallback_style;
  bool sandboxed = false;
  std::optional<std::uint64_t> cache_payload_mib;
  // The engine builds modules in supervised workers when asked to
  // (--modules-builder-worker-policy), which its owned module cache needs.
  bool module_build_workers = false;
  std::vector<std::string> extra_arguments;
  bool verbose_log = false;
  std::uint64_t workers = 0;
  bool modules = true;
  std::optional<std::uint64_t> limit_results;
  std::string pch_storage;
  std::vector<std::string> managed_input_roots;
  // The per-user store of the toolchain's module units, the folders whose
  // units it keeps and its payload budget; empty root: none.
  std::string toolchain_module_root;
  std::vector<std::string> toolchain_sources;
  std::optional<std::uint64_t> toolchain_cache_mib;
  std::string memo_directory;
  std::optional<std::uint64_t> retained_asts;
  std::optional<std::int32_t> input_recheck;
  std::optional<std::int32_t> interactive_actions;
  std::vector<Grant> grants;
  // Where clangd's private temporary folder is made; empty: the system's
  // temporary folder.
  std::string temp_directory;
  // Set for clangd (and its runner) over what it inherits.
  std::vector<std::pair<std::string, std::string>> environment;
  bool confine = false;
  std::string resources;
};

// The arguments of clangd, without the program name: the options always
// passed, those the configuration asks for unless a user argument already
// sets them, then the user's own arguments.
std::vector<std::string> clangd_arguments(ProcessConfig const& config);
// Whether the clangd of this version knows the options only the maintained
// build adds (the module builder's worker policy and cache, managed input
// roots, module memos, retained ASTs, input recheck, interactive actions).
bool has_added_options(std::string_view version);
// Whether it knows the module builder's options (--modules-builder-*): every
// changed build does, also one on an older base.
bool has_builder_options(std::string_view version);
// Whether it keeps module memos (--module-memo-dir).
bool has_memo_option(std::string_view version);
// Which of the module build workers and the owned module cache an engine
// started with these arguments uses: the last policy and payload given win.
struct ModuleBuildsInUse {
  bool workers = false;
  bool owned_cache = false;
  bool operator==(ModuleBuildsInUse const&) const = default;
};
ModuleBuildsInUse module_builds_in_use(std::vector<std::string> const& arguments);
std::string format_fallback_style(std::string_view style, bool declares_zuvo_style, bool root_has_zuvo_toml);
base::log::Level clangd_log_level(std::string_view line);
// Read from the output of clangd --version by the payload, which finds the
// engine's version before any engine starts.
using engine::parse_clangd_version;
// An argument text split the way a POSIX shell splits words: blanks separate,
// single quotes keep everything, double quotes keep all but a backslash
// before '"', '\\', '$' or '`', and a backslash outside quotes keeps the next
// character. An unterminated quote runs to the end.
std::vector<std::string> split_arguments(std::string_view text);

std::optional<std::uint64_t> total_memory_bytes();

// At most `bound` lines per window; what it left out is told with the first
// line of the next window.
class LineLimiter {
 public:
  LineLimiter(std::uint64_t bound, std::int64_t window_ms) : bound_(bound), window_(window_ms) {}
  // (admitted, left out of the window that just ended)
  std::pair<bool, std::uint64_t> admit(std::chrono::steady_clock::time_point now);

 private:
  std::uint64_t bound_;
  std::chrono::milliseconds window_;
  std::optional<std::chrono::steady_clock::time_point> opened_;
  std::uint64_t admitted_ = 0;
  std::uint64_t left_out_ = 0;
};

// The last lines of clangd's log, bounded in lines and bytes; shared with
// the standard-error thread, hence its own lock.
class LogRing {
 public:
  LogRing(std::size_t max_lines, std::size_t max_bytes) : max_lines_(max_lines), max_bytes_(max_bytes) {}
  void add(std::string line);
  std::string text() const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::size_t max_lines_;
  std::size_t max_bytes_;
};

// What one file cost clangd to build, from its own log lines.
struct FileBuildTimes {
  std::uint64_t preambles = 0;
  double preamble_seconds = 0;
  double preamble_max_seconds = 0;
  std::uint64_t module_builds = 0;
  double module_seconds = 0;
  double module_max_seconds = 0;
  std::uint64_t asts = 0;
  bool operator==(FileBuildTimes const&) const = default;
};

// Shared with the standard-error thread of every clangd, so it counts across
// restarts; at most 2000 files.
class BuildTimesLog {
 public:
  void add(std::string_view line);
  std::map<std::string, FileBuildTimes> times() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, FileBuildTimes> files_;
};

// One module failure read from a line of clangd's log; any field may be empty.
struct ModuleFailure {
  std::string module;
  std::string reason;
  std::string source;
  std::string importer;
  bool operator==(ModuleFailure const&) const = default;
};

enum class FailureKind : std::int32_t { unresolved = 0, compile = 1, other = 2 };

struct FailureContext {
  bool standard_library = false;
  bool unit_planned = false;
  bool unit_read = false;
  bool kit_fallback = false;
};

enum class FailureAction : std::int32_t { wait_for_read = 0, fall_back_to_kit = 1, record = 2 };

std::optional<ModuleFailure> parse_module_failure(std::string_view line);
FailureKind failure_kind(ModuleFailure const& failure);
// clangd did not get its module lock: asked again rather than taken.
bool transient_module_failure(ModuleFailure const& failure);
FailureAction failure_action(FailureKind kind, FailureContext const& context);
// The lock path of "Still waiting for module lock <path> after <n>s".
std::optional<std::string> parse_module_lock_wait(std::string_view line);
// A dynamic loader's complaint that the program cannot start.
bool loader_failure(std::string_view line);
std::string module_lock_directory(std::string_view database_directory);
// Removes the lock files whose owner is gone; the number removed.
std::uint64_t clear_module_locks(std::string_view database_directory,
                                 std::function<std::optional<bool>(std::int64_t)> const& alive = process_alive);
// Module build directories beyond the `keep` newest of each first-level
// folder of clangd's module directory; nothing is removed here.
std::vector<std::string> stale_module_builds(std::string_view database_directory, std::uint64_t keep);
// The process id at the end of a lock file (or a sibling extending its name).
std::optional<std::int64_t> module_lock_owner(std::string_view lock);
// The source file a module file names inside itself; empty when none.
std::string pcm_original_source(std::string_view text);

// clangd began building a document: "ASTWorker building file <file> version
// <n> with command ..." in a log line with a severity prefix.
struct AstBuild {
  std::string file;
  std::int64_t version = 0;
  bool operator==(AstBuild const&) const = default;
};
std::optional<AstBuild> parse_ast_build(std::string_view line);

// clangd finished building a module file: "Built module <name> to <path>"
// after the line's first "] "; the module's name.
std::optional<std::string> parse_module_built(std::string_view line);
// clangd went forward with modules short of building one: it settled a
// file's prerequisites ("Prerequisites of <file>: ...") or took a module
// file it had ("Reusing module ...", "Reusing owned module ...", "Reusing
// prebuilt module file ..."), after the line's first "] ".
bool module_work_line(std::string_view line);

// A line with which clangd refuses its own command line and exits: the
// option it names ("--foo" from "Unknown command line argument '--foo'",
// "--log" from "for the --log option: may only occur zero or one times!").
std::optional<std::string> rejected_option(std::string_view line);

class Process {
 public:
  // result_text as lsp::Connection gives it: a response's result as clangd
  // wrote it, or empty.
  using OnMessage = std::function<void(json message, std::string result_text)>;
  using OnClosed = std::function<void()>;
  using OnLine = std::function<void(std::string)>;
  // clangd's output and log were read to their end and it was reaped; how
  // it ended, when that could be read.
  using OnEnded = std::function<void(std::optional<os::process::exit_status>)>;

  virtual ~Process() = default;
  // Starts a new clangd for the configuration, ending any earlier one first.
  virtual std::expected<void, base::Error> start(ProcessConfig const& config, OnMessage on_message, OnClosed on_closed,
                                                 OnLine on_line, OnEnded on_ended) = 0;
  virtual std::expected<void, base::Error> send(json message) = 0;
  virtual bool running() const = 0;
  // Gives clangd wait_ms to end by itself, then ends it; reaps it.
  virtual void stop(std::int64_t wait_ms) = 0;
  virtual std::optional<os::process::exit_status> exit_status() = 0;
  virtual std::optional<std::uint64_t> pid() const = 0;
  // A reading of clangd's CPU seconds that holds only the process id, so a
  // sampling thread may keep it after this object moved on to another
  // clangd; it reads nothing once that clangd has ended. Empty when there is
  // no running clangd to read.
  using CpuReader = std::function<std::optional<double>()>;
  virtual CpuReader cpu_reader() const { return {}; }
};

// Reads the CPU seconds of the process `id` while it runs, with those of the
// programs it started: clangd builds modules in worker processes and waits
// for them, which is work, not a stall.
Process::CpuReader cpu_reader_of(std::uint64_t id);

using ProcessFactory = std::function<std::unique_ptr<Process>()>;

std::unique_ptr<Process> make_clangd_process();

}  // namespace engine::clangd
