// The zuvo build program of a project: its failures as diagnostics of the
// file, and its changes applied once saved, quiet and free of errors (or
// when asked, in manual mode).
#include "orchestrator/model/buildprogramwatch.h"

#include <algorithm>
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/model/planning.h"
#include "orchestrator/model/projectmodel.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

using SteadyTime = BuildProgramWatch::Time;

namespace {

using namespace std::chrono_literals;

constexpr auto QUIET_WINDOW = 10s;
constexpr std::string_view QUIET = "it was saved and is quiet";
// A build program larger than this is not compared with the editor's text.
constexpr std::uint64_t BUILD_PROGRAM_READ_LIMIT = 8ull << 20;

}  // namespace

void BuildProgramWatch::failed(project::ProjectModel const& m) {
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
  for (auto const& [key_of, old] : diagnostics_) {
    if (!fresh.contains(key_of)) changed.push_back(old.path);
  }
  for (auto const& [key_of, entry] : fresh) changed.push_back(entry.path);
  diagnostics_ = std::move(fresh);
  for (std::string const& file : changed) {
    if (Document const* open = stores_.documents.find_by_path(file)) {
      peer_.publish_diagnostics(open->uri, false);
      continue;
    }
    auto it = diagnostics_.find(base::path_key(file, peer_.fold()));
    peer_.client().notify("textDocument/publishDiagnostics",
                          json{{"uri", base::path_to_uri(file, style)},
                               {"diagnostics", it != diagnostics_.end() ? it->second.diagnostics : json::array()}});
  }
}

bool BuildProgramWatch::changed(std::string const& path) {
  SteadyTime now = peer_.clock().now();
  changed_ = path;
  changed_at_ = now;
  if (peer_.session_options().build_program_apply == "manual") {
    check_at_.reset();
    std::string text =
        std::format("{} changed; it is applied when you ask (C++ Modules: Apply build.zuvo, marnel.applyBuildProgram)",
                    base::file_name(path));
    if (text == notice_) return false;
    notice_ = std::move(text);
    return true;
  }
  check_at_ = now + 2s;
  return false;
}

void BuildProgramWatch::core_spoke_about(std::string const& path) {
  if (!check_at_) look_now_if_held_(path);
}

void BuildProgramWatch::closed(std::string const& path) { look_now_if_held_(path); }

void BuildProgramWatch::look_now_if_held_(std::string const& path) {
  // In manual mode a change waits for the user alone.
  if (peer_.session_options().build_program_apply == "manual") return;
  if (!changed_.empty() && base::same_path(path, changed_, peer_.fold())) check_at_ = peer_.clock().now();
}

BuildProgramWatch::Look BuildProgramWatch::check() {
  check_at_.reset();
  if (changed_.empty()) return {};
  SteadyTime now = peer_.clock().now();
  bool const quiet_window = changed_at_ && now - *changed_at_ < QUIET_WINDOW;
  Document const* document = stores_.documents.find_by_path(changed_);
  if (document == nullptr) return Look{QUIET};
  if (auto text = os::fs::read(os::fs::from_utf8(changed_), BUILD_PROGRAM_READ_LIMIT)) {
    std::string_view saved = *text;
    if (saved.starts_with("\xEF\xBB\xBF")) saved.remove_prefix(3);
    if (saved != document->text) {
      if (quiet_window) {
        check_at_ = now + 2s;
        return {};
      }
      return Look{std::string_view("saved; the editor has edits since")};
    }
  }
  if (!peer_.planned(document->path) || !peer_.core_present()) return Look{QUIET};
  if (std::optional<std::int64_t> version = stores_.engine_diagnostics.core_version_of(document->uri);
      !version || *version != document->version) {
    if (quiet_window) {
      check_at_ = now + 500ms;
      return {};
    }
    return Look{QUIET};
  }
  std::int64_t errors = 0;
  if (json const* said = stores_.engine_diagnostics.core_of(document->uri); said != nullptr && said->is_array()) {
    for (json const& diagnostic : *said) {
      json const* severity = lsp::find(diagnostic, "severity");
      if (severity == nullptr || (severity->is_number_integer() && severity->get<std::int64_t>() == 1)) ++errors;
    }
  }
  if (errors == 0) return Look{QUIET};
  std::string text = std::format("{} has {} error{} in the editor; the project is described again once it compiles",
                                 base::file_name(changed_), errors, errors == 1 ? "" : "s");
  if (text == notice_) return {};
  notice_ = text;
  base::log::info("not describing {} yet: {}", peer_.workspace_root(), text);
  peer_.note_event("build-program-held", json{{"file", changed_}, {"errors", errors}});
  return Look{.notice_changed = true};
}

bool BuildProgramWatch::apply(std::string_view why) {
  std::string name;
  if (changed_.empty()) {
    if (notice_.empty()) return false;
    name = "the build programs";
  } else {
    name = std::string(base::file_name(changed_));
  }
  base::log::info("applying {} ({}): describing {} again", name, why, peer_.workspace_root());
  peer_.note_event("build-program-applied", json{{"file", changed_}, {"why", why}});
  changed_.clear();
  notice_.clear();
  check_at_.reset();
  return true;
}

bool BuildProgramWatch::check_due(Time now) {
  if (!check_at_ || *check_at_ > now) return false;
  check_at_.reset();
  return true;
}

bool BuildProgramWatchAdaptor::planned(std::string const& path) const {
  return std::ranges::any_of(planning_.plan().entries,
                             [&](auto const& entry) { return base::same_path(entry.file, path, basics_.fold); });
}

void BuildProgramWatchAdaptor::note_event(std::string_view kind, lsp::json detail) {
  journal_.add(kind, std::move(detail));
}

}  // namespace orchestrator
