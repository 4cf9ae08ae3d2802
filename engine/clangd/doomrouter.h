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
// excluded files, generated files), the Host (documents, diagnostics,
// events), the doomed modules, the preparation and the preparer, the
// status issues, the document sync (open or hold a document, answer what
// was held), the held files, the document records, the quarantine and the
// module failures; it reads the plan's tables, the applied plan, the
// lifecycle and the recent edits. Session thread only.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/clangd/appliedplan.h"
#include "engine/clangd/clangdlink.h"
#include "engine/clangd/documents.h"
#include "engine/clangd/documentsync.h"
#include "engine/clangd/doomedmodules.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/heldfiles.h"
#include "engine/clangd/lifecycle.h"
#include "engine/clangd/modulefailures.h"
#include "engine/clangd/plantables.h"
#include "engine/clangd/preparation.h"
#include "engine/clangd/preparer.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/recentedits.h"
#include "engine/clangd/statusissues.h"
#include "engine/engine.h"

namespace engine::clangd {

class DoomRouter {
 public:
  using Time = std::chrono::steady_clock::time_point;

  class Peer : public ClangdLink {
   public:
    // The file is one the engine writes itself (a stand-in unit).
    virtual bool generated(std::string_view path) const = 0;

   protected:
    ~Peer() = default;
  };

  struct Parts {
    DoomedModules& doomed;
    Preparation& preparation;
    Preparer& preparer;
    StatusIssues& issues;
    DocumentSync& document_sync;
    HeldFiles& held_files;
    Documents& documents;
    Quarantine& quarantine;
    ModuleFailures& failures;
    PlanTables const& plan_tables;
    AppliedPlan const& plan;
    Lifecycle const& lifecycle;
    RecentEdits const& recent;
  };

  // fallback: the files of a doomed module go to the next engine; without
  // it only the status says which modules failed.
  DoomRouter(Peer& peer, bool fallback, Parts parts, base::Clock clock);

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
  // Once the sources have been quiet, what changed is tried again.
  void retry_when_quiet(Time now);

 private:
  void apply_diff_(std::map<std::string, DoomedFile> next);
  void update_issue_();

  Peer& peer_;
  bool fallback_;
  DoomedModules& doomed_;
  Preparation& preparation_;
  Preparer& preparer_;
  StatusIssues& issues_;
  DocumentSync& document_sync_;
  HeldFiles& held_files_;
  Documents& documents_;
  Quarantine& quarantine_;
  ModuleFailures& failures_;
  PlanTables const& plan_tables_;
  AppliedPlan const& plan_;
  Lifecycle const& lifecycle_;
  RecentEdits const& recent_;
  base::Clock clock_;
  Host* host_ = nullptr;
};

}  // namespace engine::clangd
