// The implementation index: clangd indexes the definitions of a module's
// implementation units only once it has built them, so the engine opens
// them in clangd one at a time, when clangd has nothing better to do. The
// units that define what an editor's file uses go first; a sweep over every
// unit of the plan follows, once per clangd. Without a plan that names each
// unit's module, the files of the engine database are scanned for it on a
// thread of this part.
//
// It owns the queue of units (ImplementationQueue), the scans of the
// database's files and the thread that runs them, and the time of the
// editor's last activity (units wait for its quiet). It may call: the Peer
// below (open a unit in clangd, warm the files a new plan may cover, whether
// the editor's requests or definitions wait on clangd), the Host
// (documents, paths, events, the status), the engine state (the planned
// units, given the plan and the scans, and the status issues; it reads the
// lifecycle and the document records), the background units; it reads the
// engine database and the preparation's primer.
// Session thread, except the scan, which gets copies and reports back as
// an event ("units-scanned").
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/workers.h"
#include "engine/clangd/engineevents.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/implementations.h"
#include "engine/clangd/preparation.h"
#include "engine/clangd/publisheddatabase.h"
#include "engine/clangd/units.h"
#include "engine/engine.h"
#include "normalize/plan.h"
#include "project/conditions.h"
#include "project/scan.h"

namespace engine::clangd {

class ImplementationIndex {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the engine answers itself.
  class EngineAnswers {
   public:
    // Opens `path`, a unit of `module`, in clangd without the editor;
    // false when it was not opened.
    virtual bool open_in_background(std::string const& path, std::string const& module, Time now, bool for_index) = 0;

   protected:
    ~EngineAnswers() = default;
  };

  class Peer : public EngineAnswers {
   public:
    // Files to warm that the last database lacked may be in a new one.
    virtual void warm_now(Time now) = 0;
    // clangd is busy with the editor: requests sent and not answered, or
    // definitions held until a unit is built.
    virtual bool requests_sent() const = 0;
    virtual bool definitions_held() const = 0;

   protected:
    ~Peer() = default;
  };

  struct Settings {
    bool on = false;  // the engine primes implementation units and clangd builds them in the foreground
    std::chrono::milliseconds retry{15000};  // the sweep waits this long again while clangd is busy
    std::chrono::milliseconds quiet{10000};  // and units wait this long after the editor's last activity
  };

  struct Parts {
    BackgroundUnitSet& background_units;
    PublishedDatabase const& database;
    Preparation const& preparation;
  };

  ImplementationIndex(Peer& peer, Settings settings, EngineState& state, Parts parts, base::Clock clock)
      : peer_(peer),
        settings_(settings),
        state_(state),
        background_units_(parts.background_units),
        database_(parts.database),
        preparation_(parts.preparation),
        clock_(std::move(clock)) {}

  // The host and the engine's event sink are known once the engine starts.
  void start(Host& host, event::Sink sink) {
    host_ = &host;
    sink_ = std::move(sink);
  }
  // Ends the scan that runs; the engine calls it before it goes.
  void stop() { scanner_.stop_and_join(); }

  // -- What the units are.
  // A plan names each unit's module and imports: no scan is needed.
  void take_plan(normalize::EnginePlan const& plan, Time now);
  // The engine database was written with these files and the macros of
  // each one's command: they are scanned for their module structure.
  void scan_database(std::vector<std::string> paths, std::vector<project::MacroEnvironment> macros);
  // The front scan ended ("units-scanned").
  void take_scan();

  // -- Queueing and opening.
  // The units that hold the definitions of what an opened file uses go
  // first: those of its own module, then of the modules it imports.
  void queue_for(std::string_view path);
  // Files changed on disk (workspace/didChangeWatchedFiles): a changed unit
  // is built again.
  void requeue_changed(nlohmann::json const& message);
  // The editor did something at `now`: units wait for its quiet.
  void note_activity(Time now) { last_activity_at_ = now; }
  // Opens the next unit when clangd is free.
  void pump(Time now);
  // The timers: the sweep when it is due, else the next unit.
  void step(Time now);
  // A unit opened for the index was built with these diagnostics.
  void built(std::string const& key, BackgroundUnit const& unit, nlohmann::json const& diagnostics);

  // -- What the other parts ask.
  bool kept_closed(std::string const& key, FileStamp const& stamp) { return queue_.kept_closed(key, stamp); }
  void keep_closed(std::string const& key, FileStamp stamp) { queue_.keep_closed(key, std::move(stamp)); }
  // A new clangd starts with no queue.
  void clear() { queue_.clear(); }
  // The earliest time a unit or the sweep is due.
  template <typename Earliest>
  void deadlines(Earliest&& earliest, Time now) const {
    if (auto at = queue_.sweep_at()) earliest(*at);
    if (!queue_.empty() && !preparation_.primer().busy() && last_activity_at_) {
      Time const quiet_at = *last_activity_at_ + settings_.quiet;
      if (quiet_at > now) earliest(quiet_at);
    }
  }
  // The report's background units and the index's progress.
  nlohmann::json report() const;

 private:
  bool enqueue_(std::string const& path, std::string const& module, bool front);
  bool editor_has_(std::string const& key) const;
  void update_unreadable_issue_();

  struct UnitScan {
    std::vector<std::string> paths;
    std::vector<project::ScanResult> scans;
    std::vector<project::MacroEnvironment> macros;  // of each path's command
  };

  Peer& peer_;
  Settings settings_;
  EngineState& state_;
  BackgroundUnitSet& background_units_;
  PublishedDatabase const& database_;
  Preparation const& preparation_;
  base::Clock clock_;
  Host* host_ = nullptr;
  event::Sink sink_;
  ImplementationQueue queue_;
  std::optional<Time> last_activity_at_;
  std::deque<std::shared_ptr<UnitScan>> scans_;
  // Declared last: stopped first, so no scan outlives what it reports to.
  base::SerialWorker scanner_;
};

class DefinitionFinder;
class DocumentSync;
class RequestRoad;

// The index's Peer in the engine: each operation asked of the part that
// owns it (the document sync, the request road, the definition finder),
// and what the engine answers itself.
class ImplementationIndexAdaptor final : public ImplementationIndex::Peer {
 public:
  using Time = ImplementationIndex::Time;

  ImplementationIndexAdaptor(ImplementationIndex::EngineAnswers& engine, DocumentSync& sync, RequestRoad const& road,
                             DefinitionFinder const& definitions)
      : engine_(engine), sync_(sync), road_(road), definitions_(definitions) {}

  bool open_in_background(std::string const& path, std::string const& module, Time now, bool for_index) override {
    return engine_.open_in_background(path, module, now, for_index);
  }
  void warm_now(Time now) override;
  bool requests_sent() const override;
  bool definitions_held() const override;

 private:
  ImplementationIndex::EngineAnswers& engine_;
  DocumentSync& sync_;
  RequestRoad const& road_;
  DefinitionFinder const& definitions_;
};

}  // namespace engine::clangd
