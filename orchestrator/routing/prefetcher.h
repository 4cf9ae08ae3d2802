// Questions the workspace asks the core engine on its own: the type of a
// member completion's receiver, so that the answer cache serves every
// receiver of that type, and completions asked ahead of the user while the
// engine is idle, so that the answer is kept before the user gets there.
//
// A part of the workspace that owns its state: the pace of asking ahead
// (PrefetchPace, routing/prefetchpace.h: how thin prefetching stays), the
// count of its own requests (which names each one) and of the receiver
// questions open (at most two). It reads the open documents and where their
// files are spelled (the stores), works on the answer cache it is given,
// and may call only its Peer below. The parts that ask it to learn a
// receiver's type (the awaited answers) are never called back: whether a
// background check or a request is open is its caller's to say. Session
// thread only; an engine's answer comes back through the workspace's
// later().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "engine/engine.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/routing/answering.h"
#include "orchestrator/routing/prefetchpace.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"

namespace orchestrator {

class Prefetcher {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the workspace answers itself: a reply that runs once the
  // workspace's outermost operation has returned, whether the core engine
  // is out of service, and the answer cache's fingerprint of a file's text.
  class WorkspaceAnswers {
   public:
    virtual engine::Reply later(engine::Reply reply) = 0;
    virtual bool core_out_of_service() const = 0;
    virtual std::string answer_fingerprint(std::string const& path, std::string const& text) const = 0;

   protected:
    ~WorkspaceAnswers() = default;
  };

  // What the prefetcher may call: the workspace's answers; its root (for
  // the log), its clock, the core engine (null when none runs) and whether
  // the workspace is going, which the adaptor below answers from the
  // workspace's basics; and whether the status shows it ready.
  class Peer : public WorkspaceAnswers {
   public:
    virtual std::string const& workspace_root() const = 0;
    virtual base::Clock const& clock() const = 0;
    virtual engine::Engine* core() const = 0;
    virtual bool closing() const = 0;
    virtual bool shown_ready() const = 0;

   protected:
    ~Peer() = default;
  };

  // The answer cache is the workspace's; none until the workspace starts.
  Prefetcher(Peer& peer, WorkspaceStores const& stores, std::optional<answering::Layer>& answers)
      : peer_(peer), stores_(stores), answers_(answers) {}

  // A member completion was asked: the core engine is asked the type of its
  // named receiver, unless the cache knows it or two such questions are
  // open.
  void learn_receiver_type(answering::Asked const& asked);

  // The timer turn: a completion is asked ahead when the pace says it is
  // due. `busy`: a request or a background check of a kept answer is open,
  // so the engine is not idle.
  void timers(Time now, bool busy);
  // A completion asked ahead now, where the user last asked, if the pace,
  // the engine and the cache allow it.
  void due(Time now, bool busy);
  std::optional<Time> deadline() const { return pace_.wake(); }

  // Where and when the user last asked.
  PrefetchPace& pace() { return pace_; }
  PrefetchPace const& pace() const { return pace_; }
  std::uint64_t receiver_requests() const { return receiver_requests_; }

 private:
  // Asks the core engine `method` about the document at `path` with `text`;
  // `answered` gets the result, or nothing when the engine gave none.
  void ask_(std::string const& method, lsp::json params, std::string const& path, std::string const& text,
            std::function<void(std::optional<lsp::json>)> answered);
  void receiver_type_answered_(answering::Asked const& asked, std::optional<lsp::json> const& result);

  Peer& peer_;
  WorkspaceStores const& stores_;
  std::optional<answering::Layer>& answers_;
  PrefetchPace pace_;
  std::uint64_t requests_ = 0;
  std::uint64_t receiver_requests_ = 0;
};

class WorkspaceStatus;

// The prefetcher's Peer in the workspace: the workspace's basics, whether
// the status shows it ready, and what the workspace answers itself.
class PrefetcherAdaptor final : public Prefetcher::Peer {
 public:
  PrefetcherAdaptor(WorkspaceBasics const& basics, Prefetcher::WorkspaceAnswers& workspace, WorkspaceStatus& status)
      : basics_(basics), workspace_(workspace), status_(status) {}

  std::string const& workspace_root() const override { return basics_.root; }
  base::Clock const& clock() const override { return basics_.options.clock; }
  engine::Engine* core() const override { return basics_.core; }
  bool closing() const override { return basics_.closing; }
  engine::Reply later(engine::Reply reply) override { return workspace_.later(std::move(reply)); }
  bool core_out_of_service() const override { return workspace_.core_out_of_service(); }
  std::string answer_fingerprint(std::string const& path, std::string const& text) const override {
    return workspace_.answer_fingerprint(path, text);
  }
  bool shown_ready() const override;

 private:
  WorkspaceBasics const& basics_;
  Prefetcher::WorkspaceAnswers& workspace_;
  WorkspaceStatus& status_;
};

}  // namespace orchestrator
