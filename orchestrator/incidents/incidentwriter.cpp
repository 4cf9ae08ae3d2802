// A workspace's incidents: the picture of the workspace taken on the session
// thread, masked and written by a job of its own.
#include "orchestrator/incidents/incidentwriter.h"

#include <utility>

#include "base/log.h"
#include "base/version.h"
#include "bundle/redact.h"
#include "orchestrator/incidents/incidents.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/status/report.h"
#include "project/provider.h"

namespace orchestrator {

namespace {

constexpr std::uint64_t INCIDENT_EVENTS = 60;

json plan_figures(normalize::EnginePlan const* plan) {
  json stand_ins = json::array(), open_sources = json::array();
  if (plan == nullptr) {
    return {{"entries", 0},
            {"standIns", std::move(stand_ins)},
            {"openSources", std::move(open_sources)},
            {"leftOut", 0},
            {"shadowed", 0},
            {"stdFollows", ""},
            {"issues", 0}};
  }
  for (std::string const& text : plan->stand_ins) stand_ins.push_back(text);
  for (std::string const& text : plan->open_sources) open_sources.push_back(text);
  return {{"entries", plan->entries.size()},        {"standIns", std::move(stand_ins)},
          {"openSources", std::move(open_sources)}, {"leftOut", plan->left_out.size()},
          {"shadowed", plan->shadowed.size()},      {"stdFollows", plan->std_follows},
          {"issues", plan->issues.size()}};
}

}  // namespace

json IncidentWriter::document(std::string_view kind, json detail) const {
  json document = json::object();
  document["format"] = 1;
  document["kind"] = kind;
  document["at"] = utc_millis_text(peer_.clock().wall_now());
  document["server"] = std::string(base::VERSION);
  document["root"] = peer_.workspace_root();
  if (project::ProjectModel const* model = peer_.model()) {
    document["model"] = {{"source", std::string(project::to_string(model->source))},
                         {"level", model->level},
                         {"origin", peer_.model_origin().empty() ? std::string("inferred") : peer_.model_origin()},
                         {"profile", profile_json({})},
                         {"stale", peer_.stale_reason()}};
  } else {
    document["model"] = nullptr;
  }
  document["plan"] = plan_figures(peer_.engine_plan());
  document["detail"] = std::move(detail);
  document["events"] = journal_.recent(INCIDENT_EVENTS);
  return document;
}

void IncidentWriter::record_incident(std::string_view kind, json detail, std::vector<engine::IncidentFile> files,
                                     std::optional<std::int64_t> process_id) {
  json record = document(kind, std::move(detail));
  journal_.add("incident", json{{"kind", kind}});
  auto writer = [directory = stores_.folder.cache_directory(), kind = std::string(kind), document = std::move(record),
                 files = std::move(files), process_id, sampling = sampling_, clock = peer_.clock()]() mutable {
    // Settings, compile arguments and paths are masked here, off the
    // session thread: the log tail can be long.
    document = bundle::redact_outgoing(document);
    for (engine::IncidentFile& file : files) file.content = bundle::redact_outgoing_text(file.content);
    incidents::WriteOptions options;
    options.clock = std::move(clock);
    options.sampling = std::move(sampling);
    auto written = incidents::write(directory, kind, std::move(document), std::move(files), process_id, options);
    if (written)
      base::log::info("incident {} written to {}", kind, *written);
    else
      base::log::warning("incident {} could not be written: {}", kind, written.error().message);
  };
  // Not stopped early: an incident is written whole or not at all.
  if (auto failure = peer_.workers().start([writer = std::move(writer)](std::stop_token) mutable { writer(); }))
    base::log::warning("incident {} could not be written: {}", kind, *failure);
}

project::ProjectModel const* IncidentWriterAdaptor::model() const { return road_.model().get(); }
std::string const& IncidentWriterAdaptor::model_origin() const { return road_.model_origin(); }
std::string const& IncidentWriterAdaptor::stale_reason() const { return road_.stale_reason(); }
normalize::EnginePlan const* IncidentWriterAdaptor::engine_plan() const { return planning_.engine_plan(); }

}  // namespace orchestrator
