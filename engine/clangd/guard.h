// The small policy objects with which the clangd engine decides when clangd
// may be restarted, which files to keep away from it for a while, and how
// many workers it runs. None of them reads a clock or touches a file: every
// operation takes the current steady time from its caller, so the engine's
// timers and the tests drive them alike. Session thread only; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace engine::clangd {

using GuardClock = std::chrono::steady_clock;
using GuardTime = GuardClock::time_point;

enum class RestartCause : std::int32_t { plan = 0, recovery = 1, crash = 2, user = 3 };

// "plan", "recovery", "crash", "user"; an unknown value reads "recovery".
std::string_view to_string(RestartCause cause);

// Past restarts per cause over the last ten minutes, and the spacing they
// impose on the next one: plan and recovery restarts back off to minutes and
// stop at three, crash restarts back off to five minutes and never stop,
// restarts the user asks for are never delayed or counted.
class RestartGate {
 public:
  static constexpr std::int64_t BACKOFF[4] = {1, 2, 4, 8};  // minutes

  void record(GuardTime now, RestartCause cause);
  std::size_t recent(GuardTime now, RestartCause cause) const;
  bool at_cap(GuardTime now, RestartCause cause) const;
  GuardTime earliest(GuardTime now, RestartCause cause) const;
  void reset() { restarts_.clear(); }

 private:
  std::map<RestartCause, std::deque<GuardTime>> restarts_;
};

enum class TimeoutVerdict : std::int32_t { none = 0, quarantined = 1, engine_stalled = 2 };

// Files whose requests keep timing out while clangd answers others are held
// away from clangd for growing terms (2, 4, 8, then 16 minutes); time-outs on
// several files while clangd answers nothing blame the engine, not a file.
// Keys are path keys.
class Quarantine {
 public:
  struct Entry {
    std::int32_t strikes = 0;
    std::int32_t terms = 0;
    GuardTime until{};
    bool held = false;
  };

  TimeoutVerdict timed_out(std::string_view file, GuardTime sent, GuardTime now, std::optional<GuardTime> heard,
                           bool excused);
  void put(std::string_view file, GuardTime now);
  bool contains(std::string_view file) const;
  void answered(std::string_view file);
  bool release(std::string_view file);
  std::vector<std::string> due(GuardTime now);
  std::optional<std::string> first_stalled() const;
  std::vector<std::string> members() const;
  Entry const* find(std::string_view file) const;
  // The end of the earliest running term.
  std::optional<GuardTime> next_due() const;

 private:
  TimeoutVerdict strike_(std::string_view file, GuardTime now);

  std::map<std::string, Entry, std::less<>> entries_;
  struct Timeout {
    GuardTime at;
    GuardTime sent;
    std::string file;
  };
  std::deque<Timeout> log_;
};

// Tells a clangd that spins on one file from one that is merely slow: a
// build of the main file that lasts five times its last build (at least
// 20 s) while someone waits for the file. Keyed by document URI.
class SpinWatch {
 public:
  struct File {
    std::optional<GuardTime> building_since;
    std::optional<std::int64_t> built_version;
    std::uint64_t start_hash = 0;
    std::optional<GuardTime> start_sent_at;
    std::optional<GuardTime> sent_at;
    std::optional<GuardClock::duration> last_build;
    std::optional<GuardTime> asked_at;
    std::uint64_t sent_hash = 0;
    bool reported = false;
    std::optional<GuardTime> indexed_due;  // its entry in `dues_`
  };
  struct Spin {
    std::string file;
    std::int64_t elapsed_ms = 0;
    std::int64_t limit_ms = 0;
    std::uint64_t text_hash = 0;
    bool operator==(Spin const&) const = default;
  };

  // A "textDocument/clangd.fileStatus" state text of the file.
  void state(std::string_view file, std::string_view status_text, GuardTime now);
  // clangd's log says it began building the file at a document version.
  void began(std::string_view file, std::int64_t version, GuardTime now);
  void sent(std::string_view file, std::uint64_t text_hash, GuardTime now);
  void asked(std::string_view file, GuardTime now);
  void forget(std::string_view file);
  void restarted();
  // The spins due at `now`, in file order.
  std::vector<Spin> check(GuardTime now);
  std::optional<GuardClock::duration> last_build(std::string_view file) const;
  std::optional<GuardTime> next_due() const;

 private:
  static std::optional<GuardTime> due_(File const& f);
  File& record_(std::string_view file);
  // Puts the file's due time in `dues_` after a change to it.
  void reindex_(std::string const& file, File& f);
  std::map<std::string, File, std::less<>> files_;
  // (due time, file) of every file whose build would count as a spin, so
  // the next due and the check cost what is due, not a walk of every file.
  std::set<std::pair<GuardTime, std::string>> dues_;
};

struct StuckVerdict {
  bool stuck = false;
  double watched_seconds = 0;
  double cpu_seconds = 0;
};

// A clangd that answers nothing and uses almost no CPU is stuck, not busy:
// a watch starts with a CPU reading and is judged `limit` later.
class StuckWatch {
 public:
  explicit StuckWatch(std::chrono::milliseconds limit) : limit_(limit) {}
  void suspect(GuardTime now, std::optional<double> cpu);
  void clear() { watch_.reset(); }
  bool watching() const { return watch_.has_value(); }
  std::optional<GuardTime> started() const;
  std::optional<GuardTime> due() const;
  StuckVerdict check(GuardTime now, std::optional<double> cpu);

 private:
  struct Watch {
    GuardTime since;
    double cpu_at_start = 0;
  };
  std::chrono::milliseconds limit_;
  std::optional<Watch> watch_;
};

// The file of a clangd worker thread's name ("ASTWorker:main.cpp", possibly
// cut to its last 15 characters); empty when it names none.
std::string worker_file(std::string_view thread_name);
// A clangd file-status text names work in progress: some part of it is
// neither "idle" nor queued.
bool engine_working(std::string_view status_text);
// The module and every module that imports it, directly or through others.
std::set<std::string> doomed_modules(std::map<std::string, std::vector<std::string>> const& imports,
                                     std::string_view module);

// The value of clangd's -j: an explicit setting (at most 64) wins; economy
// runs 2; performance one per processor (2 to 64); balanced leaves one
// processor free (2 to 8); a known memory size allows one worker per 2 GiB.
std::uint64_t engine_workers(std::uint64_t cpus, std::optional<std::uint64_t> memory,
                             std::optional<std::uint64_t> workers, std::string_view resources);
// Modules prepared at once beside a clangd of `workers` workers; more while an
// open file waits for one of them.
std::uint64_t preparation_limit(std::uint64_t workers, bool waiting);
// --pch-storage: the setting when it names one, memory on large Windows
// machines, else empty (clangd's own default).
std::string preamble_storage(std::string_view setting, bool on_windows, std::optional<std::uint64_t> memory);
// --max-retained-asts for machines with much memory.
std::optional<std::uint64_t> retained_asts(std::optional<std::uint64_t> memory);

}  // namespace engine::clangd
