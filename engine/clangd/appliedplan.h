// The plan the engine applies and how it reaches clangd. A clangd confined
// to its grants waits for the first plan before it starts; a plan that
// comes while clangd is being started again, or that needs a restart, is
// held for the next start; the plan in force is known by its model key,
// where its model came from and whether it is provisional; and the last
// difference between two plans is kept for the reports. The engine
// publishes and restarts; this part keeps the plan's state. Session thread
// only.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "normalize/plan.h"

namespace engine::clangd {

class AppliedPlan {
 public:
  // -- The first plan a confined clangd waits for.
  void wait_for_first() { waits_ = true; }
  bool waits() const { return waits_; }
  // While clangd waits: `plan` came (none when null) and is held for the start.
  void arrived(normalize::EnginePlan const* plan);
  // The plan clangd waited for is here: it starts now.
  bool start_due() const { return waits_ && arrived_; }
  // What came was word that there is no plan.
  bool arrived_empty() const { return arrived_empty_; }
  // clangd starts: it waits for nothing any more.
  void starting();

  // -- The plan held for the next start.
  std::optional<normalize::EnginePlan> const& held() const { return held_; }
  void hold(normalize::EnginePlan const& plan) { held_ = plan; }
  void release() { held_.reset(); }

  // -- Application.
  bool applied() const { return applied_; }
  void mark_applied() { applied_ = true; }
  // The plan held for a start is applied as clangd starts, so nothing it
  // decides restarts that clangd.
  bool applying_at_start() const { return applying_at_start_; }
  void set_applying_at_start(bool on) { applying_at_start_ = on; }

  // -- The plan in force.
  struct Change {
    bool context_changed = false;       // another toolchain, profile or context
    bool provisional_replaced = false;  // the build tool's model took the inferred one's place
  };
  // `plan` is now in force: how it differs from the one before.
  Change take(normalize::EnginePlan const& plan);
  std::string const& model_origin() const { return model_origin_; }
  bool provisional() const { return provisional_; }

  // -- The last difference between plans, and the unit the standard
  // library's units were built like.
  nlohmann::json const& last_diff() const { return last_diff_; }
  void set_last_diff(nlohmann::json diff) { last_diff_ = std::move(diff); }
  std::string const& std_follows() const { return std_follows_; }
  // Sets it; the one before.
  std::string exchange_std_follows(std::string std_follows);

  // What plans left goes with the cache: the next plan is applied as the
  // first. The plan in force stays known, to tell a change of context.
  void forget();

 private:
  bool waits_ = false;
  bool arrived_ = false;
  bool arrived_empty_ = false;
  std::optional<normalize::EnginePlan> held_;
  bool applied_ = false;
  bool applying_at_start_ = false;
  std::string profile_key_;
  std::string model_origin_;
  bool provisional_ = false;
  nlohmann::json last_diff_;
  std::string std_follows_;
};

}  // namespace engine::clangd
