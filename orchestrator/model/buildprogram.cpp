// The zuvo build program of a project: its failures as diagnostics of the
// file, and its changes applied once saved, quiet and free of errors (or
// when asked, in manual mode).
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "orchestrator/model/kits.h"
#include "orchestrator/model/modelroad.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/model/projectmodel.h"
#include "orchestrator/status/workspacestatus.h"

namespace orchestrator {

using SteadyTime = ModelRoad::Time;

namespace {

using namespace std::chrono_literals;

constexpr auto QUIET_WINDOW = 10s;
// A build program larger than this is not compared with the editor's text.
constexpr std::uint64_t BUILD_PROGRAM_READ_LIMIT = 8ull << 20;

}  // namespace

void ModelRoad::note_build_program_failures_(project::ProjectModel const& m) {
  base::PathStyle style = base::host_path_style();
  std::map<std::string, ProducerDiagnostics, std::less<>> fresh;
  for (auto const& issue : m.issues) {
    if (issue.code != "build-program-failed" || issue.location.empty()) continue;
    std::string file = base::is_absolute_path(issue.location, style)
                           ? issue.location
                           : base::join_path(peer_.workspace_root(), issue.location, style);
    fresh[base::path_key(file, peer_.fold())] = {file, orchestrator::build_program_diagnostics(file, issue.message)};
  }
  std::vector<std::string> changed;
  for (auto const& [key_of, old] : build_program_diagnostics_) {
    if (!fresh.contains(key_of)) changed.push_back(old.path);
  }
  for (auto const& [key_of, entry] : fresh) changed.push_back(entry.path);
  build_program_diagnostics_ = std::move(fresh);
  for (std::string const& file : changed) {
    if (Document const* open = peer_.open_documents().find_by_path(file)) {
      peer_.publish_diagnostics(open->uri, false);
      continue;
    }
    auto it = build_program_diagnostics_.find(base::path_key(file, peer_.fold()));
    peer_.client().notify(
        "textDocument/publishDiagnostics",
        json{{"uri", base::path_to_uri(file, style)},
             {"diagnostics", it != build_program_diagnostics_.end() ? it->second.diagnostics : json::array()}});
  }
}

void ModelRoad::note_build_program_changed(std::string const& path) {
  SteadyTime now = now_();
  changed_build_program_ = path;
  build_program_changed_at_ = now;
  if (peer_.session_options().build_program_apply == "manual") {
    build_program_check_.reset();
    build_program_notice_ =
        std::format("{} changed; it is applied when you ask (C++ Modules: Apply build.zuvo, marnel.applyBuildProgram)",
                    base::file_name(path));
    peer_.status().update();
    return;
  }
  build_program_check_ = now + 2s;
}

void ModelRoad::core_engine_spoke_about(std::string const& path) {
  if (!changed_build_program_.empty() && !build_program_check_ &&
      base::same_path(path, changed_build_program_, peer_.fold()))
    build_program_check_ = now_();
}

void ModelRoad::check_build_program() {
  build_program_check_.reset();
  if (changed_build_program_.empty()) return;
  SteadyTime now = now_();
  bool const quiet_window = build_program_changed_at_ && now - *build_program_changed_at_ < QUIET_WINDOW;
  Document const* document = peer_.open_documents().find_by_path(changed_build_program_);
  if (document == nullptr) return apply_build_program("it was saved and is quiet");
  if (auto text = os::fs::read(os::fs::from_utf8(changed_build_program_), BUILD_PROGRAM_READ_LIMIT)) {
    std::string_view saved = *text;
    if (saved.starts_with("\xEF\xBB\xBF")) saved.remove_prefix(3);
    if (saved != document->text) {
      if (quiet_window) {
        build_program_check_ = now + 2s;
        return;
      }
      return apply_build_program("saved; the editor has edits since");
    }
  }
  bool planned = std::ranges::any_of(peer_.plans().plan().entries, [&](auto const& entry) {
    return base::same_path(entry.file, document->path, peer_.fold());
  });
  if (!planned || !peer_.core_present()) return apply_build_program("it was saved and is quiet");
  if (std::optional<std::int64_t> version = peer_.core_version_of(document->uri);
      !version || *version != document->version) {
    if (quiet_window) {
      build_program_check_ = now + 500ms;
      return;
    }
    return apply_build_program("it was saved and is quiet");
  }
  std::int64_t errors = 0;
  if (json const* said = peer_.core_diagnostics_of(document->uri); said != nullptr && said->is_array()) {
    for (json const& diagnostic : *said) {
      json const* severity = lsp::find(diagnostic, "severity");
      if (severity == nullptr || (severity->is_number_integer() && severity->get<std::int64_t>() == 1)) ++errors;
    }
  }
  if (errors == 0) return apply_build_program("it was saved and is quiet");
  std::string text = std::format("{} has {} error{} in the editor; the project is described again once it compiles",
                                 base::file_name(changed_build_program_), errors, errors == 1 ? "" : "s");
  if (text == build_program_notice_) return;
  build_program_notice_ = text;
  base::log::info("not describing {} yet: {}", peer_.workspace_root(), text);
  peer_.note_event("build-program-held", json{{"file", changed_build_program_}, {"errors", errors}});
  peer_.status().update();
}

void ModelRoad::apply_build_program(std::string_view why) {
  std::string name;
  if (changed_build_program_.empty()) {
    if (build_program_notice_.empty()) return;
    name = "the build programs";
  } else {
    name = std::string(base::file_name(changed_build_program_));
  }
  base::log::info("applying {} ({}): describing {} again", name, why, peer_.workspace_root());
  peer_.note_event("build-program-applied", json{{"file", changed_build_program_}, {"why", why}});
  changed_build_program_.clear();
  build_program_notice_.clear();
  build_program_check_.reset();
  peer_.sources_changed_everywhere();
  start_load();
  peer_.status().update();
}

}  // namespace orchestrator
