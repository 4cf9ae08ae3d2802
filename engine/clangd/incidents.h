// The incidents the engine records: what clangd was doing when it ended,
// stalled, spun or had a file set aside, for whoever looks into it later.
// One incident of a kind a minute, so a clangd that keeps failing the same
// way does not fill the incident folder.
//
// It owns the time each kind was last recorded. It may call the Host (the
// editor's documents, the incident's record), and it reads the document
// records, the files set aside, the quarantine, the lifecycle, the restarts,
// the exit settlement, the applied plan, the published engine database and
// the clangd child (its pid, log and start budget). The files set aside and
// the clangd child record through it, so they are only named here. Session
// thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/clangd/appliedplan.h"
#include "engine/clangd/documents.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/lifecycle.h"
#include "engine/clangd/publisheddatabase.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/restarts.h"
#include "engine/clangd/settlement.h"
#include "engine/engine.h"

namespace engine::clangd {

class ClangdChild;
class SetAsideFiles;

class Incidents {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds SPACING{60};

  struct Parts {
    Documents const& documents;
    SetAsideFiles const& aside;
    Quarantine const& quarantine;
    Lifecycle const& lifecycle;
    Restarts const& restarts;
    ExitSettlement const& exits;
    AppliedPlan const& plan;
    PublishedDatabase const& database;
    ClangdChild const& child;
  };

  Incidents(Parts parts, std::string clangd_version, base::Clock clock);

  // The host is known once the engine starts.
  void start(Host& host) { host_ = &host; }

  // Records an incident of `kind` about `files`, with clangd's state and,
  // when `with_pid`, its process; dropped when one of the kind came less
  // than SPACING ago.
  void record(std::string const& kind, nlohmann::json detail, std::vector<std::string> const& files, bool with_pid);

 private:
  nlohmann::json database_commands_() const;

  Documents const& documents_;
  SetAsideFiles const& aside_;
  Quarantine const& quarantine_;
  Lifecycle const& lifecycle_;
  Restarts const& restarts_;
  ExitSettlement const& exits_;
  AppliedPlan const& plan_;
  PublishedDatabase const& database_;
  ClangdChild const& child_;
  std::string clangd_version_;
  base::Clock clock_;
  Host* host_ = nullptr;
  std::map<std::string, Time> recorded_at_;
};

}  // namespace engine::clangd
