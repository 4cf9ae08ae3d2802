// The routing of doomed modules' files away from clangd. A module that did
// not compile dooms the modules that import it and the files that follow
// them: those files are closed in clangd, their requests answered by the
// next engine, and each shows one diagnostic at the import that failed.
// When what made a module fail changes (its inputs, or a module it
// imports), or a module without a unit gets one, its files are tried again.
// The preparation gives up the modules doomed, so nothing waits on them.
//
// It owns nothing of its own: the verdicts are the doomed modules' part's,
// and this part carries them out. It may call: the Peer below (send,
// excluded and generated files, importer units closed and preparation
// pumped, the document sync's opening and answering of held files, a
// module's failures forgotten), the Host (documents, diagnostics, events),
// the engine state, the preparation and the quarantine; it reads the recent
// edits. Session thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/clangd/clangdlink.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/preparation.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/recentedits.h"
#include "engine/clangd/waiting.h"
#include "engine/engine.h"

namespace engine::clangd {

class DoomRouter {
 public:
  using Time = std::chrono::steady_clock::time_point;

  class Peer : public ClangdLink {
   public:
    // The file is one the engine writes itself (a stand-in unit).
    virtual bool generated(std::string_view path) const = 0;
    // A doomed module's importer unit is closed in clangd; what waits for
    // preparation moves on.
    virtual void close_importer_unit(std::string const& uri, std::string const& key) = 0;
    virtual void pump_preparation() = 0;
    // A file routed back: opened in clangd, or held for the engine database.
    virtual void open_or_hold(DocumentView const& view, bool returning, Time now) = 0;
    // The requests held for a file routed away, answered (send: sent to
    // clangd) or declined.
    virtual void answer_held(std::vector<Waiting> list, bool send) = 0;
    // What clangd's log said of the module is forgotten.
    virtual void forget_module_failure(std::string const& module) = 0;

   protected:
    ~Peer() = default;
  };

  struct Parts {
    Preparation& preparation;
    Quarantine& quarantine;
    RecentEdits const& recent;
  };

  // fallback: the files of a doomed module go to the next engine; without
  // it only the status says which modules failed.
  DoomRouter(Peer& peer, bool fallback, EngineState& state, Parts parts, base::Clock clock);

  void start(Host& host) { host_ = &host; }

  // clangd could not build `module`: it becomes a root of doom, and its
  // importers follow it.
  void record_root(std::string const& module, std::string const& reason);
  // The doomed modules are spread again over the plan's tables and their
  // files routed.
  void recompute();
  // The one diagnostic a doomed file shows, at the import that failed.
  void publish_diagnostic(DocumentView const& doc, DoomedFile const& doomed);
  // Roots whose inputs changed are forgotten; whether any was.
  bool forget_changed();
  // Unresolved modules whose sources changed are forgotten; whether any was.
  bool forget_changed_unresolved();
  // A plan was applied: what changed is forgotten and the doom spread again
  // over the new tables; whether anything was forgotten.
  bool judge_anew();
  // Once the sources have been quiet, what changed is tried again.
  void retry_when_quiet(Time now);

 private:
  void apply_diff_(std::map<std::string, DoomedFile> next);
  void update_issue_();

  Peer& peer_;
  bool fallback_;
  EngineState& state_;
  Preparation& preparation_;
  Quarantine& quarantine_;
  RecentEdits const& recent_;
  base::Clock clock_;
  Host* host_ = nullptr;
};

class DocumentSync;
class ModuleFailures;
class PlanApplier;
class Preparer;

// The doom routing's Peer in the engine: each operation asked of the part
// that owns it (the plan's application, the preparer, the document sync,
// the module failures), what every part asks alike of the engine.
class DoomRouterAdaptor final : public DoomRouter::Peer {
 public:
  DoomRouterAdaptor(ClangdLink& link, PlanApplier const& applier, Preparer& preparer, DocumentSync& sync,
                    ModuleFailures& failures)
      : link_(link), applier_(applier), preparer_(preparer), sync_(sync), failures_(failures) {}

  std::expected<void, base::Error> send(nlohmann::json message) override { return link_.send(std::move(message)); }
  bool excluded(std::string_view path) const override { return link_.excluded(path); }
  bool generated(std::string_view path) const override;
  void close_importer_unit(std::string const& uri, std::string const& key) override;
  void pump_preparation() override;
  void open_or_hold(DocumentView const& view, bool returning, DoomRouter::Time now) override;
  void answer_held(std::vector<Waiting> list, bool send) override;
  void forget_module_failure(std::string const& module) override;

 private:
  ClangdLink& link_;
  PlanApplier const& applier_;
  Preparer& preparer_;
  DocumentSync& sync_;
  ModuleFailures& failures_;
};

}  // namespace engine::clangd
