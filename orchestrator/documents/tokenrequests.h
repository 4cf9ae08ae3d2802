// The semantic-token requests of a workspace: each request's reply composed
// from the document's kept tokens, the core engine and the other engines;
// the core engine asked in the background and its answer recorded; the kept
// tokens read from and written to the workspace's token files under a key of
// the file's arguments and imports; and the editor asked to refresh.
//
// A part of the workspace that owns its state: the token requests in flight,
// the counts of requests and token-file writes, the documents whose tokens
// from disk are checked again, the compile arguments read from the root's
// database before there is a plan, and the next refresh of the editor. The
// kept tokens themselves are highlights::Store's, which it is given with the
// routed jobs. It may call only its Peer below, which gives operations,
// never a sibling part: the jobs' replies, the engines, the open documents,
// the module index, the plan's arguments, the status's gate, the legend the
// editor was told of, the cache folder, the clock and the editor. Session thread
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/native/index.h"
#include "engine/payload.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/cache/cachefolder.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/documents/highlights.h"
#include "orchestrator/documents/tokens.h"
#include "orchestrator/documents/uris.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/routing/answer.h"
#include "orchestrator/routing/requestjobs.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

class TokenRequests {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the token requests may call; the workspace implements it.
  // What the workspace answers itself.
  class WorkspaceAnswers {
   public:
    // The editor: whether it takes a refresh of tokens, the legend it was
    // told of and how many of its names it knows.
    virtual bool editor_refreshes_tokens() const = 0;
    virtual tokens::Legend const& token_legend() const = 0;
    virtual std::size_t told_token_types() const = 0;
    virtual std::size_t told_token_modifiers() const = 0;
    // The replies of the routed jobs; a reply handed to an engine goes
    // through later().
    virtual void finish_job(std::uint64_t id, lsp::json result, std::optional<answer::Provenance> provenance) = 0;
    virtual void finish_job_text(std::uint64_t id, std::shared_ptr<std::string const> result,
                                 std::string_view tail) = 0;
    virtual void finish_job_with_error(std::uint64_t id, lsp::json error) = 0;
    virtual void finish_job_cancelled(std::uint64_t id) = 0;
    virtual engine::Reply later(engine::Reply reply) = 0;

   protected:
    ~WorkspaceAnswers() = default;
  };

  // What the token requests may call: the workspace's answers, and the plan
  // and the status, which the adaptor below asks.
  class Peer : public WorkspaceAnswers {
   public:
    // The workspace: its root and key, its clock, whether paths fold case,
    // messages to the editor, whether the workspace closes (a reply then
    // finds nothing to do), the engines (the core engine first among them
    // or null). The adaptor below answers these from the workspace's basics.
    virtual std::string const& workspace_root() const = 0;
    virtual std::string const& workspace_key() const = 0;
    virtual base::Clock const& clock() const = 0;
    virtual bool fold() const = 0;
    virtual ClientSink& client() = 0;
    virtual bool closing_down() const = 0;
    // The payload its engines run.
    virtual engine::PayloadPaths const& engine_payload() const = 0;
    virtual std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const = 0;
    virtual engine::Engine* core() const = 0;
    // Each planned file's arguments by path key (null before the first
    // plan) and whether the status's gate is open.
    virtual std::unordered_map<std::string, std::string> const* planned_arguments() const = 0;
    virtual bool status_allowed() const = 0;

   protected:
    ~Peer() = default;
  };

  // The kept tokens are what the requests are answered from and keep; the
  // routed jobs are where a token request's job stands.
  TokenRequests(Peer& peer, WorkspaceStores const& stores, highlights::Store& kept, RequestJobs& routed)
      : peer_(peer), stores_(stores), kept_(kept), routed_(routed) {}

  // A full, delta or range request of the job `id` for `uri`.
  void route(std::uint64_t id, std::string const& uri);
  // An engine's answer to the job `id`.
  void engine_answered(std::uint64_t id, std::string const& engine, engine::Answer answer);
  // The core engine is asked for the tokens of `uri` in the background.
  void ask_core(std::string const& uri);
  void record_core(std::string const& uri, std::int64_t version, std::vector<tokens::Token> tokens);
  // A core-engine token answer in the legend the editor was told of.
  std::vector<tokens::Token> core_token_list(lsp::json payload) const;

  // The token files: the key of a document's text, where they are, and a
  // document's kept tokens read and written.
  std::optional<std::string> cache_key(Document const& document) const;
  std::string folder() const;
  void read_kept(Document const& document, highlights::Kept& kept);
  void write_kept(Document const& document, highlights::Kept& kept);
  // After a plan: the open documents whose kept tokens had no key yet try
  // their token files, and the editor is asked to refresh what they gave.
  void read_kept_after_plan();
  // The compile arguments the core engine reads for `path`.
  std::optional<std::string> compile_arguments_of(std::string const& path) const;

  // didChange: the kept tokens follow the edit; didClose forgets the
  // document's check; didSave writes settled ones.
  void changed(std::string const& uri, std::string_view old_text, std::int64_t from, lsp::json const& changes);
  void closed(std::string const& uri) { rechecks_.erase(uri); }
  void saved(std::string const& uri);

  // The editor is asked to refresh by `at` at the latest, and is asked now
  // when that is due.
  void refresh_by(Time at);
  void refresh_if_due(Time now);
  std::optional<Time> const& refresh_at() const { return refresh_at_; }
  // The checks of tokens read from disk.
  void timers(Time now);
  std::optional<Time> deadline() const;

 private:
  // Tests count the checks through the probe.
  friend class WorkspaceProbe;

  struct TokensRequest {
    enum class Kind { full, delta, range };
    Kind kind = Kind::full;
    std::string uri;
    std::string previous_result_id;
    std::optional<base::Range> range;
    bool served = false;
    bool engine_answered = false;
    std::vector<tokens::Token> collected;
    std::optional<std::vector<tokens::Token>> core_tokens;
  };

  void core_answered_(std::uint64_t id, std::string const& uri, std::int64_t version, engine::Answer& answer);
  void finish_(std::uint64_t id);

  Time now_() const { return peer_.clock().now(); }

  Peer& peer_;
  WorkspaceStores const& stores_;
  highlights::Store& kept_;
  RequestJobs& routed_;
  std::map<std::uint64_t, TokensRequest> jobs_;
  std::uint64_t requests_ = 0;
  std::uint64_t writes_ = 0;
  std::map<std::string, Time> rechecks_;
  // The compile arguments of each file by path key, and the stamp of the
  // compilation database they were read from.
  mutable std::map<std::string, std::string, std::less<>> compile_arguments_;
  mutable bool compile_arguments_read_ = false;
  mutable std::optional<os::fs::stamp> compile_arguments_stamp_;
  std::optional<Time> refresh_at_;
  std::uint64_t refreshes_ = 0;
};

class Planning;
class WorkspaceStatus;

// The token requests' Peer in the workspace: the plan's arguments and the
// status's gate asked of each, and what the workspace answers itself.
class TokenRequestsAdaptor final : public TokenRequests::Peer {
 public:
  TokenRequestsAdaptor(WorkspaceBasics const& basics, TokenRequests::WorkspaceAnswers& workspace,
                       Planning const& planning, WorkspaceStatus const& status)
      : basics_(basics), workspace_(workspace), planning_(planning), status_(status) {}

  std::string const& workspace_root() const override { return basics_.root; }
  std::string const& workspace_key() const override { return basics_.key; }
  base::Clock const& clock() const override { return basics_.options.clock; }
  bool fold() const override { return basics_.fold; }
  engine::PayloadPaths const& engine_payload() const override { return basics_.payload; }
  ClientSink& client() override { return basics_.client; }
  bool editor_refreshes_tokens() const override { return workspace_.editor_refreshes_tokens(); }
  tokens::Legend const& token_legend() const override { return workspace_.token_legend(); }
  std::size_t told_token_types() const override { return workspace_.told_token_types(); }
  std::size_t told_token_modifiers() const override { return workspace_.told_token_modifiers(); }
  void finish_job(std::uint64_t id, lsp::json result, std::optional<answer::Provenance> provenance) override {
    workspace_.finish_job(id, std::move(result), std::move(provenance));
  }
  void finish_job_text(std::uint64_t id, std::shared_ptr<std::string const> result, std::string_view tail) override {
    workspace_.finish_job_text(id, std::move(result), tail);
  }
  void finish_job_with_error(std::uint64_t id, lsp::json error) override {
    workspace_.finish_job_with_error(id, std::move(error));
  }
  void finish_job_cancelled(std::uint64_t id) override { workspace_.finish_job_cancelled(id); }
  engine::Reply later(engine::Reply reply) override { return workspace_.later(std::move(reply)); }
  bool closing_down() const override { return basics_.closing; }
  std::vector<std::unique_ptr<engine::Engine>> const& all_engines() const override { return basics_.engines; }
  engine::Engine* core() const override { return basics_.core; }

  std::unordered_map<std::string, std::string> const* planned_arguments() const override;
  bool status_allowed() const override;

 private:
  WorkspaceBasics const& basics_;
  TokenRequests::WorkspaceAnswers& workspace_;
  Planning const& planning_;
  WorkspaceStatus const& status_;
};

}  // namespace orchestrator
