// Files the workspace must not edit (the build tool's own interface sources):
// edits of them are refused, and a workspace edit that touches one is
// replaced by the refusal.
#include <format>

#include "base/path.h"
#include "orchestrator/workspace_impl.h"

namespace orchestrator {

bool Workspace::Impl::refuse_edit(std::uint64_t id) {
  Job& job = jobs.at(id);
  std::string const& method = job.method;
  if (method == "textDocument/formatting" || method == "textDocument/rangeFormatting" ||
      method == "textDocument/rangesFormatting" || method == "textDocument/onTypeFormatting" ||
      method == "textDocument/codeAction") {
    finish_job(id, json::array(), std::nullopt);
    return true;
  }
  if (method == "textDocument/prepareRename") {
    finish_job(id, nullptr, std::nullopt);
    return true;
  }
  if (method == "textDocument/rename") {
    finish_job_with_error(id, read_only_error(job.path));
    return true;
  }
  return false;
}

json Workspace::Impl::read_only_error(std::string_view path) const {
  return json{{"code", -32803},
              {"message", std::format("{} is zuvo's engine interface, which zuvo writes for each of its versions and "
                                      "which is not edited",
                                      base::file_name(path))}};
}

std::optional<std::string> Workspace::Impl::read_only_target(json const& result) const {
  if (!result.is_object() || read_only_files.empty()) return std::nullopt;
  auto test = [&](json const* uri) -> std::optional<std::string> {
    if (uri == nullptr || !uri->is_string()) return std::nullopt;
    std::string path = path_of_uri(uri->get_ref<std::string const&>());
    if (!path.empty() && read_only_files.contains(base::path_key(path, fold()))) return path;
    return std::nullopt;
  };
  if (json const* changes = lsp::find(result, "changes"); changes != nullptr && changes->is_object()) {
    for (auto it = changes->begin(); it != changes->end(); ++it) {
      json uri = it.key();
      if (auto path = test(&uri)) return path;
    }
  }
  if (json const* document_changes = lsp::find(result, "documentChanges");
      document_changes != nullptr && document_changes->is_array()) {
    for (json const& change : *document_changes) {
      json const* document = lsp::find(change, "textDocument");
      if (auto path = test(document != nullptr ? lsp::find(*document, "uri") : lsp::find(change, "uri"))) return path;
      // A rename moves the read-only file away or writes over it: both edit it.
      if (auto path = test(lsp::find(change, "oldUri"))) return path;
      if (auto path = test(lsp::find(change, "newUri"))) return path;
    }
  }
  return std::nullopt;
}

}  // namespace orchestrator
