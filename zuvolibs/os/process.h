// Starting and controlling other programs. Every child of the server is
// started here with the directories it may reach (grants), and tools whose
// output the server reads run through run() under time and byte bounds.
// Also: descriptions of this and other processes and of their threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zuvolibs/os/env.h"
#include "zuvolibs/os/error.h"

namespace os::process {

// How one standard stream of a started program is connected.
enum class stream_mode : std::int32_t {
  inherit = 0,
  pipe = 1,
  null = 2,
  into_error = 3,   // output or error to this program's standard error
  into_output = 4,  // error to wherever the program's output goes
};

// A directory the started program may reach, under the name `path`.
struct grant {
  std::filesystem::path path;
  std::filesystem::path directory;
  bool read_only = false;
  bool unchanging = false;
  std::filesystem::path recording;  // access journal file; empty for none
  // The directory granted is the one its name holds, never one a link in
  // that place leads to: a name in a folder that another program may write
  // could be swapped for a link after it was looked at. Refused otherwise.
  bool no_link = false;
};

// A group of programs that can be ended together, grandchildren included.
class owned_unit {
 public:
  struct state {
    std::uint64_t job = 0;  // filled by the runtime on the first start
    bool retired = false;
    std::mutex lock;
  };

  owned_unit();
  bool empty() const { return !state_; }
  std::shared_ptr<state> const& shared() const { return state_; }

 private:
  std::shared_ptr<state> state_;
};

struct spawn_options {
  std::filesystem::path program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> arguments;
  std::optional<std::string> argv0;
  std::filesystem::path working_directory;  // empty: the current directory
  std::vector<os::env::change> environment;
  bool clear_environment = false;
  stream_mode input = stream_mode::inherit;
  stream_mode output = stream_mode::inherit;
  stream_mode error = stream_mode::inherit;
  bool own_unit = false;
  bool tied = false;
  bool verbatim = false;
  std::optional<std::vector<grant>> grants;
  bool confine = false;
  std::int32_t resource_class = 0;  // 1 balanced, 2 performance, 3 economy
  owned_unit* unit = nullptr;       // not owned
};

struct exit_status {
  std::int32_t code = 0;
  bool abnormal = false;  // crashed, ended by -1, or by a unit limit
  bool success() const { return !abnormal && code == 0; }
};

struct bounds {
  std::chrono::milliseconds time_limit{0};
  std::chrono::milliseconds grace{2000};
  std::chrono::milliseconds drain{1000};
  std::uint64_t output_limit = 268435456;
  std::uint64_t error_limit = 1048576;
  // A stop ends the run as its time limit would, within STOP_STEP: the
  // owner of the thread that runs it is going.
  std::stop_token stop;
};

inline constexpr std::chrono::milliseconds STOP_STEP{50};

// While one lives, the bounded runs this thread starts without a stop of
// their own take this one: every program a background job runs, however
// deep in the job, ends when the job's owner goes.
class stop_scope {
 public:
  explicit stop_scope(std::stop_token stop);
  ~stop_scope();
  stop_scope(stop_scope const&) = delete;
  stop_scope& operator=(stop_scope const&) = delete;

 private:
  std::stop_token previous_;
};

// The stop of this thread's scope (none outside one), for a job that hands
// its runs to threads of its own.
std::stop_token scope_stop();

struct bounded_output {
  exit_status status;
  std::string output;
  std::string error;
  // Also set when a stop ended the run first; `stopped` tells the two apart.
  bool timed_out = false;
  bool stopped = false;
  bool output_held_open = false;
  bool output_truncated = false;
  bool error_truncated = false;
  std::int64_t duration_ms = 0;
};

// The handle of a started program. Dropping the handle of a running program
// ends it; only detach() lets a program outlive its handle. Thread safety:
// write/close_input/detach share one lock, the waits and the ends another;
// each output stream is read by one thread at a time.
class process {
 public:
  struct state;

  process();
  process(process&& other) noexcept;
  process& operator=(process&& other) noexcept;
  process(process const&) = delete;
  process& operator=(process const&) = delete;
  ~process();

  static std::expected<process, os::error> spawn(spawn_options options);

  std::expected<void, os::error> write(std::string_view bytes);
  void close_input();
  std::expected<std::string, os::error> read_output();
  std::expected<std::string, os::error> read_error();

  std::expected<exit_status, os::error> wait();
  std::expected<std::optional<exit_status>, os::error> wait_for(std::chrono::milliseconds ms);
  std::expected<std::optional<exit_status>, os::error> try_wait();

  void terminate();  // the program alone
  // Its unit when it has one (also once the program itself has ended, so
  // what it left running in the unit ends too), else the program.
  void kill();
  // From now on a read of output or error that finds nothing waiting
  // returns the end, and a write to the input that finds no room fails with
  // `closed`; reads and writes already waiting do so within READ_STEP. For
  // threads that must not wait on pipes kept open by a program beyond the
  // handle's reach. Bytes already in a pipe are still read. Any thread.
  void stop_streams();
  void detach();
  std::uint64_t id() const;

 private:
  friend struct run_access;  // the bounded run's collectors and its ending

  void release_();
  std::unique_ptr<state> state_;
};

// How long a blocked read goes before it looks whether the streams were stopped.
inline constexpr std::chrono::milliseconds READ_STEP{200};

// Runs a program to its end or its limits, collecting output and error.
std::expected<bounded_output, os::error> run(spawn_options options, bounds const& limits, std::string_view input);

struct program {
  std::uint64_t id = 0;
  std::uint64_t started = 0;  // nanoseconds, as the runtime reports them
};

struct description {
  std::uint64_t id = 0;
  std::uint64_t started = 0;
  std::uint64_t cpu = 0;  // user plus system nanoseconds
  bool ended = false;
};

struct thread_info {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t cpu = 0;
};

std::expected<program, os::error> self();
// Whether this system can hold a started program to its grants (the
// spawn option `confine`).
bool can_confine();
std::expected<description, os::error> describe(std::uint64_t id);
// Whether the program has ended, or its id now names a process started at
// another time. One the system cannot describe for a reason other than "not
// found" counts as running, as does a running one of an unknown start (0).
bool gone(program const& p);
// Linux only; an empty list means nothing is known.
std::vector<thread_info> threads(std::uint64_t id);

// One /proc/<pid>/task/<tid>/stat line as a thread description; no value
// when the line is malformed.
std::optional<thread_info> parse_thread_stat(std::string_view text);

// What one /proc/<pid>/stat line tells of a process's share of the CPU.
struct process_cpu {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::uint64_t own = 0;       // user plus system nanoseconds
  std::uint64_t children = 0;  // the same of the children it has waited for
};
std::optional<process_cpu> parse_process_stat(std::string_view text);
// The CPU nanoseconds of the program `id` and of every program it started,
// directly or not: the running ones and the ones already waited for. Its
// work done in programs of its own (a compiler it runs) counts as its own.
std::uint64_t tree_cpu(std::uint64_t id, std::span<process_cpu const> processes);
// The same, read from the system; Linux only, no value elsewhere or when
// the program is not there.
std::optional<std::uint64_t> tree_cpu(std::uint64_t id);

namespace detail {

// The NAME=value texts a program started with these options receives.
std::vector<std::string> environment_for(spawn_options const& options);

}  // namespace detail

}  // namespace os::process
