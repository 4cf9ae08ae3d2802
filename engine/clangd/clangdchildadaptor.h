// The clangd child's Peer in the engine: what the child asks at a start, an
// end and a restart, each asked of the part that owns it (the plan's
// application, the module failures, the request road, the cache volume,
// the builds in flight, the unsafe files, the recent edits, the files set
// aside, the incidents), and what the engine answers itself. Session thread
// only, as the child.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/clangd/clangdchild.h"

namespace engine::clangd {

class BuildsInFlight;
class CacheVolume;
class Incidents;
class ModuleFailures;
class PlanApplier;
class RecentEdits;
class RequestRoad;
class SetAsideFiles;
class UnsafeFiles;

class ClangdChildAdaptor final : public ClangdChild::Peer {
 public:
  using Time = ClangdChild::Time;

  struct Parts {
    PlanApplier& applier;
    ModuleFailures& failures;
    RequestRoad& road;
    CacheVolume& volume;
    BuildsInFlight& builds;
    UnsafeFiles const& unsafe_files;
    RecentEdits const& recent;
    SetAsideFiles& aside;
    Incidents& incidents;
  };

  ClangdChildAdaptor(ClangdChild::EngineAnswers& engine, Parts parts) : engine_(engine), parts_(parts) {}

  void clangd_starting() override { engine_.clangd_starting(); }
  void session_ended() override { engine_.session_ended(); }
  void become_incompatible(std::string const& line) override { engine_.become_incompatible(line); }

  bool start_on_plan() override;
  bool modules_support() const override;
  std::vector<std::string> const& planned_directories() const override;
  void restarting() override;
  void decline_waiting() override;
  std::int64_t own_initialize(Time deadline) override;
  std::vector<RequestRoad::Unanswered> unanswered_requests() const override;
  std::string const& clangd_database_directory() const override;
  void move_stale_builds_aside() override;
  bool volume_full() const override;
  bool left_stopped_for_room() const override;
  void stop_on_full_volume(Time now) override;
  std::vector<std::string> take_builds_in_flight() override;
  bool unsafe_on_disk(std::string const& key) const override;
  bool edited_recently(std::string const& path, Time now) const override;
  std::optional<Time> last_edit_at() const override;
  void set_aside_after_exit(std::string const& file, std::string const& why, bool from_disk,
                            nlohmann::json const& context) override;
  void aside_changed() override;
  void record_incident_without_process(std::string const& kind, nlohmann::json const& detail,
                                       std::vector<std::string> const& files) override;

 private:
  ClangdChild::EngineAnswers& engine_;
  Parts parts_;
};

}  // namespace engine::clangd
