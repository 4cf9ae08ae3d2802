#include "engine/clangd/appliedplan.h"

#include <utility>

namespace engine::clangd {

void AppliedPlan::arrived(normalize::EnginePlan const* plan) {
  if (plan != nullptr) held_ = *plan;
  arrived_ = true;
  arrived_empty_ = plan == nullptr;
}

void AppliedPlan::starting() {
  waits_ = false;
  arrived_ = false;
  arrived_empty_ = false;
}

AppliedPlan::Change AppliedPlan::take(normalize::EnginePlan const& plan) {
  Change change;
  change.context_changed = !profile_key_.empty() && !plan.model_key.empty() && profile_key_ != plan.model_key;
  change.provisional_replaced =
      model_origin_ == "inferred" && !plan.model_source.empty() && plan.model_source != "inferred";
  profile_key_ = plan.model_key;
  model_origin_ = plan.model_source;
  provisional_ = plan.provisional;
  return change;
}

std::string AppliedPlan::exchange_std_follows(std::string std_follows) {
  return std::exchange(std_follows_, std::move(std_follows));
}

void AppliedPlan::forget() {
  held_.reset();
  arrived_ = false;
  arrived_empty_ = false;
  applied_ = false;
  last_diff_ = nullptr;
  std_follows_.clear();
}

}  // namespace engine::clangd
