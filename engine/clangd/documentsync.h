// The editor's documents as clangd is given them: a document opened in
// clangd or held until the engine database has its file, its changes sent
// (held back from diagnostics while the user types), a document past the
// size bound kept from clangd, and the last files in use opened ahead of
// the editor ("warm") and adopted when the editor opens them.
//
// It owns the warm list and its timers, the revisions at the last look at
// every held file, and when this clangd was first given a file. It may
// call: the Peer below (send, clangd's spelling, doomed files, background
// units opened and closed, the warm copy's diagnostics, what waited sent
// on the request road, the modules a document imports prepared, the files
// set aside), the Host (documents, paths, events), the engine state, the
// background units, the watches and the engine database (that clangd holds
// documents); it reads the quarantine. Session thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/clangd/clangdlink.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/publisheddatabase.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/units.h"
#include "engine/clangd/waiting.h"
#include "engine/clangd/watches.h"
#include "engine/engine.h"

namespace engine::clangd {

// The largest document text handed to clangd. clangd's memory grows with a
// document's size many times over (a 74 MB file took it past 16 GB); a
// larger document stays with marnel's own engine, and the status says so.
inline constexpr std::size_t CLANGD_TEXT_BOUND = 8u << 20;

class DocumentSync {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // How long a file opened ahead of the editor stays open in clangd
  // without the editor taking it.
  static constexpr std::chrono::seconds WARM_FOR{120};

  // What the engine answers itself.
  class EngineAnswers {
   public:
    // A doomed module's file: clangd is not given it.
    virtual bool doomed(std::string_view path) const = 0;
    // Opens a file the editor has not opened in clangd, as a background
    // unit; false when it was not opened.
    virtual bool open_in_background(std::string const& path, std::string const& module, Time now, bool for_index) = 0;
    virtual void close_background(std::string const& key) = 0;

   protected:
    ~EngineAnswers() = default;
  };

  class Peer : public ClangdLink, public EngineAnswers {
   public:
    // The diagnostics clangd gave a warm copy, published once the editor
    // opens the file.
    virtual void publish_warm(DocumentView const& view, nlohmann::json diagnostics) = 0;
    // A request that waited, sent now.
    virtual void send_waiting(Waiting& waiting) = 0;
    // The modules the document imports are prepared before clangd builds it.
    virtual void prepare_imports_of(DocumentView const& view) = 0;
    // The file has a record among the files set aside, or is kept from
    // clangd as one.
    virtual bool has_aside_record(std::string const& key) const = 0;
    virtual bool quarantined(std::string_view path) const = 0;

   protected:
    ~Peer() = default;
  };

  struct Settings {
    bool dot_names = false;                 // the workaround for module names ending in '.' is on
    bool diagnostics_while_typing = false;  // changes are not held back from diagnostics
  };

  struct Parts {
    BackgroundUnitSet& background_units;
    Watches& watches;
    PublishedDatabase& database;
    Quarantine const& quarantine;
  };

  DocumentSync(Peer& peer, Settings settings, EngineState& state, Parts parts, base::Clock clock)
      : peer_(peer),
        settings_(settings),
        state_(state),
        background_units_(parts.background_units),
        watches_(parts.watches),
        database_(parts.database),
        quarantine_(parts.quarantine),
        clock_(std::move(clock)) {}

  // The host is known once the engine starts.
  void start(Host& host) { host_ = &host; }

  // ---- Opening and holding ----
  // Opens an editor's document in clangd, or holds it until the engine
  // database has its file. `returning`: clangd held it before.
  void open_or_hold(DocumentView const& view, bool returning, Time now);
  void open_in_engine(DocumentView const& view);
  // Opens in clangd a file the editor does not hold, at version 1; the text
  // sent, or none when clangd is gone.
  std::optional<std::string> open_unheld(std::string const& uri, std::string_view text, Time now);
  // Opens the held files whose file the database now has, or whose hold
  // ended.
  void open_held_files(Time now);
  // The requests that waited with a held file: sent once it is open in
  // clangd, else declined.
  void answer_held(std::vector<Waiting> list, bool send);
  // A document past the bound is not given to clangd; requests on it are
  // declined, so the next engine answers. Said once per document.
  bool oversized(DocumentView const& view);

  // ---- Typing ----
  void send_change(DocumentView const& view, nlohmann::json const& message, Time now);
  // Ends the typing holds whose pause came.
  void end_paused_typing(Time now);
  void end_typing(std::string const& uri);
  // The document's typing hold ends without a change sent.
  void forget_typing(std::string const& uri);
  // A build of the main file, as the spin watch times it: the preamble pass
  // clangd makes for a change sent without diagnostics is no build of it,
  // and timing that would cut the next typing pause to its floor.
  std::optional<std::chrono::nanoseconds> last_build(std::string const& uri) const;

  // ---- Warm files ----
  // The last files in use, to open ahead of the editor.
  void warm(std::span<std::string const> paths);
  void warm_now(Time now);
  // One warming step, and the copies the editor did not take closed.
  void pump_warm(Time now);
  // The editor opens a file clangd has held since it was warmed: it keeps
  // what clangd built, and is told only what differs; false when there is
  // no such copy.
  bool adopt_warm(DocumentView const& view, Time now);

  // ---- This clangd ----
  // A new clangd has been given no file yet.
  void clangd_starting() {
    files_opened_ = false;
    first_opened_at_.reset();
  }
  bool files_opened() const { return files_opened_; }
  // When this clangd was first given a file; none before.
  std::optional<Time> first_opened_at() const { return first_opened_at_; }

  // The warming step and the typing pauses due.
  template <typename Earliest>
  void deadlines(Earliest&& earliest) const {
    if (warm_at_) earliest(*warm_at_);
    for (std::string const& uri : state_.documents.typing_uris())
      if (Document const* doc = state_.documents.find(uri); doc != nullptr && doc->typing)
        earliest(doc->typing->pause_at);
    if (state_.lifecycle.ready())
      if (auto end = state_.held_files.next_hold_end()) earliest(*end);
  }

 private:
  void opened_(Time now);
  void await_first_diagnostics_(std::string const& uri, Time now);
  std::string engine_text_(std::string const& uri, std::string_view text, std::string& storage);
  bool ready_for_engine_(std::string const& path, std::string const& key, HeldFile const& held, Time now) const;
  void look_at_held_files_(std::vector<std::string> const& keys, Time now);

  Peer& peer_;
  Settings settings_;
  EngineState& state_;
  BackgroundUnitSet& background_units_;
  Watches& watches_;
  PublishedDatabase& database_;
  Quarantine const& quarantine_;
  base::Clock clock_;
  Host* host_ = nullptr;
  std::vector<std::string> warm_list_;
  std::optional<Time> warm_at_;
  Time warm_until_{};
  // The database's and the holds' revisions at the last look at every held
  // file.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_held_look_;
  bool files_opened_ = false;
  std::optional<Time> first_opened_at_;
};

class DiagnosticsRelay;
class Preparer;
class RequestRoad;
class SetAsideFiles;

// The document sync's Peer in the engine: each operation asked of the part
// that owns it (the diagnostics relay, the request road, the preparer, the
// files set aside), and what the engine answers itself.
class DocumentSyncAdaptor final : public DocumentSync::Peer {
 public:
  using Time = DocumentSync::Time;

  DocumentSyncAdaptor(ClangdLink& link, DocumentSync::EngineAnswers& engine, DiagnosticsRelay& diagnostics,
                      RequestRoad& road, Preparer& preparer, SetAsideFiles const& aside)
      : link_(link), engine_(engine), diagnostics_(diagnostics), road_(road), preparer_(preparer), aside_(aside) {}

  std::expected<void, base::Error> send(nlohmann::json message) override { return link_.send(std::move(message)); }
  bool excluded(std::string_view path) const override { return link_.excluded(path); }
  bool doomed(std::string_view path) const override { return engine_.doomed(path); }
  bool open_in_background(std::string const& path, std::string const& module, Time now, bool for_index) override {
    return engine_.open_in_background(path, module, now, for_index);
  }
  void close_background(std::string const& key) override { engine_.close_background(key); }
  void publish_warm(DocumentView const& view, nlohmann::json diagnostics) override;
  void send_waiting(Waiting& waiting) override;
  void prepare_imports_of(DocumentView const& view) override;
  bool has_aside_record(std::string const& key) const override;
  bool quarantined(std::string_view path) const override;

 private:
  ClangdLink& link_;
  DocumentSync::EngineAnswers& engine_;
  DiagnosticsRelay& diagnostics_;
  RequestRoad& road_;
  Preparer& preparer_;
  SetAsideFiles const& aside_;
};

}  // namespace engine::clangd
