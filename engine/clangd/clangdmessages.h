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
// Peer below (an answer to the request road, diagnostics to the preparer or
// the diagnostics relay, a build no longer in flight, the builds of files
// changed on disk settled), the Host, the engine state (the document
// records; it reads the lifecycle), the background units and the watches.
// Session thread only.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/units.h"
#include "engine/clangd/watches.h"
#include "engine/engine.h"

namespace engine::clangd {

class ClangdMessages {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the engine answers itself.
  class EngineAnswers {
   public:
    // A file built from its text on disk went idle: its build is settled.
    virtual void settle_disk_builds(Time now) = 0;

   protected:
    ~EngineAnswers() = default;
  };

  class Peer : public EngineAnswers {
   public:
    // clangd's answer to a request, for the request road.
    virtual void answer(nlohmann::json& message, std::string result_text) = 0;
    // Diagnostics of an importer unit finish its module's preparation: true
    // when `uri` is one.
    virtual bool prepared(std::string const& uri, nlohmann::json const* diagnostics, bool versioned) = 0;
    // Other diagnostics, on their way to the editor; then the importer units
    // kept open that nothing needs any more close.
    virtual void relay_diagnostics(nlohmann::json const& message, nlohmann::json const& params) = 0;
    virtual void close_kept_units() = 0;
    // clangd went idle on the file: its build is no longer in flight.
    virtual void build_ended(std::string const& key) = 0;

   protected:
    ~Peer() = default;
  };

  struct Parts {
    BackgroundUnitSet& background_units;
    Watches& watches;
  };

  ClangdMessages(Peer& peer, EngineState& state, Parts parts, base::Clock clock);

  void start(Host& host) { host_ = &host; }

  // A message of the running clangd; `result_text`: an answer's result as
  // clangd wrote it, when it was kept.
  void take(nlohmann::json& message, std::string result_text);

  bool background_indexing() const { return background_indexing_; }

 private:
  void notification_(nlohmann::json const& message);
  void file_status_(nlohmann::json const& params);

  Peer& peer_;
  EngineState& state_;
  BackgroundUnitSet& background_units_;
  Watches& watches_;
  base::Clock clock_;
  Host* host_ = nullptr;
  bool background_indexing_ = false;
};

class BuildsInFlight;
class DiagnosticsRelay;
class Preparer;
class RequestRoad;

// The messages' Peer in the engine: each operation asked of the part that
// owns it (the request road, the preparer, the diagnostics relay, the
// builds in flight), and what the engine answers itself.
class ClangdMessagesAdaptor final : public ClangdMessages::Peer {
 public:
  using Time = ClangdMessages::Time;

  ClangdMessagesAdaptor(ClangdMessages::EngineAnswers& engine, RequestRoad& road, Preparer& preparer,
                        DiagnosticsRelay& diagnostics, BuildsInFlight& builds)
      : engine_(engine), road_(road), preparer_(preparer), diagnostics_(diagnostics), builds_(builds) {}

  void settle_disk_builds(Time now) override { engine_.settle_disk_builds(now); }
  void answer(nlohmann::json& message, std::string result_text) override;
  bool prepared(std::string const& uri, nlohmann::json const* diagnostics, bool versioned) override;
  void relay_diagnostics(nlohmann::json const& message, nlohmann::json const& params) override;
  void close_kept_units() override;
  void build_ended(std::string const& key) override;

 private:
  ClangdMessages::EngineAnswers& engine_;
  RequestRoad& road_;
  Preparer& preparer_;
  DiagnosticsRelay& diagnostics_;
  BuildsInFlight& builds_;
};

}  // namespace engine::clangd
