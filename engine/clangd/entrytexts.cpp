#include "engine/clangd/entrytexts.h"

namespace engine::clangd {

std::vector<EntryText const*> EntryTexts::take(normalize::EnginePlan const& plan, bool fold) {
  // Keys kept under the other folding would be wrong.
  if (fold != fold_) {
    kept_.clear();
    fold_ = fold;
  }
  return kept_.take(plan, [fold](normalize::EngineEntry const& entry) { return entry_text(entry, fold); });
}

}  // namespace engine::clangd
