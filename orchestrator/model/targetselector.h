// The analysis target of a zuvo project: chosen on a worker by the project
// library (the answer comes back through the session channel as a
// selected_target event), kept with the signature of its inputs (the
// setting, and for "auto" the root's compile database as it was read),
// tried again a second later while it fails for a reason that may pass (at
// most five times), and chosen again when its inputs change (looked at
// every thirty seconds for "auto").
//
// A part of the model road that owns its state: the selection in use,
// whether one is pending or running and its generation, the retries and
// their deadline, the input signature it was made for, and the watch of
// that input. It may call only its Peer below. What follows from a selection
// (a load, the kits chosen again) the road decides from what the calls
// return. Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/workers.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/workspace.h"
#include "project/model.h"
#include "project/target.h"

namespace orchestrator {

// A selection with an empty mode: none was made.
inline project::TargetSelection no_target_selection() {
  project::TargetSelection none;
  none.mode.clear();
  none.source.clear();
  return none;
}

class TargetSelector {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the selector may call: the workspace's root and key, its clock,
  // its settings (the setting of the target), and the workers and channel
  // a selection runs and reports on.
  class Peer : public JobsPeer {
   protected:
    ~Peer() = default;
  };

  explicit TargetSelector(Peer& peer) : peer_(peer) {}

  // Brings the selection up to date with its inputs. `wanted` is false when
  // the project needs none (not a zuvo project, or not trusted): the
  // selection is dropped and a running one forgotten. True when the
  // selection is up to date; false while one runs, whose answer comes to
  // selected().
  bool refresh(bool wanted);
  // Its inputs are forgotten, so that the next refresh chooses again.
  void forget_inputs();

  enum class Answer {
    stale,         // for a selection since replaced: nothing changed
    inputs_moved,  // its inputs changed while it ran: the caller refreshes
    retrying,      // failed for a reason that may pass: tried at retry_at()
    settled_same,  // in use, and the target is the one before
    settled_new,   // in use, and the target is another
  };
  // A selection came back for `generation`, with the signature of the
  // inputs it read as the payload's "input".
  Answer selected(std::int32_t generation, lsp::json const& payload, project::TargetSelection const& selection);

  // Whether the retry is due at `now`; it is then over.
  bool retry_due(Time now);
  // Whether the input watch is due at `now` and found the inputs moved; it
  // looks again thirty seconds later.
  bool inputs_moved(Time now);
  std::optional<Time> deadline() const;

  project::TargetSelection const& selection() const { return selection_; }
  std::string key() const { return project::target_selection_key(selection_); }
  bool running() const { return running_; }
  std::int32_t generation() const { return generation_; }
  std::optional<Time> const& retry_at() const { return retry_at_; }
  std::optional<Time> const& input_watch_at() const { return input_watch_at_; }
  // Whether `model` was described for the selection in use.
  bool reflected_by(project::ProjectModel const* model) const;
  // The selection as the status and the report show it; null with none.
  lsp::json describe(project::ProjectModel const* model) const;

 private:
  std::string input_signature_() const;

  Peer& peer_;
  project::TargetSelection selection_ = no_target_selection();
  bool pending_ = false;
  std::int32_t retries_ = 0;
  std::optional<Time> retry_at_;
  std::string input_;
  std::int32_t generation_ = 0;
  bool running_ = false;
  std::optional<Time> input_watch_at_;
};

// The selector's Peer in the workspace: all of it is the workspace's basics.
class TargetSelectorAdaptor final : public JobsAdaptor<TargetSelector::Peer> {
 public:
  explicit TargetSelectorAdaptor(WorkspaceBasics const& basics) : JobsAdaptor(basics) {}
};

}  // namespace orchestrator
