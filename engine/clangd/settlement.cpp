#include "engine/clangd/settlement.h"

#include <utility>

namespace engine::clangd {

void ExitSettlement::noticed(PendingExit exit, GuardTime now) {
  pending_ = std::move(exit);
  settle_at_ = now + SETTLE_AFTER;
}

std::optional<PendingExit> ExitSettlement::take() {
  if (!pending_) return std::nullopt;
  std::optional<PendingExit> exit = std::move(pending_);
  pending_.reset();
  settle_at_.reset();
  return exit;
}

void ExitSettlement::drop() {
  settle_at_.reset();
  pending_.reset();
}

std::string ExitSettlement::take_crash_file() { return std::exchange(crash_file_, std::string()); }

}  // namespace engine::clangd
