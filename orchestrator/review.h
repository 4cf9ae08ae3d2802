// Review runs: the server started again as a child with the review command,
// its findings shown as diagnostics with a one-line summary.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/workers.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/workspace.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

struct SessionOptions;

// Most bytes a review child may write; past it the run fails.
inline constexpr std::uint64_t REVIEW_OUTPUT_LIMIT = 64ull << 20;

// A revision name the editor may pass as the review's base: not empty, no
// leading "-" (it would read as an option), no white space or control
// characters.
bool is_revision_name(std::string_view text);

// The child's arguments after the server's own command: "review", "--format",
// "lsp", "--root" and the root, then the options that differ from the
// defaults. The base must already be checked.
std::vector<std::string> review_arguments(std::string_view root, std::string_view base, SessionOptions const& options);

// The summary line of a finished review's output object.
std::string review_summary(lsp::json const& result);

// The review runs of a workspace: one child at a time, its output read on a
// thread of the workspace's workers and handed back as an event, and the
// findings of the last review, shown beside the engines' diagnostics.
//
// A part of the workspace that owns its state: the running child, the
// output limit, and the last review's findings by URI. It may call only its
// Peer below. Session thread only, but for the reading thread, which holds
// the child and copies.
class ReviewRuns {
 public:
  // What the workspace answers itself: the diagnostics of a document made
  // again.
  class WorkspaceAnswers {
   public:
    virtual void publish_diagnostics(std::string const& uri, bool force) = 0;

   protected:
    ~WorkspaceAnswers() = default;
  };

  // What a review may call: the workspace's answers; its root and key, its
  // clock, its settings (the server's own command), the workers and channel
  // a run reads and reports on, and messages to the editor, which the
  // adaptor below answers from the workspace's basics; and the editor's
  // spelling of a file's URI, which the engines' host keeps.
  class Peer : public JobsPeer, public WorkspaceAnswers {
   public:
    virtual ClientSink& client() = 0;
    virtual std::string editor_uri(std::string_view uri) const = 0;

   protected:
    ~Peer() = default;
  };

  explicit ReviewRuns(Peer& peer) : peer_(peer) {}

  // Starts a review against the base the arguments name; false when one
  // runs already or none could start.
  bool start(lsp::json const& arguments);
  // The child's output came back.
  void finished(lsp::json const& payload);
  // The findings are forgotten and the editor's diagnostics made again.
  void clear();
  // The workspace shuts down: the child is ended.
  void stop();
  bool running() const { return process_ != nullptr; }
  // The last review's findings by URI.
  std::map<std::string, lsp::json, std::less<>> const& findings() const { return findings_; }
  // REVIEW_OUTPUT_LIMIT unless a test sets a smaller one.
  void set_output_limit(std::uint64_t bytes) { output_limit_ = bytes; }

 private:
  Peer& peer_;
  std::shared_ptr<os::process::process> process_;
  std::optional<std::uint64_t> output_limit_;
  std::map<std::string, lsp::json, std::less<>> findings_;
};

class EngineHost;

// The reviews' Peer in the workspace: the editor's spelling asked of the
// engines' host, and what the workspace answers itself.
class ReviewRunsAdaptor final : public JobsAdaptor<ReviewRuns::Peer> {
 public:
  ReviewRunsAdaptor(WorkspaceBasics const& basics, ReviewRuns::WorkspaceAnswers& workspace, EngineHost const& host)
      : JobsAdaptor(basics), workspace_(workspace), host_(host) {}

  ClientSink& client() override { return basics_.client; }
  void publish_diagnostics(std::string const& uri, bool force) override { workspace_.publish_diagnostics(uri, force); }

  std::string editor_uri(std::string_view uri) const override;

 private:
  ReviewRuns::WorkspaceAnswers& workspace_;
  EngineHost const& host_;
};

}  // namespace orchestrator
