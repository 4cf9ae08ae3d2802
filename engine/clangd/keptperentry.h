// What the engine derives from each entry of a plan, kept from plan to plan
// by the entry's file and made again only when the entry's directory or
// arguments changed: with thousands of open files a replan changes a few
// entries and keeps the rest. Session thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "normalize/plan.h"

namespace engine::clangd {

template <class Value>
class KeptPerEntry {
 public:
  // The value of every entry of `plan`, in plan order, from `make(entry)`
  // for entries new or changed; valid until the next call. Entries the plan
  // no longer has are forgotten.
  template <class Make>
  std::vector<Value const*> take(normalize::EnginePlan const& plan, Make const& make) {
    ++call_;
    extra_.clear();
    std::vector<Value const*> out;
    out.reserve(plan.entries.size());
    for (normalize::EngineEntry const& entry : plan.entries) {
      auto [it, fresh] = kept_.try_emplace(entry.file);
      Kept& kept = it->second;
      bool const same = !fresh && kept.directory == entry.directory && kept.arguments == entry.arguments &&
                        kept.module_arguments == entry.module_arguments;
      if (!same && kept.used == call_) {
        // A second entry of a file this plan already named differently: its
        // value lasts for this call only.
        out.push_back(&extra_.emplace_back(make(entry)));
        continue;
      }
      if (!same) {
        kept.directory = entry.directory;
        kept.arguments = entry.arguments;
        kept.module_arguments = entry.module_arguments;
        kept.value = make(entry);
      }
      kept.used = call_;
      out.push_back(&kept.value);
    }
    std::erase_if(kept_, [&](auto const& e) { return e.second.used != call_; });
    return out;
  }
  void clear() { kept_.clear(); }

 private:
  struct Kept {
    std::string directory;
    std::vector<std::string> arguments;
    std::vector<std::string> module_arguments;
    Value value;
    std::uint64_t used = 0;  // the call that last gave it
  };
  std::unordered_map<std::string, Kept> kept_;  // by file as the plan spells it
  std::deque<Value> extra_;                     // a second entry of one file, for one call
  std::uint64_t call_ = 0;
};

}  // namespace engine::clangd
