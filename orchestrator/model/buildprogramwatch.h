// The zuvo build programs of a project as the model road watches them: a
// load's failures of a build program become the diagnostics of its file,
// and a saved change of one is looked at two seconds later and applied once
// the core engine has checked the saved text without errors (or when no
// such answer comes within ten seconds of the save); while the engine finds
// errors in it the change is held with a notice. In manual mode a change
// waits until the user asks.
//
// A part of the model road that owns its state: the build programs'
// diagnostics, the held change, when it was made, its next look and the
// notice shown while it waits. It may call only its Peer below. Applying a
// change (the engines told, the project described again) is the road's: the
// watch says when and why, and when its notice changed, on which the road
// says its facts changed (the status reads the notice through the road; the
// watch never reaches the status). Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"
#include "project/model.h"

namespace orchestrator {

class BuildProgramWatch {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct ProducerDiagnostics {
    std::string path;
    lsp::json diagnostics;
  };

  // What the workspace answers itself: the open documents' diagnostics.
  // What the core engine last said of one it reads in the stores.
  class WorkspaceAnswers {
   public:
    virtual void publish_diagnostics(std::string const& uri, bool force) = 0;

   protected:
    ~WorkspaceAnswers() = default;
  };

  // What the watch may call: the workspace's answers; its root, its clock,
  // whether paths fold case, its settings (whether changes apply by
  // themselves), the editor for the files not open and whether a core
  // engine runs, which the adaptor below answers from the workspace's
  // basics; whether the plan compiles a file and the journal, which it asks
  // of each.
  class Peer : public WorkspaceAnswers {
   public:
    virtual std::string const& workspace_root() const = 0;
    virtual base::Clock const& clock() const = 0;
    virtual bool fold() const = 0;
    virtual SessionOptions& session_options() = 0;
    virtual ClientSink& client() = 0;
    virtual bool core_present() const = 0;
    virtual bool planned(std::string const& path) const = 0;
    virtual void note_event(std::string_view kind, lsp::json detail) = 0;

   protected:
    ~Peer() = default;
  };

  // What a look at the held change comes to: the reason to apply it now
  // (none while it waits), and whether the notice shown changed.
  struct Look {
    std::optional<std::string_view> apply;
    bool notice_changed = false;
  };

  BuildProgramWatch(Peer& peer, WorkspaceStores const& stores) : peer_(peer), stores_(stores) {}

  // A load's failures of build programs are the diagnostics of their files
  // from now on; a file that no longer fails has its diagnostics cleared.
  void failed(project::ProjectModel const& model);
  // The build program at `path` was saved: held until asked (manual mode),
  // else looked at two seconds later. True when the notice shown changed.
  [[nodiscard]] bool changed(std::string const& path);
  // The core engine spoke about the open document at `path`: a change held
  // there is looked at now.
  void core_spoke_about(std::string const& path);
  // The editor closed the document at `path`: a change held there is looked
  // at now, since what is saved is all there is to apply.
  void closed(std::string const& path);
  // Looks at the held change: the reason to apply it now, or nothing while
  // it waits (looked at again later, or held while the editor shows errors
  // in it, with a notice).
  [[nodiscard]] Look check();
  // The held change, or the notice of one, is let go for `why`: true when
  // there was one, and the project is to be described again.
  bool apply(std::string_view why);
  // Whether the next look is due at `now`; it is then taken.
  bool check_due(Time now);

  std::optional<Time> const& check_at() const { return check_at_; }
  std::map<std::string, ProducerDiagnostics, std::less<>> const& diagnostics() const { return diagnostics_; }
  std::string const& changed_program() const { return changed_; }
  std::string const& notice() const { return notice_; }

 private:
  // A change held for `path` is looked at now, unless the user applies it.
  void look_now_if_held_(std::string const& path);
  Peer& peer_;
  WorkspaceStores const& stores_;
  std::map<std::string, ProducerDiagnostics, std::less<>> diagnostics_;
  std::string changed_;
  std::optional<Time> changed_at_;
  std::optional<Time> check_at_;
  std::string notice_;
};

class Journal;
class Planning;

// The watch's Peer in the workspace: the plan read, the journal told, and
// what the workspace answers itself.
class BuildProgramWatchAdaptor final : public BuildProgramWatch::Peer {
 public:
  BuildProgramWatchAdaptor(WorkspaceBasics const& basics, BuildProgramWatch::WorkspaceAnswers& workspace,
                           Planning const& planning, Journal& journal)
      : basics_(basics), workspace_(workspace), planning_(planning), journal_(journal) {}

  std::string const& workspace_root() const override { return basics_.root; }
  base::Clock const& clock() const override { return basics_.options.clock; }
  bool fold() const override { return basics_.fold; }
  SessionOptions& session_options() override { return basics_.options; }
  void publish_diagnostics(std::string const& uri, bool force) override { workspace_.publish_diagnostics(uri, force); }
  ClientSink& client() override { return basics_.client; }
  bool core_present() const override { return basics_.core != nullptr; }

  bool planned(std::string const& path) const override;
  void note_event(std::string_view kind, lsp::json detail) override;

 private:
  WorkspaceBasics const& basics_;
  BuildProgramWatch::WorkspaceAnswers& workspace_;
  Planning const& planning_;
  Journal& journal_;
};

}  // namespace orchestrator
