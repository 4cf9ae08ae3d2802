#include "engine/clangd/entrytexts.h"

namespace engine::clangd {

std::vector<EntryText const*> EntryTexts::take(normalize::EnginePlan const& plan, bool fold) {
  if (fold != fold_) {
    kept_.clear();
    fold_ = fold;
  }
  ++call_;
  extra_.clear();
  std::vector<EntryText const*> out;
  out.reserve(plan.entries.size());
  for (normalize::EngineEntry const& entry : plan.entries) {
    auto [it, fresh] = kept_.try_emplace(entry.file);
    Kept& kept = it->second;
    bool const same = !fresh && kept.directory == entry.directory && kept.arguments == entry.arguments &&
                      kept.module_arguments == entry.module_arguments;
    if (!same && kept.used == call_) {
      // A second entry of a file this plan already named differently: its
      // texts last for this call only.
      out.push_back(&extra_.emplace_back(entry_text(entry, fold)));
      continue;
    }
    if (!same) {
      kept.directory = entry.directory;
      kept.arguments = entry.arguments;
      kept.module_arguments = entry.module_arguments;
      kept.text = entry_text(entry, fold);
    }
    kept.used = call_;
    out.push_back(&kept.text);
  }
  std::erase_if(kept_, [&](auto const& e) { return e.second.used != call_; });
  return out;
}

}  // namespace engine::clangd
