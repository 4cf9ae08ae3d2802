// Module preparation: the primer that decides which module comes next, the
// preparation documents open in clangd (one importer unit a module, each
// given PRIME_DEADLINE to build), the time preparation last went forward
// and whether its stall was told, and clangd's count of the modules it
// built. The engine opens and closes the documents; this part keeps what
// they are for. Every operation takes the time from its caller. Session
// thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/clangd/guard.h"
#include "engine/clangd/primer.h"

namespace engine::clangd {

class Preparation {
 public:
  static constexpr std::chrono::seconds PRIME_DEADLINE{180};

  Primer& primer() { return primer_; }
  Primer const& primer() const { return primer_; }

  // The document of `module`, under the path key of its importer unit, was
  // opened in clangd at `now`.
  void opened(std::string const& key, std::string const& module, GuardTime now);
  // The document under `key` is done with: its module, or none when it was
  // not one of the open ones.
  std::optional<std::string> finished(std::string_view key);
  // The module is not waited for any more, nor its document under `key`;
  // whether that document was open.
  bool drop(std::string const& module, std::string const& key);
  void drop_deadline(std::string const& module) { deadlines_.erase(module); }
  // Every document is forgotten (the caller closed them or clangd is gone).
  void forget_documents();
  // The document under `key` was closed: clangd answers with an empty
  // publication of no version, which is no result of a document opened
  // there again. take_close_clear says whether one was still owed, once.
  void closed(std::string const& key) { closed_.insert(key); }
  bool take_close_clear(std::string const& key) { return closed_.erase(key) > 0; }
  // A finished document left open in clangd under `key`, so that the module
  // files it holds stay alive until preparation rests (stock clangd 22 frees
  // a module file once no open document uses it). take_kept hands them all
  // over, to close, and forgets them; drop_kept forgets one, true when it
  // was kept.
  void keep_open(std::string const& key, std::string const& uri) { kept_[key] = uri; }
  std::map<std::string, std::string> const& kept() const { return kept_; }
  std::map<std::string, std::string> take_kept() { return std::exchange(kept_, {}); }
  bool drop_kept(std::string const& key) { return kept_.erase(key) > 0; }
  // The primer, its documents and the progress time start again.
  void reset();

  // path key -> module of each open document, and module -> its deadline.
  std::map<std::string, std::string> const& prime_documents() const { return documents_; }
  std::map<std::string, GuardTime> const& deadlines() const { return deadlines_; }
  // Modules whose document is past its deadline at `now`.
  std::vector<std::string> overdue(GuardTime now) const;
  // clangd gave no result for the module's document by its deadline: it was
  // finished unprepared, until clangd builds it or preparation starts again.
  void gave_up(std::string const& module) { given_up_.insert(module); }
  std::set<std::string> const& given_up() const { return given_up_; }

  // Preparation went forward at `now` (or began: `began_if_busy` only when
  // the primer was idle before and is busy now).
  void progressed(GuardTime now) { progress_at_ = now; }
  // clangd did module work at `now` (began a build, settled a file's
  // prerequisites, reused or built a module file, for a document of its
  // own or one of the editor's): while preparation is under way, it is
  // going forward, not stalled.
  void worked(GuardTime now) {
    module_work_at_ = now;
    if (primer_.busy()) progress_at_ = now;
  }
  // When clangd last did module work, preparing or not.
  std::optional<GuardTime> last_module_work_at() const { return module_work_at_; }

  // A scan, or a module build in a worker, may log nothing for minutes. So
  // while preparation is under way clangd's CPU time (with its workers')
  // is read every CPU_EVERY: one that grew by WORKING_SHARE of the time
  // between two readings is preparation going forward; one that did not
  // leaves the stall to come. When the next reading is due; none while
  // idle.
  static constexpr std::chrono::seconds CPU_EVERY{15};
  static constexpr double WORKING_SHARE = 0.05;
  std::optional<GuardTime> cpu_read_due() const;
  // A reading taken at `now` (none when it could not be taken); true when
  // it moved preparation forward.
  bool cpu_read(GuardTime now, std::optional<double> seconds);
  void began_if_busy(bool was_busy, GuardTime now);
  std::optional<GuardTime> progress_at() const { return progress_at_; }
  // Under way with no progress for `limit` (a difference equal to it counts).
  bool stalled(GuardTime now, std::chrono::milliseconds limit) const;
  // A stall is told once per progress time: true when this one is still to tell.
  bool announce_stall(GuardTime now, std::chrono::milliseconds limit);
  // When a stall would be due; none while idle or once this one was told.
  std::optional<GuardTime> stall_due(std::chrono::milliseconds limit) const;

  // clangd said it built `module` at `now`; true when that moves preparation
  // forward.
  bool module_built(std::string const& module, GuardTime now);
  std::uint64_t completed_builds() const { return completed_builds_; }
  std::map<std::string, std::uint64_t> const& build_counts() const { return build_counts_; }
  std::string const& last_built() const { return last_built_; }
  std::optional<GuardTime> last_built_at() const { return last_built_at_; }

 private:
  Primer primer_;
  std::map<std::string, std::string> documents_;
  std::map<std::string, std::string> kept_;  // path key -> URI
  std::map<std::string, GuardTime> deadlines_;
  std::set<std::string> given_up_;
  std::set<std::string> closed_;
  std::optional<GuardTime> progress_at_;
  std::optional<GuardTime> module_work_at_;
  std::optional<GuardTime> stall_told_for_;
  struct CpuMark {
    GuardTime at;
    std::optional<double> seconds;
  };
  std::optional<CpuMark> cpu_mark_;
  std::uint64_t completed_builds_ = 0;
  std::map<std::string, std::uint64_t> build_counts_;
  std::string last_built_;
  std::optional<GuardTime> last_built_at_;
};

}  // namespace engine::clangd
