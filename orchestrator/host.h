// The workspace as the host of its engines (engine::Host): the event sink
// whose events come back through the session loop, client traffic, the
// engines' diagnostics, the open documents as the engines see them, URIs
// mapped between the editor's spelling and the canonical files the engines
// know (documents/uris.h), the module imports of a file, and the events,
// incidents and cache sweeps the engines report.
//
// A part of the workspace that owns no state of its own: every call is
// answered from, or handed to, the workspace. It reads the stores it is
// given (the cache folder, the open documents as the engines see them, where
// they lie, their spellings, the module index) and may call only its Peer
// below (the workspace's identity, clock and session channel, and the
// workspace's own handling of what the engines report). Session thread only, but for the event sink,
// which runs on any thread and holds copies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/native/index.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/cache/cachefolder.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/documents/openpaths.h"
#include "orchestrator/documents/uris.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"

namespace orchestrator {

class EngineHost final : public engine::Host {
 public:
  // What the workspace answers itself: what the engines report, handled
  // by the workspace.
  class WorkspaceAnswers {
   public:
    virtual void core_settled(std::string_view engine, lsp::json const& capabilities) = 0;
    virtual void engine_tokens_moved() = 0;

   protected:
    ~WorkspaceAnswers() = default;
  };

  // What the host may call: the workspace's answers, and the operations of
  // the parts beside it, which the adaptor below asks of each.
  class Peer : public WorkspaceAnswers {
   public:
    // The workspace: its root, its key, its clock, the channel its engines'
    // events come back through, the editor (its initialize params, messages
    // to it).
    virtual std::string const& workspace_root() const = 0;
    virtual std::string const& workspace_key() const = 0;
    virtual base::Clock const& clock() const = 0;
    virtual std::shared_ptr<EventChannel> const& session_channel() const = 0;
    virtual lsp::json const& initialize_params() const = 0;
    virtual ClientSink& client() = 0;
    // What an engine said of a document's diagnostics, and that all it said
    // is void (it stopped).
    virtual void publish_engine_diagnostics(std::string_view engine, std::string const& uri, lsp::json diagnostics,
                                            std::optional<std::int64_t> version) = 0;
    virtual void forget_engine_diagnostics(std::string_view engine) = 0;
    // An incident an engine reports, recorded with the workspace's picture.
    virtual void record_incident(std::string_view kind, lsp::json detail, std::vector<engine::IncidentFile> files,
                                 std::optional<std::int64_t> process_id) = 0;
    // An engine's status changed; a replan is owed shortly; the journal; a
    // cache sweep of what is older than `file_time`.
    virtual void engine_status_moved() = 0;
    virtual void replan_soon() = 0;
    virtual void note_event(std::string_view kind, lsp::json detail) = 0;
    virtual void sweep_cache_for(std::int64_t file_time) = 0;

   protected:
    ~Peer() = default;
  };

  EngineHost(Peer& peer, WorkspaceStores const& stores) : peer_(peer), stores_(stores) {}

  // What the engines are shown of an open document.
  static engine::DocumentView view_of(Document const& document);

  std::string const& root_directory() const override;
  std::string const& cache_directory() const override;
  std::string const& shared_directory() const override;
  lsp::json const& client_initialize_params() const override;
  engine::EventSink event_sink(std::string_view engine) override;
  void send_to_client(lsp::json const& message) override;
  std::string client_request_id(std::string_view engine, std::int32_t generation, lsp::json const& id) const override;
  void publish_engine_diagnostics(std::string_view engine, std::string const& uri, lsp::json diagnostics,
                                  std::optional<std::int64_t> version) override;
  void forget_engine_diagnostics(std::string_view engine) override;
  void engine_settled(std::string_view engine, lsp::json const& capabilities) override;
  void status_changed() override;
  void request_replan() override;
  void semantic_tokens_changed() override;
  std::vector<engine::DocumentView> documents() const override;
  std::optional<engine::DocumentView> document(std::string_view uri) const override;
  std::vector<engine::DocumentView> documents_at(std::string_view key) const override;
  bool has_document(std::string_view uri) const override;
  std::string engine_uri(std::string_view uri) const override;
  std::string client_uri(std::string_view uri) const override;
  bool client_view(lsp::json& value) const override;
  std::string path_of_uri(std::string_view uri) const override;
  std::vector<std::string> imports_of(std::string_view path) const override;
  void record_event(std::string_view kind, lsp::json detail) override;
  void cache_sweep_due(std::int64_t file_time) override;
  void record_incident(std::string_view kind, lsp::json detail, std::vector<engine::IncidentFile> files,
                       std::optional<std::int64_t> process_id) override;

 private:
  Peer& peer_;
  WorkspaceStores const& stores_;
};

class CacheWork;
class Diagnostics;
class IncidentWriter;
class Journal;
class Planning;
class WorkspaceStatus;

// The host's Peer in the workspace: each operation asked of the part that
// owns it (the status, the plan, the journal, the cache work, the
// diagnostics, the incidents), and what the workspace answers itself.
class EngineHostAdaptor final : public EngineHost::Peer {
 public:
  struct Parts {
    WorkspaceStatus& status;
    Planning& planning;
    Journal& journal;
    CacheWork& cache_work;
    Diagnostics& diagnostics;
    IncidentWriter& incidents;
  };

  EngineHostAdaptor(WorkspaceBasics const& basics, EngineHost::WorkspaceAnswers& workspace, Parts parts)
      : basics_(basics), workspace_(workspace), parts_(parts) {}

  std::string const& workspace_root() const override { return basics_.root; }
  std::string const& workspace_key() const override { return basics_.key; }
  base::Clock const& clock() const override { return basics_.options.clock; }
  std::shared_ptr<EventChannel> const& session_channel() const override { return basics_.channel; }
  lsp::json const& initialize_params() const override { return basics_.initialize_params; }
  ClientSink& client() override { return basics_.client; }
  void core_settled(std::string_view engine, lsp::json const& capabilities) override {
    workspace_.core_settled(engine, capabilities);
  }
  void engine_tokens_moved() override { workspace_.engine_tokens_moved(); }

  void publish_engine_diagnostics(std::string_view engine, std::string const& uri, lsp::json diagnostics,
                                  std::optional<std::int64_t> version) override;
  void forget_engine_diagnostics(std::string_view engine) override;
  void record_incident(std::string_view kind, lsp::json detail, std::vector<engine::IncidentFile> files,
                       std::optional<std::int64_t> process_id) override;
  void engine_status_moved() override;
  void replan_soon() override;
  void note_event(std::string_view kind, lsp::json detail) override;
  void sweep_cache_for(std::int64_t file_time) override;

 private:
  WorkspaceBasics const& basics_;
  EngineHost::WorkspaceAnswers& workspace_;
  Parts parts_;
};

}  // namespace orchestrator
