// A workspace's incidents and automatic bundles. An engine in trouble
// reports an incident: the picture of the workspace at that moment is taken
// here on the session thread and written by a detached thread of its own.
// An engine issue the server cannot recover from asks the session, once per
// issue code, for a diagnostic bundle, whose path the status then shows.
#include <thread>

#include "base/log.h"
#include "base/version.h"
#include "bundle/redact.h"
#include "normalize/plan.h"
#include "orchestrator/incidents/incidents.h"
#include "orchestrator/workspaceimpl.h"
#include "project/model.h"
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

json Workspace::Impl::incident_document(std::string_view kind, json detail) const {
  json document = json::object();
  document["format"] = 1;
  document["kind"] = kind;
  document["at"] = utc_millis_text(wall_now());
  document["server"] = std::string(base::VERSION);
  document["root"] = root;
  if (model_road.model() != nullptr) {
    document["model"] = {
        {"source", std::string(project::to_string(model_road.model()->source))},
        {"level", model_road.model()->level},
        {"origin", model_road.model_origin().empty() ? std::string("inferred") : model_road.model_origin()},
        {"profile", profile_json({})},
        {"stale", model_road.stale_reason()}};
  } else {
    document["model"] = nullptr;
  }
  document["plan"] = plan_figures(planning.engine_plan());
  document["detail"] = std::move(detail);
  document["events"] = journal.recent(INCIDENT_EVENTS);
  return document;
}

void Workspace::Impl::write_incident(std::string_view kind, json detail, std::vector<engine::IncidentFile> files,
                                     std::optional<std::int64_t> process_id) {
  json document = incident_document(kind, std::move(detail));
  journal.add("incident", json{{"kind", kind}});
  auto writer = [directory = cache_folder.cache_directory(), kind = std::string(kind), document = std::move(document),
                 files = std::move(files), process_id, sampling = incident_sampling, clock = options.clock]() mutable {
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
  if (auto failure = basics.workers.start([writer = std::move(writer)](std::stop_token) mutable { writer(); }))
    base::log::warning("incident {} could not be written: {}", kind, *failure);
}

void Workspace::Impl::request_auto_bundles() {
  for (auto const& engine : engines) {
    for (engine::Issue const& issue : engine->status().issues) auto_bundles.issue_shown(issue.code);
  }
}

void Workspace::Impl::note_auto_bundle(std::string const& code, std::string const& path) {
  auto_bundles.written(code, path);
  journal.add("auto-bundle", json{{"code", code}, {"path", path}});
  workspace_status.update();
}

}  // namespace orchestrator
