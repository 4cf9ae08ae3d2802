#include "engine/clangd/stuckwatch.h"

#include <algorithm>

namespace engine::clangd {

void StuckWatch::suspect(GuardTime now, std::optional<double> cpu) {
  if (cpu && !watch_) watch_ = Watch{now, *cpu};
}

std::optional<GuardTime> StuckWatch::started() const { return watch_ ? std::optional(watch_->since) : std::nullopt; }

std::optional<GuardTime> StuckWatch::due() const {
  return watch_ ? std::optional(watch_->since + limit_) : std::nullopt;
}

StuckVerdict StuckWatch::check(GuardTime now, std::optional<double> cpu) {
  if (!watch_ || now < watch_->since + limit_) return {};
  Watch const watch = *watch_;
  watch_.reset();
  if (!cpu) return {};
  double const watched = std::chrono::duration<double>(now - watch.since).count();
  double const used = std::max(*cpu - watch.cpu_at_start, 0.0);
  return {0.05 * watched > used, watched, used};
}

}  // namespace engine::clangd
