// The cache work of a workspace: the budget read from the settings, one
// cache task at a time on a thread of the workspace's workers with the
// requests made meanwhile merged into one follow-up, the results taken on the
// session thread, the measure taken again once the last report is old, the
// editor's cache view, the sweeps and resets the user asks for, and the facts
// the cache prompts are made from.
//
// A part of the workspace that owns its state: the cache tasks' record
// (CacheTasks, shared with the task running, which may outlive the
// workspace) and what the engines keep on disk as the tasks measure and
// sweep it. It may call only its Peer below, which gives operations, never
// a sibling part: the options and the clock, the workers and the session
// channel for its tasks, the cache folder and its lease, the engines (their
// generations, their caches cleared, clangd restarted after a reset), the
// model and the plan (shown in the view, a load and a replan after a
// reset), the kept tokens and answers (cleared by a reset), the editor's
// initialize parameters (named in the prompts) and the journal. It never
// reaches the status, which reads its fragment: a change it makes is
// returned to the caller, and the view is given the status's state and
// profile. Session thread only, but for the
// task's own thread, which reads only the copies it is given and the record
// under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/workers.h"
#include "engine/disklayout.h"
#include "lsp/jsonrpc.h"
#include "normalize/plan.h"
#include "orchestrator/cache/cache.h"
#include "orchestrator/cache/cachefolder.h"
#include "orchestrator/cache/cachetasks.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"
#include "project/model.h"

namespace orchestrator {

class CacheWork {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the workspace answers itself: the kept answers, their folder and
  // their forgetting.
  class WorkspaceAnswers {
   public:
    virtual std::string answers_folder() const = 0;
    virtual void forget_kept_answers() = 0;

   protected:
    ~WorkspaceAnswers() = default;
  };

  // What the cache work may call: the workspace's answers, and the
  // operations of the parts beside it, which the adaptor below asks of each.
  class Peer : public JobsPeer, public WorkspaceAnswers {
   public:
    // The workspace (JobsPeer: its root and key, its clock, its settings,
    // the workers and channel its tasks run and report on), the editor's
    // initialize params, the engines (the core engine among them, null when
    // none runs). The adaptor below answers these from the workspace's
    // basics.
    virtual lsp::json const& initialize_params() const = 0;
    virtual std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const = 0;
    virtual engine::Engine* core() const = 0;
    // The model in use (null before one came) and, after a reset, the
    // producers' states forgotten and a load started; the plan held (null:
    // none yet) and made again.
    virtual project::ProjectModel const* current_model() const = 0;
    virtual void reset_producer_states() = 0;
    virtual void start_load() = 0;
    virtual normalize::EnginePlan const* engine_plan() const = 0;
    virtual void replan() = 0;
    // The kept tokens, their folder and their forgetting.
    virtual std::string token_folder() const = 0;
    virtual void forget_kept_tokens() = 0;
    // The journal.
    virtual void note_event(std::string_view kind, lsp::json detail) = 0;

   protected:
    ~Peer() = default;
  };

  CacheWork(Peer& peer, WorkspaceStores const& stores) : peer_(peer), stores_(stores) {}

  // What the engines keep on disk, as the program's factories say.
  void use_disk(engine::DiskLayoutPointer disk) { disk_ = std::move(disk); }
  cache::Budget budget() const;
  // Starts a task that sweeps copies last written before `older_than` (file
  // clock) and measures, or only measures; true when the task started or was
  // merged into the follow-up.
  bool start_task(std::string_view origin, std::int64_t older_than, bool report_only);
  // Measures the cache again once the last report is a minute old, so that
  // a cache filled during a session shows in the status then.
  void check(Time now);
  // A task's, a sweep's or a reset's result came back; true when the
  // status is to be updated, which the caller does (the status reads the
  // cache work, never the other way).
  [[nodiscard]] bool swept(lsp::json const& result);

  // The status's part of the cache; null before the first report.
  lsp::json fragment() const;
  // The answer of the editor's cache view, with the status's `state`
  // (computed afresh: a number, starting 0 ... error 5) and its `profile`
  // of the project; null while the first report is being made.
  lsp::json report(std::int32_t state, lsp::json profile);
  lsp::json prompt_facts() const;

  // The sweep the user asked for, prepared to run off the session thread,
  // and its answer when it did not run.
  SweepStart prepare_sweep(lsp::json const& parameters);
  void sweep_not_run();
  // Sets aside what a reset clears, and forgets and reloads what came from
  // it; the caller updates the status then.
  ResetStart reset();

  // Tests hold the task's thread and read its record.
  CacheTasks& tasks() { return *tasks_; }

 private:
  // The earlier of `older_than` and the start of every running engine
  // generation: a sweep never takes a copy a running engine made.
  std::int64_t engine_cutoff_(std::int64_t older_than) const;

  Peer& peer_;
  WorkspaceStores const& stores_;
  std::shared_ptr<CacheTasks> tasks_ = std::make_shared<CacheTasks>();
  engine::DiskLayoutPointer disk_ = engine::nothing_on_disk();
};

class Journal;
class ModelRoad;
class Planning;
class TokenRequests;
namespace highlights {
class Store;
}

// The cache work's Peer in the workspace: each operation asked of the part
// that owns it (the model's road, the plan, the token requests and the
// kept tokens, the journal), the workspace's basics, and what the
// workspace answers itself.
class CacheWorkAdaptor final : public JobsAdaptor<CacheWork::Peer> {
 public:
  struct Parts {
    ModelRoad& road;
    Planning& planning;
    TokenRequests const& tokens;
    highlights::Store& kept_tokens;
    Journal& journal;
  };

  CacheWorkAdaptor(WorkspaceBasics const& basics, CacheWork::WorkspaceAnswers& workspace, Parts parts)
      : JobsAdaptor(basics), workspace_(workspace), parts_(parts) {}

  lsp::json const& initialize_params() const override { return basics_.initialize_params; }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return basics_.engines; }
  engine::Engine* core() const override { return basics_.core; }
  std::string answers_folder() const override { return workspace_.answers_folder(); }
  void forget_kept_answers() override { workspace_.forget_kept_answers(); }

  project::ProjectModel const* current_model() const override;
  void reset_producer_states() override;
  void start_load() override;
  normalize::EnginePlan const* engine_plan() const override;
  void replan() override;
  std::string token_folder() const override;
  void forget_kept_tokens() override;
  void note_event(std::string_view kind, lsp::json detail) override;

 private:
  CacheWork::WorkspaceAnswers& workspace_;
  Parts parts_;
};

}  // namespace orchestrator
