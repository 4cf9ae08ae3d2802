#include "engine/clangd/preparation.h"

namespace engine::clangd {

void Preparation::opened(std::string const& key, std::string const& module, GuardTime now) {
  documents_[key] = module;
  deadlines_[module] = now + PRIME_DEADLINE;
}

std::optional<std::string> Preparation::finished(std::string_view key) {
  auto it = documents_.find(std::string(key));
  if (it == documents_.end()) return std::nullopt;
  std::string module = it->second;
  documents_.erase(it);
  deadlines_.erase(module);
  return module;
}

bool Preparation::drop(std::string const& module, std::string const& key) {
  deadlines_.erase(module);
  return documents_.erase(key) > 0;
}

void Preparation::forget_documents() {
  documents_.clear();
  deadlines_.clear();
  kept_.clear();
}

void Preparation::reset() {
  forget_documents();
  given_up_.clear();
  closed_.clear();
  primer_.reset();
  progress_at_.reset();
  cpu_mark_.reset();
}

std::vector<std::string> Preparation::overdue(GuardTime now) const {
  std::vector<std::string> due;
  for (auto const& [module, at] : deadlines_)
    if (at <= now) due.push_back(module);
  return due;
}

void Preparation::began_if_busy(bool was_busy, GuardTime now) {
  if (was_busy || !primer_.busy()) return;
  progress_at_ = now;
  cpu_mark_.reset();
}

std::optional<GuardTime> Preparation::cpu_read_due() const {
  if (!primer_.busy() || !progress_at_) return std::nullopt;
  return cpu_mark_ ? cpu_mark_->at + CPU_EVERY : *progress_at_;
}

bool Preparation::cpu_read(GuardTime now, std::optional<double> seconds) {
  std::optional<CpuMark> const before = std::exchange(cpu_mark_, CpuMark{now, seconds});
  if (!primer_.busy()) {
    cpu_mark_.reset();
    return false;
  }
  if (!seconds || !before || !before->seconds || now <= before->at) return false;
  double const elapsed = std::chrono::duration<double>(now - before->at).count();
  if (*seconds - *before->seconds < WORKING_SHARE * elapsed) return false;
  progress_at_ = now;
  return true;
}

bool Preparation::stalled(GuardTime now, std::chrono::milliseconds limit) const {
  return primer_.busy() && progress_at_ && now - *progress_at_ >= limit;
}

bool Preparation::announce_stall(GuardTime now, std::chrono::milliseconds limit) {
  if (!stalled(now, limit) || stall_told_for_ == progress_at_) return false;
  stall_told_for_ = progress_at_;
  return true;
}

std::optional<GuardTime> Preparation::stall_due(std::chrono::milliseconds limit) const {
  if (!primer_.busy() || !progress_at_ || stall_told_for_ == progress_at_) return std::nullopt;
  return *progress_at_ + limit;
}

bool Preparation::module_built(std::string const& module, GuardTime now) {
  ++completed_builds_;
  ++build_counts_[module];
  given_up_.erase(module);
  last_built_ = module;
  last_built_at_ = now;
  worked(now);
  return primer_.busy() && primer_.state(module) != Primer::State{};
}

}  // namespace engine::clangd
