// The texts the engine derives from each entry of a plan (EntryText: the
// file's path key, its command text, its object in the engine database or
// why the database cannot hold it), kept from plan to plan by file, so an
// entry a replan left as it was costs a comparison, not a new
// serialisation. Session thread only.
#pragma once

#include <vector>

#include "engine/clangd/database.h"
#include "engine/clangd/keptperentry.h"
#include "normalize/plan.h"

namespace engine::clangd {

class EntryTexts {
 public:
  // The texts of every entry of `plan`, in plan order, valid until the next
  // call; entries the plan no longer has are forgotten. Path keys fold case
  // when `fold`.
  std::vector<EntryText const*> take(normalize::EnginePlan const& plan, bool fold);
  void clear() { kept_.clear(); }

 private:
  KeptPerEntry<EntryText> kept_;
  bool fold_ = false;
};

}  // namespace engine::clangd
