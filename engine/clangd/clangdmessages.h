// What clangd sends the engine besides the answers to its requests, and
// where each goes. Answers go to the request road; clangd's own requests go
// to the editor under an id the workspace routes back; its file status moves
// the document records, the builds in flight and the watches; its
// diagnostics finish a module's preparation or go on through the
// diagnostics relay; its messages to show become log messages; its
// background index's progress is kept for the report; everything else
// reaches the editor as it is. Side documents, which exist only between
// clangd and this engine, stop here.
//
// It owns whether clangd's background index is at work. It may call: the
// Peer below (the builds of files changed on disk settled), the Host, the
// request road, the preparer, the diagnostics relay, the document records,
// the background units, the builds in flight and the watches; it reads the
// lifecycle. Session thread only.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/clangd/diagnosticsrelay.h"
#include "engine/clangd/documents.h"
#include "engine/clangd/exits.h"
#include "engine/clangd/lifecycle.h"
#include "engine/clangd/preparer.h"
#include "engine/clangd/requestroad.h"
#include "engine/clangd/units.h"
#include "engine/clangd/watches.h"
#include "engine/engine.h"

namespace engine::clangd {

class ClangdMessages {
 public:
  using Time = std::chrono::steady_clock::time_point;

  class Peer {
   public:
    // A file built from its text on disk went idle: its build is settled.
    virtual void settle_disk_builds(Time now) = 0;

   protected:
    ~Peer() = default;
  };

  struct Parts {
    RequestRoad& road;
    Preparer& preparer;
    DiagnosticsRelay& diagnostics;
    Documents& documents;
    BackgroundUnitSet& background_units;
    BuildsInFlight& builds_in_flight;
    Watches& watches;
    Lifecycle const& lifecycle;
  };

  ClangdMessages(Peer& peer, Parts parts, base::Clock clock);

  void start(Host& host) { host_ = &host; }

  // A message of the running clangd; `result_text`: an answer's result as
  // clangd wrote it, when it was kept.
  void take(nlohmann::json& message, std::string result_text);

  bool background_indexing() const { return background_indexing_; }

 private:
  void notification_(nlohmann::json const& message);
  void file_status_(nlohmann::json const& params);

  Peer& peer_;
  RequestRoad& road_;
  Preparer& preparer_;
  DiagnosticsRelay& diagnostics_;
  Documents& documents_;
  BackgroundUnitSet& background_units_;
  BuildsInFlight& builds_in_flight_;
  Watches& watches_;
  Lifecycle const& lifecycle_;
  base::Clock clock_;
  Host* host_ = nullptr;
  bool background_indexing_ = false;
};

}  // namespace engine::clangd
