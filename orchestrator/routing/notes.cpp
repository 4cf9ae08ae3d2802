// Request notes: what every ended job leaves behind (the request records, and
// slow requests in the journal), the explanation of an empty hover while
// modules are prepared, and the note why a file is not formatted.
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/workspaceimpl.h"
#include "project/scan.h"

namespace orchestrator {

void Workspace::Impl::note_request(Job const& job, std::string_view outcome) {
  EndedRequest const ended{job.method,   job.path,        job.answered_by, job.started,
                           job.asked_at, job.answered_at, job.view.traits};
  json slow = request_records.note(ended, outcome, steady_now(),
                                   core_engine != nullptr ? core_engine->id() : std::string_view());
  if (!slow.is_null()) journal.add("slow-request", std::move(slow));
}

json Workspace::Impl::explain_if_preparing(Job const& job, json result) const {
  if (!result.is_null() || !job.view.is(lsp::Method::hover) || core_engine == nullptr) return result;
  engine::EngineStatus status = core_engine->status();
  std::string text;
  if (status.to_prepare != 0 && status.prepared < status.to_prepare) {
    text = std::format(
        "**marnel** is still preparing modules ({}/{}).\n\nAnswers for this file need the modules it imports to be "
        "built first. Try again shortly.",
        status.prepared, status.to_prepare);
  } else if (core_engine->busy_with(job.path)) {
    // A file that imports nothing waits for nothing but its own first build
    // (thousands opened at once queue for clangd); saying it waits for
    // modules would send the user looking for a module that is not there.
    if (project::required_names(project::scan_source(job.text, false)).empty()) {
      text =
          "**marnel**: clangd is still building this file.\n\nAnswers for it come once it is built. Try again "
          "shortly.";
    } else {
      text =
          "**marnel**: the modules this file imports are still being built.\n\nAnswers for this file need them "
          "first. Try again shortly.";
    }
  } else {
    return result;
  }
  return json{{"contents", {{"kind", "markdown"}, {"value", std::move(text)}}}};
}

void Workspace::Impl::note_formatting(lsp::MethodTraits const& method, std::string const& path,
                                      engine::RequestView const& view) {
  if (path.empty() || core_engine == nullptr || !method.formatting) return;
  std::string file_key = base::path_key(path, fold_case);
  std::string reason;
  if (core_engine->claims(view)) {
    if (!core_engine->status().accepting)
      reason = "clangd is starting or restarting; formatting is answered when it accepts requests again";
  } else {
    // The engine plan's issues name the files it left out; without a plan in
    // this workspace the general reason stands.
    reason =
        "clangd does not have it: it ended clangd or kept it busy, or a module it imports cannot be built (marnel "
        "status says which)";
  }
  if (!reason.empty()) {
    auto it = not_formatted.find(file_key);
    if (it != not_formatted.end() && it->second == reason) return;
    not_formatted[file_key] = reason;
    base::log::info("{} is not formatted ({}): {}", path, root, reason);
    journal.add("not-formatted", json{{"file", path}, {"reason", reason}});
    workspace_status.update();
    return;
  }
  if (not_formatted.erase(file_key) > 0) workspace_status.update();
}

}  // namespace orchestrator
