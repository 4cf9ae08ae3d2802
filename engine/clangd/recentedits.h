// When the user last touched each file and last typed at all. A file changed
// in the last ten seconds is being rebuilt by clangd, not stuck on it, and an
// exit then counts it among the suspects; a restart the engine chose waits
// for the typing to pause. The marks are bounded: the oldest go once there
// are many. Every operation takes the time from its caller. Session thread
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace engine::clangd {

class RecentEdits {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds RECENT{10};
  static constexpr std::size_t MARKS = 4096;

  // The file was opened or changed at `now`.
  void touch(std::string_view path, Time now);
  // The user typed in the file at `now`.
  void edited(std::string_view path, Time now) {
    touch(path, now);
    last_edit_at_ = now;
  }
  // The file changed less than RECENT before `now`.
  bool changed_recently(std::string_view path, Time now) const;
  // When the file of this path key was last touched, if it is still marked.
  std::optional<Time> touched_at(std::string const& key) const;
  std::optional<Time> last_edit_at() const { return last_edit_at_; }

 private:
  std::map<std::string, Time> touched_at_;
  // The same marks by time, so the oldest goes without a walk.
  std::set<std::pair<Time, std::string>> by_time_;
  std::optional<Time> last_edit_at_;
};

}  // namespace engine::clangd
