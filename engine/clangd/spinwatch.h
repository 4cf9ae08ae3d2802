// The watch that tells a clangd spinning on one file from one that is
// merely slow. Takes the time from its caller (guard.h). Session thread
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/clangd/guard.h"

namespace engine::clangd {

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

}  // namespace engine::clangd
