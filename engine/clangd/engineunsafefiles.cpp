#include "engine/clangd/clangdengine.h"

namespace engine::clangd {

project::ScanResult ClangdEngine::scan_with_command(std::string_view text, std::string const& key) const {
  return project::scan_source(text, false, state_.planned_units.macros_of(key));
}

// Files clangd was still building when they were found unsafe on disk are
// closed once the build ends; one still building at its deadline costs a
// restart without it.
void ClangdEngine::settle_disk_builds(SteadyTime now) {
  std::vector<std::string> const building(state_.documents.disk_build_uris().begin(),
                                          state_.documents.disk_build_uris().end());
  for (std::string const& uri : building) {
    Document* doc = state_.documents.find(uri);
    if (doc == nullptr || !doc->disk_build) continue;
    bool const working = doc->state && engine_working(*doc->state);
    if (working && now < doc->disk_build->deadline) continue;
    std::string const path = doc->disk_build->path;
    state_.documents.clear_disk_build(uri);
    state_.documents.prune(uri);
    if (!state_.lifecycle.ready()) continue;
    (void)send(lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(uri)}}}}));
    if (working) {
      base::log::warning(
          "clangd ({}) is still building {} {} ms after its text on disk was found to spin it: "
          "restarting clangd without it",
          host_->root_directory(), base::file_name(path), 1500);
      child_.reclaim_spin(path);
      return;
    }
  }
}

}  // namespace engine::clangd
