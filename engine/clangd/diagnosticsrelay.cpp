#include "engine/clangd/diagnosticsrelay.h"

#include <algorithm>
#include <format>
#include <utility>
#include <vector>

#include "base/path.h"
#include "engine/clangd/definitionfinder.h"
#include "engine/clangd/exits.h"
#include "engine/clangd/modulefailures.h"
#include "engine/clangd/planapplier.h"
#include "engine/clangd/setaside.h"
#include "engine/clangd/values.h"
#include "lsp/jsonrpc.h"
#include "project/sources.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

void DiagnosticsRelay::publish(json const& message, json const& params) {
  std::string const uri = host_->client_uri(lsp::string_at(params, "uri").value_or(""));
  if (uri.empty()) return;
  std::string const built_path = host_->path_of_uri(uri);
  if (!built_path.empty()) peer_.file_built(key_of(built_path));
  if (peer_.background_diagnostics(uri, params)) return;
  if (!host_->has_document(uri)) {
    json copy = message;
    host_->client_view(copy["params"]);
    host_->send_to_client(copy);
    host_->status_changed();
    return;
  }
  if (doomed_kept_(uri)) return;
  state_.documents.diagnosed(uri);
  peer_.survived_build(host_->path_of_uri(uri));
  watches_.diagnostics(clock_.now());
  json diagnostics =
      params.contains("diagnostics") && params["diagnostics"].is_array() ? params["diagnostics"] : json::array();
  if (auto const* insertions = state_.documents.insertions(uri)) map_out_of_rewrite_(*insertions, diagnostics);
  diagnostics = rewrite_(uri, std::move(diagnostics));
  host_->publish_engine_diagnostics("clangd", uri, std::move(diagnostics), lsp::int_at(params, "version"));
  host_->status_changed();
}

void DiagnosticsRelay::publish_warm(DocumentView const& view, json diagnostics) {
  if (auto const* insertions = state_.documents.insertions(view.uri)) map_out_of_rewrite_(*insertions, diagnostics);
  host_->publish_engine_diagnostics("clangd", view.uri, rewrite_(view.uri, std::move(diagnostics)), view.version);
}

// A file whose module did not compile shows why, whatever clangd still
// says of it: clangd empties a file's diagnostics when the file is closed
// in it, and a build of it may have been under way when the module failed.
// Either would hide the failure until the file changed again.
bool DiagnosticsRelay::doomed_kept_(std::string const& uri) const {
  if (!settings_.failed_module_fallback) return false;
  std::string const path = host_->path_of_uri(uri);
  return peer_.doomed(path) && !state_.documents.is_open(uri);
}

void DiagnosticsRelay::map_out_of_rewrite_(std::span<Insertion const> insertions, json& diagnostics) {
  for (json& diagnostic : diagnostics) {
    if (!diagnostic.is_object()) continue;
    auto range = diagnostic.find("range");
    if (range == diagnostic.end() || !range->is_object()) continue;
    for (char const* end : {"start", "end"}) {
      auto point = range->find(end);
      if (point == range->end() || !point->is_object()) continue;
      auto line = lsp::int_at(*point, "line");
      auto character = lsp::int_at(*point, "character");
      if (!line || !character) continue;
      TextPosition original = to_original(insertions, {saturate32(*line), saturate32(*character)});
      (*point)["character"] = original.character;
    }
  }
}

std::optional<std::string> DiagnosticsRelay::hinted_module_name_(std::string_view message) {
  constexpr std::string_view HINTS = "module-hints";
  std::size_t at = message.find(HINTS);
  if (message.size() < 12 || at == std::string_view::npos || at + HINTS.size() + 1 > message.size())
    return std::nullopt;
  std::string_view rest = message.substr(at + HINTS.size() + 1);
  if (rest.size() < 4) return std::nullopt;
  std::string_view name = rest.substr(0, rest.find(".pcm"));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

json DiagnosticsRelay::rewrite_(std::string const& uri, json diagnostics) const {
  if (!diagnostics.is_array()) return diagnostics;
  if (settings_.view_const_drop) {
    json kept = json::array();
    for (json& d : diagnostics) {
      bool drop = d.is_object() && lsp::string_at(d, "code") == "misc-const-correctness" &&
                  const_correctness_on_non_const_view(lsp::string_at(d, "message").value_or(""));
      if (!drop) kept.push_back(std::move(d));
    }
    diagnostics = std::move(kept);
  }
  if (!settings_.directive_diagnostic_move && !settings_.buffer_import_notes) return diagnostics;
  std::optional<DocumentView> const view = host_->document(uri);
  if (!view) return diagnostics;
  std::string const text(view->text);
  std::string const path = view->path;
  // Scanned at most once a call, and only for an import clangd missed.
  std::optional<std::vector<std::string>> buffer_imports, disk_imports;
  auto imported = [](std::optional<std::vector<std::string>>& list, auto&& read, std::string const& name) {
    if (!list) list = read();
    return std::ranges::find(*list, name) != list->end();
  };
  std::string const key = path.empty() ? std::string() : key_of(path);
  auto read_buffer = [&] { return project::required_names(peer_.scan_with_command(text, key)); };
  auto read_disk = [&] {
    if (path.empty()) return std::vector<std::string>{};
    auto bytes = os::fs::read(os::fs::from_utf8(path));
    return bytes ? project::required_names(peer_.scan_with_command(*bytes, key)) : std::vector<std::string>{};
  };
  for (json& d : diagnostics) {
    if (!d.is_object()) continue;
    std::string const code = lsp::string_at(d, "code").value_or("");
    std::string const message = lsp::string_at(d, "message").value_or("");
    if (code == "expected_semi_after_module_or_import" || code == "pp_unexpected_tok_after_module_name") {
      if (!settings_.directive_diagnostic_move) continue;
      json const* start = lsp::find_path(d, {"range", "start"});
      std::optional<std::int64_t> line = start != nullptr ? lsp::int_at(*start, "line") : std::nullopt;
      if (!line) continue;
      if (auto range = directive_missing_semicolon(text, saturate32(*line)))
        d["range"] = {{"start", {{"line", range->line}, {"character", range->start}}},
                      {"end", {{"line", range->line}, {"character", range->end}}}};
    } else if (code == "module_not_found" || code == "ast_file_not_found") {
      std::optional<std::string> const name =
          code == "module_not_found" ? module_not_found_name(message) : hinted_module_name_(message);
      if (!name) continue;
      if (state_.doomed.doomed(*name)) {
        d["message"] = state_.doomed.module_message(*name, state_.plan_tables);
        d["code"] = "module-failed";
      } else if (code == "ast_file_not_found") {
        std::string const* failure =
            path.empty() ? nullptr : peer_.unplaced_reason(key_of(base::normalize_path(path, base::host_path_style())));
        if (failure != nullptr) {
          d["message"] = std::format("module {} could not be built: {}", *name, *failure);
          d["code"] = "module-failed";
        } else {
          d["message"] = std::format("clangd built no BMI for module {}; the log (marnel: Show Logs) says why", *name);
          d["code"] = "module-not-built";
        }
      } else if (settings_.buffer_import_notes && !path.empty()) {
        auto unit = state_.plan_tables.module_sources.find(*name);
        if (unit == state_.plan_tables.module_sources.end() || peer_.generated(unit->second)) continue;
        if (imported(buffer_imports, read_buffer, *name) && !imported(disk_imports, read_disk, *name)) {
          d["severity"] = 3;
          d["code"] = "unsaved-import";
          d["source"] = "marnel";
          d["message"] = std::format("module '{}' is in the project; clangd loads it once the file is saved", *name);
        }
      }
    }
  }
  return diagnostics;
}

bool DiagnosticsRelayAdaptor::generated(std::string_view path) const { return applier_.generated(path); }

void DiagnosticsRelayAdaptor::file_built(std::string const& key) {
  builds_.ended(key);
  if (!definitions_.empty()) definitions_.unit_built(key);
}

void DiagnosticsRelayAdaptor::survived_build(std::string const& path) { aside_.ledger_survived(path); }

std::string const* DiagnosticsRelayAdaptor::unplaced_reason(std::string const& importer_key) const {
  return failures_.unplaced_reason(importer_key);
}

}  // namespace engine::clangd
