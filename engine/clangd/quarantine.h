// The files kept away from clangd for a while because their requests keep
// timing out, and the time-outs that blame clangd itself. Takes the time
// from its caller (guard.h). Session thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clangd/guard.h"

namespace engine::clangd {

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

}  // namespace engine::clangd
