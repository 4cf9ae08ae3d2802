// What one open document's diagnostics are made of, and their sending: the
// engines' lists (documents/enginediagnostics.h), the module index's, the
// build program's, the configuration's (files the plan does not compile as
// they are) and the last review's, merged and sent to the editor when they
// changed.
//
// A part of the workspace that owns the last list sent for each open
// document and writes what the engines said. It reads the open documents
// and the module index (the stores) and may call only its Peer below: the
// editor, the model, the plan, the build programs' and the review's
// diagnostics it merges, and what the core engine's word tells the startup
// record and the build-program watch. Those parts never call it: a part
// whose diagnostics changed tells the workspace, which has them published
// here. Session thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"
#include "normalize/plan.h"
#include "orchestrator/documents/enginediagnostics.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"
#include "project/model.h"

namespace orchestrator {

class Diagnostics {
 public:
  class Peer {
   public:
    // The editor the lists go to, and whether paths fold case.
    virtual ClientSink& client() = 0;
    virtual bool fold() const = 0;
    // What a list is made of beside the engines' word: the model in use
    // (null before there is one), the plan and whether it compiles the file
    // at `path`, the build program's diagnostics of `path` (null when it
    // has none), the last review's findings for `uri` (null when it has
    // none).
    virtual project::ProjectModel const* model() const = 0;
    virtual normalize::EnginePlan const& plan() const = 0;
    virtual bool planned(std::string_view path) const = 0;
    virtual lsp::json const* build_program_diagnostics(std::string_view path) const = 0;
    virtual lsp::json const* review_findings(std::string_view uri) const = 0;
    // The core engine gave a list: the startup record notes its first; and
    // it gave one of the open document at `path`, where a held change of a
    // build program is looked at now.
    virtual void note_core_diagnostics() = 0;
    virtual void core_spoke_about(std::string const& path) = 0;

   protected:
    ~Peer() = default;
  };

  Diagnostics(Peer& peer, WorkspaceStores const& stores, EngineDiagnostics& said)
      : peer_(peer), stores_(stores), said_(said) {}

  // `engine` said `diagnostics` of `uri` for the document's `version`: sent
  // at once, and kept while the document is open.
  void publish_engine_diagnostics(std::string_view engine, std::string const& uri, lsp::json diagnostics,
                                  std::optional<std::int64_t> version);
  // `engine` stopped: what it said is forgotten (nothing is sent).
  void forget_engine_diagnostics(std::string_view engine);
  // The list of `uri` made again and sent, when it changed or `force`. For
  // a document not open only the review's findings are sent, or, with
  // `force`, an empty list.
  void publish(std::string const& uri, bool force);
  // The editor closed `uri`: nothing of it is kept, the editor is sent an
  // empty list, then the review's findings when the review has any.
  void closed(std::string const& uri);

  // The marnel diagnostic of a file the plan does not compile as it is: a
  // shadowed source, a build program this context does not read.
  std::optional<lsp::json> configuration_diagnostic(std::string_view path) const;

 private:
  Peer& peer_;
  WorkspaceStores const& stores_;
  EngineDiagnostics& said_;
  std::map<std::string, std::string, std::less<>> sent_;
};

class ModelRoad;
class Planning;
class ReviewRuns;
class WorkspaceStatus;

// The diagnostics' Peer in the workspace: the editor and the fold from the
// workspace's basics; the model and the build programs' diagnostics read of
// the road, the plan of the plan, the findings of the reviews, the first
// list noted in the status's startup record.
class DiagnosticsAdaptor final : public Diagnostics::Peer {
 public:
  struct Parts {
    ModelRoad& road;
    Planning const& planning;
    ReviewRuns const& reviews;
    WorkspaceStatus& status;
  };

  DiagnosticsAdaptor(WorkspaceBasics const& basics, Parts parts) : basics_(basics), parts_(parts) {}

  ClientSink& client() override { return basics_.client; }
  bool fold() const override { return basics_.fold; }
  project::ProjectModel const* model() const override;
  normalize::EnginePlan const& plan() const override;
  bool planned(std::string_view path) const override;
  lsp::json const* build_program_diagnostics(std::string_view path) const override;
  lsp::json const* review_findings(std::string_view uri) const override;
  void note_core_diagnostics() override;
  void core_spoke_about(std::string const& path) override;

 private:
  WorkspaceBasics const& basics_;
  Parts parts_;
};

}  // namespace orchestrator
