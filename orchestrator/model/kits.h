// The semantic kits of a workspace: the kits installed beside the payload,
// the one chosen for the analysis target, what is missing and how to install
// it, and the install itself (the package manager on a worker thread, its
// outcome coming back as an event).
//
// A part of the workspace that owns its state: the installed kits, the
// chosen kit and its target, the target a kit is missing for, the macOS SDK
// found for a kit that needs one, the install running and its last outcome,
// and the times of the next look for newly installed kits and SDK. It may
// call only its Peer below: the payload (its kit roots are read again here),
// the clock, the workers and the session channel for the install, and the
// journal. The analysis target is given to what chooses a kit; what the
// model's road is to do once another kit serves comes back to the caller,
// which tells the status too (it reads the kits' facts). Session thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/workers.h"
#include "engine/payload.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/status/report.h"
#include "orchestrator/workspace.h"
#include "spec/kit.h"

namespace orchestrator {

class Kits {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the kits may call: the workspace's basics, which the adaptor
  // below answers, and the operations of the parts beside them, which it
  // asks of each.
  class Peer {
   public:
    // The workspace: its root and key, its clock, the workers and channel
    // an install runs and reports on.
    virtual std::string const& workspace_root() const = 0;
    virtual std::string const& workspace_key() const = 0;
    virtual base::Clock const& clock() const = 0;
    virtual base::Workers& workers() = 0;
    virtual std::shared_ptr<EventChannel> const& session_channel() const = 0;
    // The payload, whose kit roots are read again here, and whether kits
    // may be used at all (they are on and the payload passed its check).
    virtual engine::PayloadPaths& payload_paths() = 0;
    virtual bool kits_allowed() const = 0;
    virtual void note_event(std::string_view kind, lsp::json detail) = 0;

   protected:
    ~Peer() = default;
  };

  // What the model's road is to do once the kits acted: read the build
  // inputs again at reload_at (another kit serves), and load the model again
  // (the SDK a kit needs appeared).
  struct Follow {
    std::optional<Time> reload_at;
    bool load = false;
  };

  explicit Kits(Peer& peer) : peer_(peer) {}

  // Reads the installed kits again; none while kits are off or the payload
  // failed its check.
  void read();
  // Chooses the kit for the analysis target asked for (empty: none), and
  // when the target has none, the stand-in and the kit to install.
  void select(std::string_view target);
  // The install command the status offers, and its message; empty command
  // when no kit is missing.
  std::string install_command() const;
  std::string missing_message() const;
  // Installs the kit for `target` (the missing one when empty); false when
  // nothing was started.
  bool install(std::string_view target);
  // The install's outcome came back; the kit is chosen again for target.
  Follow installed(lsp::json const& payload, std::string_view target);

  // The next look for newly installed kits or SDK, and the looks now due
  // (a kit taken meanwhile is chosen for target).
  std::optional<Time> deadline() const;
  Follow timers(Time now, std::string_view target);

  std::optional<spec::Kit> const& kit() const { return kit_; }
  std::string const& missing_target() const { return missing_target_; }
  std::string const& macos_sdk_path() const { return macos_sdk_path_; }
  bool installing() const { return installing_; }
  lsp::json const& install_outcome() const { return install_outcome_; }
  // The status's facts of the kit: the one missing and its install, the
  // macOS SDK it needs.
  void status_facts(StatusFacts& facts) const;

 private:
  // A kit installed meanwhile (another workspace's install, or by hand) is
  // taken, and the project read with it.
  std::optional<Time> look_again_(std::string_view target);
  std::optional<std::string> find_pelgo_() const;

  Peer& peer_;
  std::vector<spec::Kit> kits_;
  std::optional<spec::Kit> kit_;
  std::string target_;
  std::string missing_target_;
  std::string macos_sdk_path_;
  bool installing_ = false;
  lsp::json install_outcome_;
  std::optional<Time> lookup_deadline_;
  std::optional<Time> sdk_probe_deadline_;
};

class Journal;

// The kits' Peer in the workspace: the journal told, and the workspace's
// basics.
class KitsAdaptor final : public Kits::Peer {
 public:
  using Time = Kits::Time;

  KitsAdaptor(WorkspaceBasics const& basics, Journal& journal) : basics_(basics), journal_(journal) {}

  std::string const& workspace_root() const override { return basics_.root; }
  std::string const& workspace_key() const override { return basics_.key; }
  base::Clock const& clock() const override { return basics_.options.clock; }
  base::Workers& workers() override { return basics_.workers; }
  std::shared_ptr<EventChannel> const& session_channel() const override { return basics_.channel; }
  engine::PayloadPaths& payload_paths() override { return basics_.payload; }
  bool kits_allowed() const override { return !basics_.payload_failed && basics_.kits_enabled; }

  void note_event(std::string_view kind, lsp::json detail) override;

 private:
  WorkspaceBasics const& basics_;
  Journal& journal_;
};

}  // namespace orchestrator
