// Files set aside from clangd: a file that ended clangd, kept it busy
// without end, stopped answering its requests or is unsafe on disk is
// closed there and answered by the next engine for a term, then handed
// back, unless the crash ledger still holds it or its text is the one
// clangd spun on. A file set aside while clangd keeps working on it costs
// clangd a restart, once its edits have settled.
//
// It owns the record of each file set aside (what it looked like, why) and
// the restarts waiting for a file's edits to settle. It may call: the Peer
// below (send to clangd, the engine's document holds and restarts, the
// recent edits, the incidents), the Host (documents, events, the status),
// the engine state (the document records and the status issues; it reads
// the lifecycle), the quarantine (the terms) and the crash ledger; it reads
// the unsafe files. Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "engine/clangd/clangdlink.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/ledgerstore.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/unsafefiles.h"
#include "engine/engine.h"

namespace engine::clangd {

// How clangd is won back from a file set aside: left alone, restarted once
// it is idle on the file, restarted past the cap when it spins on it, or
// the file is closed once the build it is in ends.
enum class Reclaim : std::int32_t { keep = 0, restart = 1, spin = 2, settle = 3 };

struct Aside {
  std::string structure;  // the module it provides and those it imports
  bool for_failed_module = false;
  std::optional<std::uint64_t> content_hash;  // the text clangd spun on
  bool from_disk = false;                     // its text on disk is unsafe
  // The origin of the project model planned from when it was set aside;
  // "inferred" for the one planned from scanned sources.
  std::string model_origin;
};

class SetAsideFiles {
 public:
  using Time = std::chrono::steady_clock::time_point;

  class Peer : public ClangdLink {
   public:
    // Opens an editor's document in clangd, or holds it for the database.
    virtual void open_or_hold(DocumentView const& view, bool returning, Time now) = 0;
    // The document's typing hold ends without a change sent.
    virtual void forget_typing(std::string const& uri) = 0;
    // How long clangd's last build of the document took.
    virtual std::optional<std::chrono::nanoseconds> last_build(std::string const& uri) const = 0;
    virtual void schedule_restart(std::string_view reason) = 0;
    // clangd spins on a file it was told to let go of.
    virtual void reclaim_spin(std::string const& file) = 0;
    virtual bool edited_recently(std::string const& path, Time now) const = 0;
    // An incident about `files`, with clangd's process.
    virtual void record_incident(std::string const& kind, nlohmann::json detail,
                                 std::vector<std::string> const& files) = 0;

   protected:
    ~Peer() = default;
  };

  struct Parts {
    Quarantine& quarantine;
    LedgerStore& ledger;
    UnsafeFiles const& unsafe_files;
  };

  SetAsideFiles(Peer& peer, EngineState& state, Parts parts, base::Clock clock)
      : peer_(peer),
        state_(state),
        quarantine_(parts.quarantine),
        ledger_(parts.ledger),
        unsafe_files_(parts.unsafe_files),
        clock_(std::move(clock)) {}

  // The host is known once the engine starts.
  void start(Host& host) { host_ = &host; }

  // Takes a file from clangd: closed there, answered by the next engine,
  // and clangd won back as `reclaim` says. `context` joins the record of
  // the set-aside (the exit that caused it).
  void set_aside(std::string const& file, std::string const& why, Reclaim reclaim, bool for_failed_module,
                 std::optional<std::uint64_t> content_hash, bool from_disk,
                 nlohmann::json const& context = nlohmann::json::object());
  // Gives a file back to clangd: open again, or held until a database has it.
  void hand_back(std::string const& key, std::string_view why);
  // A file set aside for its text on disk goes back: that text is safe now.
  void hand_back_from_disk(std::string const& key);
  // Its text on disk is safe again: a file set aside for it goes back,
  // unless it was also set aside for something else.
  void disk_safe_again(std::string const& key);
  // The build tool's model replaced the one planned from scanned sources:
  // the files set aside under that one go back, but those unsafe on disk
  // and those the crash ledger holds. The path keys handed back.
  std::vector<std::string> hand_back_provisional();
  // The plan gives the file another command: it goes back unless the crash
  // ledger still holds it. Whether it was set aside and goes back now; the
  // caller reopens it.
  bool give_back_for_command(std::string const& key);
  // Files set aside from now on were planned from a model of this origin.
  void set_model_origin(std::string origin) { model_origin_ = std::move(origin); }
  // Files whose term is over go back, unless the ledger or their text keeps them.
  void release_due(Time now);
  // Files the crash ledger let go of go back.
  void hand_back_ledger_files();
  // The user's restart: every file goes back but those unsafe on disk and,
  // when `ledger_holds_stay`, those the ledger holds. The keys handed back.
  nlohmann::json hand_back_on_request(bool ledger_holds_stay);

  // -- The crash ledger.
  // A file that ended clangd in an earlier run stays away until its term
  // on the ledger is over.
  void keep_ledger_hold(std::string const& path);
  // clangd built a file that had ended it without ending: it is cleared.
  void ledger_survived(std::string const& path);
  // The clangd executable's identity is known: files held before it was
  // are judged again, and the exits that waited for it are in the ledger.
  void ledger_identity_known();

  // -- Restarts that wait for a file's edits to settle.
  void run_deferred_reclaims(Time now);
  std::map<std::string, std::string> const& deferred_reclaims() const { return deferred_reclaims_; }

  // -- What the others read.
  bool quarantined(std::string_view path) const;
  bool empty() const { return asides_.empty(); }
  Aside const* find(std::string const& key) const;
  Aside* find(std::string const& key);
  // clangd still builds a file set aside: its text is the one it spun on.
  void note_spin(std::string const& key, std::uint64_t text_hash) { asides_[key].content_hash = text_hash; }
  // The status's issues of files set aside, after any change.
  void update_issue();

 private:
  static std::string structure_of_text_(std::string_view text);
  // Ends the quarantine and the record; the editor's document goes back.
  void give_back_(std::string const& key);

  Peer& peer_;
  EngineState& state_;
  Quarantine& quarantine_;
  LedgerStore& ledger_;
  UnsafeFiles const& unsafe_files_;
  base::Clock clock_;
  Host* host_ = nullptr;
  std::map<std::string, Aside> asides_;
  std::map<std::string, std::string> deferred_reclaims_;  // path key -> file
  std::string model_origin_;
  // Held by the ledger before the executable's identity was known.
  std::set<std::string> held_before_identity_;
};

class ClangdChild;
class DocumentSync;
class Incidents;
class RecentEdits;

// The files set aside's Peer in the engine: each operation asked of the
// part that owns it (the document sync, the clangd child, the recent edits,
// the incidents), and what every part asks alike of the engine.
class SetAsideAdaptor final : public SetAsideFiles::Peer {
 public:
  using Time = SetAsideFiles::Time;

  SetAsideAdaptor(ClangdLink& link, DocumentSync& sync, ClangdChild& child, RecentEdits const& recent,
                  Incidents& incidents)
      : link_(link), sync_(sync), child_(child), recent_(recent), incidents_(incidents) {}

  std::expected<void, base::Error> send(nlohmann::json message) override { return link_.send(std::move(message)); }
  bool excluded(std::string_view path) const override { return link_.excluded(path); }
  void open_or_hold(DocumentView const& view, bool returning, Time now) override;
  void forget_typing(std::string const& uri) override;
  std::optional<std::chrono::nanoseconds> last_build(std::string const& uri) const override;
  void schedule_restart(std::string_view reason) override;
  void reclaim_spin(std::string const& file) override;
  bool edited_recently(std::string const& path, Time now) const override;
  void record_incident(std::string const& kind, nlohmann::json detail, std::vector<std::string> const& files) override;

 private:
  ClangdLink& link_;
  DocumentSync& sync_;
  ClangdChild& child_;
  RecentEdits const& recent_;
  Incidents& incidents_;
};

}  // namespace engine::clangd
