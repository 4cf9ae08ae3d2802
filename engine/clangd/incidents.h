// The incidents the engine records: what clangd was doing when it ended,
// stalled, spun or had a file set aside, for whoever looks into it later.
// One incident of a kind a minute, so a clangd that keeps failing the same
// way does not fill the incident folder.
//
// It owns the time each kind was last recorded. It may call the Peer
// below (what the clangd child and the files set aside say of themselves),
// the Host (the editor's documents, the incident's record), and it reads
// the engine state (the document records, the lifecycle, the applied plan),
// the quarantine, the restarts, the exit settlement and the published
// engine database. Session thread only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/publisheddatabase.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/restarts.h"
#include "engine/clangd/settlement.h"
#include "engine/engine.h"

namespace engine::clangd {

class Incidents {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds SPACING{60};

  class Peer {
   public:
    // Whether the file is set aside for its text on disk; none when it is
    // not set aside.
    virtual std::optional<bool> set_aside_from_disk(std::string const& key) const = 0;
    // The running clangd's process id, its log and its budget of starts.
    virtual std::optional<std::uint64_t> clangd_pid() const = 0;
    virtual std::string clangd_log() const = 0;
    virtual nlohmann::json clangd_start_budget() const = 0;

   protected:
    ~Peer() = default;
  };

  struct Parts {
    Quarantine const& quarantine;
    Restarts const& restarts;
    ExitSettlement const& exits;
    PublishedDatabase const& database;
  };

  Incidents(Peer& peer, EngineState const& state, Parts parts, std::string clangd_version, base::Clock clock);
  // A version learnt after the engine was made.
  void set_clangd_version(std::string version) { clangd_version_ = std::move(version); }

  // The host is known once the engine starts.
  void start(Host& host) { host_ = &host; }

  // Records an incident of `kind` about `files`, with clangd's state and,
  // when `with_pid`, its process; dropped when one of the kind came less
  // than SPACING ago.
  void record(std::string const& kind, nlohmann::json detail, std::vector<std::string> const& files, bool with_pid);

 private:
  nlohmann::json database_commands_() const;

  Peer& peer_;
  EngineState const& state_;
  Quarantine const& quarantine_;
  Restarts const& restarts_;
  ExitSettlement const& exits_;
  PublishedDatabase const& database_;
  std::string clangd_version_;
  base::Clock clock_;
  Host* host_ = nullptr;
  std::map<std::string, Time> recorded_at_;
};

class ClangdChild;
class SetAsideFiles;

// The incidents' Peer in the engine: what the clangd child and the files
// set aside say of themselves, asked of each.
class IncidentsAdaptor final : public Incidents::Peer {
 public:
  IncidentsAdaptor(ClangdChild const& child, SetAsideFiles const& aside, Lifecycle const& lifecycle)
      : child_(child), aside_(aside), lifecycle_(lifecycle) {}

  std::optional<bool> set_aside_from_disk(std::string const& key) const override;
  std::optional<std::uint64_t> clangd_pid() const override;
  std::string clangd_log() const override;
  nlohmann::json clangd_start_budget() const override;

 private:
  ClangdChild const& child_;
  SetAsideFiles const& aside_;
  Lifecycle const& lifecycle_;
};

}  // namespace engine::clangd
