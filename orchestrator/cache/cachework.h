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
// sweep it. It may call, through the workspace: the options and the clock,
// the workers and the session channel for its tasks, the cache folder and
// its lease, the engines (their generations, their caches cleared, clangd
// restarted after a reset), the model road and the plan (shown in the view,
// a load and a replan after a reset), the kept tokens and answers (cleared
// by a reset), the editor's initialize parameters (named in the prompts),
// the journal and the status. Session thread only, but for the
// task's own thread, which reads only the copies it is given and the record
// under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/disklayout.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/cache/cache.h"
#include "orchestrator/cache/cachetasks.h"
#include "orchestrator/workspace.h"

namespace orchestrator {

class CacheWork {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit CacheWork(Workspace::Impl& ws) : ws_(ws) {}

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
  // A task's, a sweep's or a reset's result came back.
  void swept(lsp::json const& result);

  // The status's part of the cache; null before the first report.
  lsp::json fragment() const;
  // The answer of the editor's cache view; null while the first report is
  // being made.
  lsp::json report();
  lsp::json prompt_facts() const;

  // The sweep the user asked for, prepared to run off the session thread,
  // and its answer when it did not run.
  SweepStart prepare_sweep(lsp::json const& parameters);
  void sweep_not_run();
  // Sets aside what a reset clears, and forgets and reloads what came from it.
  ResetStart reset();

  // Tests hold the task's thread and read its record.
  CacheTasks& tasks() { return *tasks_; }

 private:
  // The earlier of `older_than` and the start of every running engine
  // generation: a sweep never takes a copy a running engine made.
  std::int64_t engine_cutoff_(std::int64_t older_than) const;

  Workspace::Impl& ws_;
  std::shared_ptr<CacheTasks> tasks_ = std::make_shared<CacheTasks>();
  engine::DiskLayoutPointer disk_ = engine::nothing_on_disk();
};

}  // namespace orchestrator
