// A workspace's incidents: an engine in trouble reports one, the picture of
// the workspace at that moment (the model, the plan's figures, the last
// sixty events of the journal) is taken on the session thread, and a job of
// the workspace's workers masks it and writes it (incidents/incidents.h),
// whole or not at all.
//
// A part of the workspace that owns the sampling turn its writers share. It
// reads the cache folder (the stores), adds to the journal it is given, and
// may call only its Peer below. Session thread only, but for the writing
// job, which holds copies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "lsp/jsonrpc.h"
#include "normalize/plan.h"
#include "orchestrator/jobsadaptor.h"
#include "orchestrator/workspacestores.h"
#include "project/model.h"

namespace orchestrator {

class Journal;

class IncidentWriter {
 public:
  // What the writer may call: the workspace's root, its clock, the workers
  // an incident is written on (JobsPeer), and the model in use with its
  // origin and why it is stale, and the plan in use (null before there is
  // one), whose picture goes in the record.
  class Peer : public JobsPeer {
   public:
    virtual project::ProjectModel const* model() const = 0;
    virtual std::string const& model_origin() const = 0;
    virtual std::string const& stale_reason() const = 0;
    virtual normalize::EnginePlan const* engine_plan() const = 0;

   protected:
    ~Peer() = default;
  };

  IncidentWriter(Peer& peer, WorkspaceStores const& stores, Journal& journal)
      : peer_(peer), stores_(stores), journal_(journal) {}

  // The record of an incident of `kind` as it is now, before it is masked.
  lsp::json document(std::string_view kind, lsp::json detail) const;
  // An incident of `kind` is noted in the journal and written, with the
  // engine's `files` and the process whose threads are sampled.
  void record_incident(std::string_view kind, lsp::json detail, std::vector<engine::IncidentFile> files,
                       std::optional<std::int64_t> process_id);

 private:
  Peer& peer_;
  WorkspaceStores const& stores_;
  Journal& journal_;
  std::shared_ptr<std::mutex> sampling_ = std::make_shared<std::mutex>();
};

class ModelRoad;
class Planning;

// The writer's Peer in the workspace: the workspace's basics, the model
// read of the road and the plan of the plan.
class IncidentWriterAdaptor final : public JobsAdaptor<IncidentWriter::Peer> {
 public:
  IncidentWriterAdaptor(WorkspaceBasics const& basics, ModelRoad const& road, Planning const& planning)
      : JobsAdaptor(basics), road_(road), planning_(planning) {}

  project::ProjectModel const* model() const override;
  std::string const& model_origin() const override;
  std::string const& stale_reason() const override;
  normalize::EnginePlan const* engine_plan() const override;

 private:
  ModelRoad const& road_;
  Planning const& planning_;
};

}  // namespace orchestrator
