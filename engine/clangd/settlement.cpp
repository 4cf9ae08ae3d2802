#include "engine/clangd/settlement.h"

#include <utility>

namespace engine::clangd {

void ExitSettlement::noticed(PendingExit exit, GuardTime now) {
  pending_ = std::move(exit);
  settle_at_ = now + END_WAIT;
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

namespace {

constexpr std::size_t KEPT_CRASH_CONTEXTS = 4;

void keep_newest(std::map<std::int32_t, CrashContext>& contexts) {
  while (contexts.size() > KEPT_CRASH_CONTEXTS) contexts.erase(contexts.begin());
}

}  // namespace

void ExitSettlement::crash_context(std::int32_t generation, CrashContext context) {
  crash_contexts_.insert_or_assign(generation, std::move(context));
  keep_newest(crash_contexts_);
}

void ExitSettlement::runner_fault(std::int32_t generation, std::string exception, std::vector<std::string> stack) {
  CrashContext& context = crash_contexts_[generation];
  if (context.exception.empty() || context.file.empty()) context.exception = std::move(exception);
  if (context.file.empty()) context.stack = std::move(stack);
  keep_newest(crash_contexts_);
}

CrashContext const* ExitSettlement::crash_context_of(std::int32_t generation) const {
  auto it = crash_contexts_.find(generation);
  return it == crash_contexts_.end() ? nullptr : &it->second;
}

}  // namespace engine::clangd
