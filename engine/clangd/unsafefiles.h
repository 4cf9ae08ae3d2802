// The files kept from clangd because their text on disk would stall it:
// why each is kept, since when one that imports a module with no unit yet
// has waited for it, and when they are all read again. What makes a text
// unsafe is judged in hazards.h; the engine reads the files, sets them
// aside and hands them back. Every operation takes the time from its
// caller. Session thread only. Keys are path keys.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/clangd/guard.h"
#include "engine/clangd/notices.h"

namespace engine::clangd {

class UnsafeFiles {
 public:
  // A file waits this long for the unit of a module it imports; then clangd
  // reads it as it is.
  static constexpr std::chrono::seconds UNIT_WAIT{30};

  enum class Judged {
    safe,        // safe, and it was not kept
    safe_again,  // it was kept and is safe now: it goes back to clangd
    found,       // newly found unsafe
    still,       // unsafe as before, perhaps for another reason
  };
  // The judgement of the text of `key` at `now`; `reason` is none when the
  // text is safe.
  Judged judged(std::string const& key, std::string const& path, std::optional<std::string> const& reason,
                GuardTime now);

  enum class Rechecked { kept, given_up, safe };
  // The text read again: still unsafe (`kept`), safe, or waiting too long for
  // a unit (`given_up`); a file not kept any more goes.
  Rechecked rechecked(std::string const& key, std::optional<std::string> const& reason, GuardTime now);

  // It was found unsafe for a missing unit before, so its wait has begun.
  bool waits_for_unit(std::string_view key) const { return unit_wait_since_.contains(std::string(key)); }
  bool contains(std::string_view key) const { return notes_.contains(key); }
  bool empty() const { return notes_.empty(); }
  std::map<std::string, DiskHazardNote, std::less<>> const& disk_hazards() const { return notes_; }
  // (key, path) of every file kept, in key order.
  std::vector<std::pair<std::string, std::string>> files() const;

  // The next look: when the next unit the plan gave has been read
  // (`unit_planned_at` + UNIT_READ_GRACE), or a file's wait ends, whichever
  // comes first after `now`; none when no file is kept.
  void schedule_recheck(GuardTime now, std::map<std::string, GuardTime, std::less<>> const& unit_planned_at);
  std::optional<GuardTime> disk_recheck_at() const { return recheck_at_; }
  bool recheck_due(GuardTime now) const { return recheck_at_ && *recheck_at_ <= now; }
  void recheck_begun() { recheck_at_.reset(); }

 private:
  std::map<std::string, DiskHazardNote, std::less<>> notes_;
  std::map<std::string, GuardTime> unit_wait_since_;
  std::optional<GuardTime> recheck_at_;
};

}  // namespace engine::clangd
