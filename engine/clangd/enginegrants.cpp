// The engine's part in the editor's grant question: asking it, and a
// "Grant" taken as the user's grants of those folders for the workspace.
#include <algorithm>
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "engine/clangd/clangdengine.h"
#include "lsp/jsonrpc.h"

namespace engine::clangd {

namespace {

// Where the answers are kept: the workspace's cache folder, which clangd
// may not write (its own folders are the contexts below it).
constexpr char const* GRANT_RECORD = "granted-folders.json";

bool editor_asks(json const& params) {
  static json::json_pointer const window("/capabilities/window/showMessage");
  return params.is_object() && params.contains(window) && params.at(window).is_object();
}

}  // namespace

void ClangdEngine::load_granted_folders_() {
  grant_question_.load(base::join_path(host_->cache_directory(), GRANT_RECORD, base::host_path_style()));
  add_user_grants_(grant_question_.granted());
}

void ClangdEngine::add_user_grants_(std::vector<std::string> const& folders) {
  bool const fold = base::host_folds_case();
  for (std::string const& folder : folders) {
    bool const there = std::ranges::any_of(
        options_.user_grants, [&](Grant const& grant) { return base::same_path(grant.path, folder, fold); });
    if (!there) options_.user_grants.push_back({folder, false, false});
  }
}

void ClangdEngine::grants_refused(std::vector<std::string> const& folders) {
  auto question = grant_question_.ask(folders, editor_asks(host_->client_initialize_params()));
  if (!question) return;
  json const id = {{"grantQuestion", ++grant_questions_}};
  host_->send_to_client(lsp::make_request(host_->client_request_id("clangd", state_.lifecycle.generation(), id),
                                          "window/showMessageRequest", std::move(*question)));
}

bool ClangdEngine::grant_answered_(json const& id, json const& response) {
  if (!id.is_object() || !id.contains("grantQuestion")) return false;
  std::vector<std::string> const granted = grant_question_.answered(response);
  if (granted.empty()) return true;
  add_user_grants_(granted);
  applier_.grant_from(options_.payload, options_.user_grants);
  std::string named;
  for (std::string const& folder : granted) named += (named.empty() ? "" : ", ") + folder;
  base::log::info("the editor grants clangd {} for {}", named, host_->root_directory());
  host_->record_event("folders-granted", {{"folders", granted}});
  // The next plan opens them, and clangd starts again to be given them.
  host_->request_replan();
  return true;
}

}  // namespace engine::clangd
