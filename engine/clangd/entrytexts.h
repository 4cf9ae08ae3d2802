// The texts the engine derives from each entry of a plan (EntryText: the
// file's path key, its command text, its object in the engine database or
// why the database cannot hold it), kept from plan to plan by file, so an
// entry a replan left as it was costs a comparison, not a new
// serialisation: with thousands of open files a replan changes a few
// entries and keeps the rest. Session thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/clangd/database.h"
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
  struct Kept {
    std::string directory;
    std::vector<std::string> arguments;
    std::vector<std::string> module_arguments;
    EntryText text;
    std::uint64_t used = 0;  // the call that last gave it
  };
  std::unordered_map<std::string, Kept> kept_;  // by file as the plan spells it
  std::deque<EntryText> extra_;                 // a second entry of one file, for one call
  std::uint64_t call_ = 0;
  bool fold_ = false;
};

}  // namespace engine::clangd
