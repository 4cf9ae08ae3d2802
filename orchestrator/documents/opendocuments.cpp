// The four document notifications: each updates the store, the native
// engine's module index, the recent files and the published diagnostics,
// and finally tells every engine, native engine first.
#include "base/path.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/model/projectmodel.h"
#include "orchestrator/workspaceimpl.h"
#include "project/sources.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

namespace {

std::int64_t int_or_zero(json const* value) {
  return value != nullptr && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

std::string string_or(json const& object, std::string_view key, std::string fallback) {
  return lsp::string_at(object, key).value_or(std::move(fallback));
}

}  // namespace

void Workspace::Impl::document_event(engine::DocumentChange change, Document const& document, json const* message,
                                     engine::DocumentView const* extra) {
  engine::DocumentEvent event{change, EngineHost::view_of(document), message};
  if (extra != nullptr) {
    event.view.module_lines_kept = extra->module_lines_kept;
    event.view.declares_module = extra->declares_module;
  }
  for (std::size_t i = 0; i < engines.size(); ++i) engines[i]->document(event);
  // Kept answers that depend on this file are no longer sure.
  if (answers && change != engine::DocumentChange::open && !document.path.empty()) answers->changed(document.path);
}

void Workspace::Impl::did_open(json const& params) {
  json const* item = lsp::find(params, "textDocument");
  if (item == nullptr) return;
  std::string uri = string_or(*item, "uri", "");
  std::string path = uris.path_of(uri);
  ++snapshot_generation;
  std::string language_id = string_or(*item, "languageId", "cpp");
  if (uri.ends_with(".zuvo")) language_id = "cpp";
  Document* document = documents.open(uri, path, std::move(language_id), int_or_zero(lsp::find(*item, "version")),
                                      string_or(*item, "text", ""));
  open_paths.opened(uri, path);
  if (!path.empty()) {
    recent_files.note(path);
    index_update(path, document->text);
  }
  diagnostics.publish(uri, false);
  note_structure_change(path, false, true);
  document_event(engine::DocumentChange::open, *document, nullptr);
  workspace_status.update();
}

void Workspace::Impl::did_change(json const& message, json const& params) {
  std::string uri = uri_of_params(params);
  std::int64_t version = int_or_zero(lsp::find_path(params, {"textDocument", "version"}));
  json const* content_changes = lsp::find(params, "contentChanges");
  json const changes = content_changes != nullptr ? *content_changes : json::array();
  Document const* before = documents.find(uri);
  // The kept tokens follow the edit, measured against the text before it.
  std::optional<std::pair<std::string, std::int64_t>> old;
  if (before != nullptr && kept_tokens.find(uri) != nullptr) old.emplace(before->text, before->version);
  if (!documents.change(uri, version, changes)) return;
  if (old) token_requests.changed(uri, old->first, old->second, changes);
  // Tokens of other documents may depend on this one.
  kept_tokens.unsettle_except(uri);
  Document* document = documents.find(uri);
  ++snapshot_generation;
  ++changes_applied;
  last_change_at = utc_millis_text(wall_now());
  engine::DocumentView extra;
  if (!document->path.empty()) {
    std::string key_of = base::path_key(document->path, fold_case);
    SteadyTime now = steady_now();
    typed_at[key_of] = now;
    recent_files.note(document->path);
    extra.module_lines_kept = rescan_edited(*document);
    if (project::ScanResult const* scan = module_index.scan_of(document->path))
      extra.declares_module = scan->declaration.has_value();
    if (model_road.structure_edit_of(key_of)) model_road.defer_reload_while_typing(now);
    if (!extra.module_lines_kept) note_structure_change(document->path, true, false);
  }
  diagnostics.publish(uri, false);
  document_event(engine::DocumentChange::change, *document, &message, &extra);
}

void Workspace::Impl::did_close(json const& message, json const& params) {
  std::string uri = uri_of_params(params);
  Document const* open = documents.find(uri);
  if (open == nullptr) return;
  Document copy = *open;
  documents.close(uri);
  open_paths.closed(uri, copy.path);
  kept_tokens.forget(uri);
  token_requests.closed(uri);
  word_answers.forget(uri);
  if (!copy.path.empty()) {
    recent_files.forget(copy.path);
    typed_at.erase(base::path_key(copy.path, fold_case));
    if (auto pace = engine_pace.find(copy.path); pace != engine_pace.end()) engine_pace.erase(pace);
    ++snapshot_generation;
    // The index describes the saved file again once the editor lets it go.
    if (auto text = os::fs::read(os::fs::from_utf8(copy.path))) index_update(copy.path, *text);
  } else {
    ++snapshot_generation;
  }
  document_event(engine::DocumentChange::close, copy, &message);
  diagnostics.closed(uri);
  if (!copy.path.empty()) model_road.build_program_closed(copy.path);
  workspace_status.update();
}

void Workspace::Impl::did_save(json const& message, json const& params) {
  std::string uri = uri_of_params(params);
  Document document;
  if (Document const* open = documents.find(uri)) {
    document = *open;
  } else {
    document.uri = uri;
    document.path = uris.path_of(uri);
  }
  token_requests.saved(uri);
  if (!document.path.empty()) {
    planning.saved(document.path);
    SteadyTime now = steady_now();
    auto typed = typed_at.find(base::path_key(document.path, fold_case));
    if (typed != typed_at.end() && now - typed->second < std::chrono::seconds(5) &&
        !planning.saved_structure_is_planned(document.path)) {
      SteadyTime due = now + std::chrono::milliseconds(800);
      planning.replan_by(due);
    }
  }
  document_event(engine::DocumentChange::save, document, &message);
}

void Workspace::Impl::note_structure_change(std::string const& path, bool typing, bool opened) {
  if (model_road.model() == nullptr || path.empty() || !project::is_cxx_source_name(path)) return;
  SteadyTime now = steady_now();
  auto arm_replan = [&](std::chrono::milliseconds after) {
    SteadyTime due = now + after;
    planning.replan_by(due);
  };
  std::string key_of = base::path_key(path, fold_case);
  if (auto planned_entry = planning.planned_structures().find(key_of);
      planned_entry != planning.planned_structures().end()) {
    project::ScanResult const* scan = module_index.scan_of(path);
    if (scan != nullptr && structure_of(*scan) != planned_entry->second)
      arm_replan(typing ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(800));
    return;
  }
  if (planning.planned_paths().contains(key_of) || !base::is_within(path, root, fold_case)) return;
  if (model_road.model_origin() == "inferred" && opened) {
    if (!model_road.reload_at()) model_road.schedule_input_reload(now + std::chrono::milliseconds(1500));
  } else if (opened) {
    // An opened file the plan does not know joins its open sources.
    arm_replan(std::chrono::milliseconds(800));
  }
}

}  // namespace orchestrator
