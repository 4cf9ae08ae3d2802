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
// kept tokens themselves are highlights::Store's. It may call, through the
// workspace: the jobs and their replies, the engines, the open documents,
// the kept tokens, the module index, the plan's arguments, the legend the
// editor was told of, the cache folder, the clock and the sink. Session
// thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/engine.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/documents/highlights.h"
#include "orchestrator/documents/tokens.h"
#include "orchestrator/workspace.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

class TokenRequests {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit TokenRequests(Workspace::Impl& ws) : ws_(ws) {}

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

  Workspace::Impl& ws_;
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

}  // namespace orchestrator
