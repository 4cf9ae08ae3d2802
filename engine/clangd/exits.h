// How a clangd process ended, who is suspected of ending it, how many starts
// the runner's grant table still allows, and when the next one may start.
// Plain values and pure functions, used on the session thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::clangd {

enum class ExitHost : std::uint8_t { posix = 0, windows = 1 };

struct ExitCondition {
  std::int32_t code = 0;
  // 0 ended by itself with a status, 1 ended by a fault, 2 ended from outside.
  std::int32_t kind = 0;
  std::string name;
  bool windows = false;

  // "status 3", "SIGSEGV (signal 11)", "an access violation (0xC0000005)".
  std::string text() const;
};

ExitCondition exit_condition(std::int32_t code, bool signalled, ExitHost host);
ExitHost exit_host();

struct FaultLine {
  std::string reason;
  std::string frame;
  bool operator==(FaultLine const&) const = default;
};

// A fault report or stack frame in the runner's error output.
std::optional<FaultLine> runner_fault_line(std::string_view line);

// The files clangd is building now, in the order they began.
class BuildsInFlight {
 public:
  void began(std::string_view key, std::string_view file);
  void ended(std::string_view key);
  void clear() { builds_.clear(); }
  std::vector<std::string> files() const;

 private:
  std::vector<std::pair<std::string, std::string>> builds_;
};

struct ExitSuspects {
  enum class Rule : std::int32_t { named = 0, in_flight = 1, guessed = 2, nobody = 3 };
  Rule rule = Rule::nobody;
  std::vector<std::string> files;
  bool conclusive = false;
};

std::string_view to_string(ExitSuspects::Rule rule);
ExitSuspects exit_suspects(ExitCondition const& condition, std::optional<std::string> crash_file,
                           std::vector<std::string> in_flight, std::vector<std::string> guessed);

// Starts left in the runner's table of granted directories: each start
// spends one slot per read-only grant; a capacity of 0 is unbounded.
class StartBudget {
 public:
  explicit StartBudget(std::uint64_t capacity = 0) : capacity_(capacity) {}
  void set_capacity(std::uint64_t capacity) { capacity_ = capacity; }
  void started(std::uint64_t slots) {
    ++starts_;
    spent_ += slots;
  }
  std::uint64_t starts() const { return starts_; }
  std::uint64_t spent() const { return spent_; }
  std::uint64_t capacity() const { return capacity_; }
  bool counted() const { return capacity_ != 0; }
  std::optional<std::uint64_t> left(std::uint64_t per_start) const;
  // The last three starts are kept for restarts the user asks for.
  bool automatic(std::uint64_t per_start) const;

 private:
  std::uint64_t capacity_ = 0;
  std::uint64_t starts_ = 0;
  std::uint64_t spent_ = 0;
};

// Crash restarts are spaced: the first follows 500 ms after the exit, each
// further one within ten minutes twice as late as the last, from 10 s up to
// five minutes.
class RestartGate {
 public:
  using Clock = std::chrono::steady_clock;
  void record(Clock::time_point now);
  std::size_t recent(Clock::time_point now) const;
  Clock::time_point earliest(Clock::time_point now) const;

 private:
  std::deque<Clock::time_point> restarts_;
};

}  // namespace engine::clangd
