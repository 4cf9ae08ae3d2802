// The core engine's answers a workspace still awaits after their job was
// answered without them: the background checks of kept answers (a reply given
// from the answer cache, or a request the editor cancelled, whose engine
// answer is kept and compared when it comes, at most two at a time), and the
// late completions (an answer that comes after its job was answered from the
// document's words serves the next keystroke, and a keystroke asked while it
// is on its way waits for it instead of asking again).
//
// A part of the workspace that owns its state: the checks under their job's
// id and the question each checks, the late completions and the jobs waiting
// on them, and the counts of late answers that came and served. It is given
// the routed jobs and the word answers it keeps late completions in, and may
// call only its Peer below: the jobs' replies, the engines (detached from
// and cancelled for what is no longer awaited), the answer cache, the
// compiler's pace for completions, the receiver types learnt, the open
// documents, the client's capabilities, the clock and the editor. Session
// thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "engine/engine.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/routing/answer.h"
#include "orchestrator/routing/answering.h"
#include "orchestrator/routing/completion.h"
#include "orchestrator/routing/requestjobs.h"
#include "orchestrator/routing/wordanswers.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"

namespace orchestrator {

class AwaitedAnswers {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // A completion answered without the core engine, whose answer is awaited.
  struct Late {
    std::string uri;
    std::string path;
    completion::WordKey key;
    lsp::json request;
    Time started;
    Time expires;
    std::vector<std::uint64_t> waiting;
  };

  // What the workspace answers itself.
  class WorkspaceAnswers {
   public:
    // The replies of the routed jobs and their budgets.
    virtual void finish_job(std::uint64_t id, lsp::json result, std::optional<answer::Provenance> provenance) = 0;
    virtual void finish_job_cancelled(std::uint64_t id) = 0;
    virtual std::optional<std::chrono::milliseconds> request_budget(RequestJob const& job) const = 0;
    // Whether the core engine is out of service.
    virtual bool core_out_of_service() const = 0;
    // The answer cache: whether there is one and it is on, a background
    // check's outcome counted ("detached", "dropped"), and the core engine's
    // answer to a check kept, its time counted and the check counted
    // "answered"; the core engine's pace for completions.
    virtual bool answers_enabled() const = 0;
    virtual void count_background(std::string const& outcome) = 0;
    virtual void keep_core_answer(answering::Asked const& asked, lsp::json const& answer,
                                  std::optional<answering::Served> const& served, std::int64_t took) = 0;
    virtual void note_core_completion(std::string const& path, Time started) = 0;

   protected:
    ~WorkspaceAnswers() = default;
  };

  // What the awaited answers may call: the workspace's answers; the clock,
  // the editor (messages, its initialize params) and the engines, the core
  // engine among them (null when none runs), which the adaptor below
  // answers from the workspace's basics; and the receiver type of a
  // completion the core engine answered, which the prefetcher learns.
  class Peer : public WorkspaceAnswers {
   public:
    virtual base::Clock const& clock() const = 0;
    virtual ClientSink& client() = 0;
    virtual lsp::json const& initialize_params() const = 0;
    virtual std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const = 0;
    virtual engine::Engine* core() const = 0;
    virtual void learn_receiver_type(answering::Asked const& asked) = 0;

   protected:
    ~Peer() = default;
  };

  // The routed jobs are where the awaiting jobs stand; the word answers
  // keep a late completion for the word typed.
  AwaitedAnswers(Peer& peer, WorkspaceStores const& stores, RequestJobs& routed, WordAnswers& words)
      : peer_(peer), stores_(stores), routed_(routed), words_(words) {}

  // The job `id` was answered (`served`, or nothing when cancelled) and the
  // core engine's answer to `request` is to be kept; the oldest check is
  // dropped when two run already.
  void keep(std::uint64_t id, answering::Asked const& asked, std::optional<answering::Served> served,
            lsp::json const& request);
  // A cancel of a request the core engine alone is asked: its job ends as
  // cancelled and the engine's answer is kept. False when that is not so.
  bool cancel_into_background(lsp::json const& client_id);
  // The same question is being checked.
  bool checking(std::string const& k1) const { return check_of_.contains(k1); }
  std::size_t checks() const { return checks_.size(); }

  // The completion of job `id` is awaited late.
  void await_late(std::uint64_t id, Late late) { late_[id] = std::move(late); }
  // Serves the job `id` from a late answer, or has it wait for one on its
  // way; false when neither.
  bool serve_late(std::uint64_t id, std::string const& uri, base::Position position);
  std::size_t lates() const { return late_.size(); }
  std::uint64_t late_arrived() const { return late_arrived_; }
  std::uint64_t late_served() const { return late_served_; }

  // An engine's answer under an id that has no job any more.
  void answered(std::uint64_t id, engine::Answer const& answer);
  // Checks and late completions past their time are dropped.
  std::optional<Time> deadline() const;
  void timers(Time now);

 private:
  struct Check {
    answering::Asked asked;
    std::optional<answering::Served> served;
    lsp::json request;
    Time started;
    Time kept_at;
    Time expires;
    // The open document's version when the check began (0: not open), and
    // whether the engine's answer is announced when it comes.
    std::int64_t version = 0;
    bool announce = false;
  };

  // Ends a check: out of checks_, and out of check_of_ when that still
  // names it. None when there is no check under the id.
  std::optional<Check> take_(std::uint64_t id);
  void check_answered_(std::uint64_t id, engine::Answer const& answer);
  void late_answered_(std::uint64_t id, engine::Answer const& answer);
  bool completion_ready_supported_() const;

  Peer& peer_;
  WorkspaceStores const& stores_;
  RequestJobs& routed_;
  WordAnswers& words_;
  std::map<std::uint64_t, Check> checks_;
  std::unordered_map<std::string, std::uint64_t> check_of_;
  std::map<std::uint64_t, Late> late_;
  std::uint64_t late_arrived_ = 0;
  std::uint64_t late_served_ = 0;
};

class Prefetcher;

// The awaited answers' Peer in the workspace: the workspace's basics, the
// receiver types the prefetcher learns, and what the workspace answers
// itself.
class AwaitedAnswersAdaptor final : public AwaitedAnswers::Peer {
 public:
  using Time = AwaitedAnswers::Time;

  AwaitedAnswersAdaptor(WorkspaceBasics const& basics, AwaitedAnswers::WorkspaceAnswers& workspace,
                        Prefetcher& prefetcher)
      : basics_(basics), workspace_(workspace), prefetcher_(prefetcher) {}

  base::Clock const& clock() const override { return basics_.options.clock; }
  ClientSink& client() override { return basics_.client; }
  lsp::json const& initialize_params() const override { return basics_.initialize_params; }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return basics_.engines; }
  engine::Engine* core() const override { return basics_.core; }
  void finish_job(std::uint64_t id, lsp::json result, std::optional<answer::Provenance> provenance) override {
    workspace_.finish_job(id, std::move(result), std::move(provenance));
  }
  void finish_job_cancelled(std::uint64_t id) override { workspace_.finish_job_cancelled(id); }
  std::optional<std::chrono::milliseconds> request_budget(RequestJob const& job) const override {
    return workspace_.request_budget(job);
  }
  bool core_out_of_service() const override { return workspace_.core_out_of_service(); }
  bool answers_enabled() const override { return workspace_.answers_enabled(); }
  void count_background(std::string const& outcome) override { workspace_.count_background(outcome); }
  void keep_core_answer(answering::Asked const& asked, lsp::json const& answer,
                        std::optional<answering::Served> const& served, std::int64_t took) override {
    workspace_.keep_core_answer(asked, answer, served, took);
  }
  void note_core_completion(std::string const& path, Time started) override {
    workspace_.note_core_completion(path, started);
  }
  void learn_receiver_type(answering::Asked const& asked) override;

 private:
  WorkspaceBasics const& basics_;
  AwaitedAnswers::WorkspaceAnswers& workspace_;
  Prefetcher& prefetcher_;
};

}  // namespace orchestrator
