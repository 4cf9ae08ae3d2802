// Definitions across modules: clangd answers go-to-definition on a function
// of a module with its declaration in the interface when it has never seen
// the unit that defines it. The finder then opens the likely units in
// clangd, holds the reply until they are built or the wait is over, asks
// clangd once more, and reads the definitions from the module's units when
// clangd still does not know them.
//
// It owns the searches that wait (DefinitionSearches). It may call: the
// Peer below (open a unit in clangd, ask clangd again), the Host
// (documents, paths, events), the background units (read, and a unit's
// last use marked); it reads the engine state (the plan's module tables,
// the document records, and the lifecycle: whether clangd takes traffic).
// Every held reply is given exactly once. Session thread only.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/searches.h"
#include "engine/clangd/units.h"
#include "engine/clangd/values.h"
#include "engine/engine.h"

namespace engine::clangd {

class DefinitionFinder {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // How long a search waits for the units it opened.
  static constexpr std::chrono::seconds SEARCH_WAIT{8};

  // What the engine answers itself.
  class EngineAnswers {
   public:
    // Opens a file the editor has not opened in clangd, as a background
    // unit; false when it was not opened.
    virtual bool open_in_background(std::string const& path, std::string const& module, Time now, bool for_index) = 0;

   protected:
    ~EngineAnswers() = default;
  };

  class Peer {
   public:
    // Opens `path`, a unit of `module`, in clangd at `now` for a search;
    // false when it was not opened.
    virtual bool open_unit(std::string const& path, std::string const& module, Time now) = 0;
    // Asks clangd `request` once more, as a search of its own: its answer
    // is not searched again.
    virtual void ask_again(nlohmann::json const& request, Reply reply, Time deadline) = 0;

   protected:
    ~Peer() = default;
  };

  DefinitionFinder(Peer& peer, EngineState const& state, BackgroundUnitSet& background_units, base::Clock clock)
      : peer_(peer), state_(state), background_units_(background_units), clock_(std::move(clock)) {}

  // The host is known once the engine starts.
  void start(Host& host) { host_ = &host; }

  // Whether a definition request is worth a search: the plan has module units.
  bool searches() const { return !state_.plan_tables.units_by_module.empty(); }
  // clangd's first answer to `request`: given to `reply` as it is, or held
  // for a search that gives it the definitions.
  void search(nlohmann::json const& request, Answer answer, Reply const& reply, Time deadline);
  // clangd published diagnostics for the unit of `key`: searches waiting on
  // it move on.
  void unit_built(std::string const& key);
  // Searches whose wait is over at `now` ask again.
  void timers(Time now);
  // clangd goes or the engine ends: every held reply gets clangd's first answer.
  void answer_all();

  // Whether a search waits for clangd to build this unit: such a background
  // unit must stay open until it has.
  bool waits_on(std::string_view key) const { return searches_.waits_on(key); }
  bool empty() const { return searches_.empty(); }
  std::size_t size() const { return searches_.size(); }
  std::optional<Time> next_due() const { return searches_.next_due(); }

 private:
  std::optional<std::string> text_of_(std::string const& path) const;

  static std::optional<base::Position> position_of_(nlohmann::json const* point);

  template <typename Visit>
  static void for_each_location_(nlohmann::json const& result, Visit const& visit) {
    auto one = [&](nlohmann::json const& element) {
      if (!element.is_object()) return;
      nlohmann::json const* range = nullptr;
      if (auto target = lsp::string_at(element, "targetUri")) {
        range = lsp::find(element, "targetSelectionRange");
        visit(*target, range);
      } else if (auto uri = lsp::string_at(element, "uri")) {
        range = lsp::find(element, "range");
        visit(*uri, range);
      }
    };
    if (result.is_array())
      for (nlohmann::json const& element : result) one(element);
    else
      one(result);
  }

  DeclarationKind declaration_kind_at_(std::string const& path, nlohmann::json const* range) const;

  bool request_on_definition_(nlohmann::json const& request) const;

  std::vector<DeclarationSite> declaration_sites_(nlohmann::json const& result, std::set<std::string>* modules) const;

  nlohmann::json lexical_definitions_(std::vector<DeclarationSite> const& sites) const;

  std::optional<std::string> editor_uri_of_(std::string_view key) const;

  std::vector<std::string> definition_candidates_(std::string const& module,
                                                  std::vector<DeclarationSite> const& sites) const;

  void ask_again_(DefinitionSearch search);

  Peer& peer_;
  EngineState const& state_;
  BackgroundUnitSet& background_units_;
  base::Clock clock_;
  Host* host_ = nullptr;
  DefinitionSearches searches_;
};

class RequestRoad;

// The finder's Peer in the engine: a unit opened as any background unit,
// not for the index, and a request asked again on the request road.
class DefinitionFinderAdaptor final : public DefinitionFinder::Peer {
 public:
  using Time = DefinitionFinder::Time;

  DefinitionFinderAdaptor(DefinitionFinder::EngineAnswers& engine, RequestRoad& road) : engine_(engine), road_(road) {}

  bool open_unit(std::string const& path, std::string const& module, Time now) override {
    return engine_.open_in_background(path, module, now, false);
  }
  void ask_again(nlohmann::json const& request, Reply reply, Time deadline) override;

 private:
  DefinitionFinder::EngineAnswers& engine_;
  RequestRoad& road_;
};

}  // namespace engine::clangd
