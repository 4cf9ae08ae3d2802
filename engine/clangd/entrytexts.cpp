#include "engine/clangd/entrytexts.h"

#include "base/path.h"

namespace engine::clangd {

namespace {

EntryText texts_of(normalize::EngineEntry const& entry, bool fold) {
  EntryText text;
  text.key = base::path_key(entry.file, fold);
  text.command = command_text(entry.arguments);
  text.problem = entry_problem(entry);
  if (text.problem.empty()) text.object = entry_object_text(entry);
  return text;
}

}  // namespace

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
      out.push_back(&extra_.emplace_back(texts_of(entry, fold)));
      continue;
    }
    if (!same) {
      kept.directory = entry.directory;
      kept.arguments = entry.arguments;
      kept.module_arguments = entry.module_arguments;
      kept.text = texts_of(entry, fold);
    }
    kept.used = call_;
    out.push_back(&kept.text);
  }
  std::erase_if(kept_, [&](auto const& e) { return e.second.used != call_; });
  return out;
}

DatabaseText EntryTexts::database(normalize::EnginePlan const& plan, std::vector<EntryText const*> const& texts) {
  DatabaseText out;
  std::size_t size = 4;
  for (EntryText const* text : texts) size += text->object.size() + 2;
  out.text.reserve(size);
  bool first = true;
  for (std::size_t i = 0; i < texts.size() && i < plan.entries.size(); ++i) {
    if (!texts[i]->problem.empty()) {
      out.left_out.push_back({plan.entries[i].file, texts[i]->problem});
      continue;
    }
    out.text += first ? "[\n" : ",\n";
    out.text += texts[i]->object;
    first = false;
  }
  out.text += first ? "[]" : "\n]";
  return out;
}

}  // namespace engine::clangd
