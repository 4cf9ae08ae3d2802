// The last few C++ sources the editor worked on, kept across runs so that
// the core engine can open them before the editor asks for anything.
#include <filesystem>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/workspace_impl.h"
#include "project/sources.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

namespace {

constexpr std::size_t RECENT_FILES = 5;
constexpr auto SAVE_INTERVAL = std::chrono::seconds(15);

std::string recent_files_path(std::string const& directory) {
  return base::join_path(directory, "recent-files.json", base::host_path_style());
}

}  // namespace

void Workspace::Impl::note_recent_file(std::string const& path) {
  if (path.empty() || !base::is_within(path, root, fold()) || !project::is_cxx_source_name(path)) return;
  if (!recent_files.empty() && base::same_path(recent_files.front(), path, fold())) return;
  std::erase_if(recent_files, [&](std::string const& entry) { return base::same_path(entry, path, fold()); });
  recent_files.push_front(path);
  while (recent_files.size() > RECENT_FILES) recent_files.pop_back();
  recent_files_dirty = true;
}

void Workspace::Impl::forget_recent_file(std::string const& path) {
  std::size_t before = recent_files.size();
  std::erase_if(recent_files, [&](std::string const& entry) { return base::same_path(entry, path, fold()); });
  if (recent_files.size() != before) recent_files_dirty = true;
}

void Workspace::Impl::save_recent_files(bool force) {
  if (!recent_files_dirty) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && recent_files_saved_at && now - *recent_files_saved_at < SAVE_INTERVAL) return;
  json list = json::array();
  for (auto const& path : recent_files) list.push_back(path);
  auto written = os::fs::write_atomic(os::fs::from_utf8(recent_files_path(cache_directory_)), lsp::dump(list));
  // The attempt counts for the interval either way, so a failing disk is not
  // hammered; the list stays dirty and the next due turn (or shut-down)
  // tries again.
  recent_files_saved_at = now;
  if (written) {
    recent_files_dirty = false;
    recent_files_failure_logged = false;
    return;
  }
  if (!recent_files_failure_logged) {
    recent_files_failure_logged = true;
    base::log::warning("cannot write the recent files of {}: {}", root, written.error().message());
  }
}

std::vector<std::string> Workspace::Impl::read_recent_files() {
  std::vector<std::string> result;
  auto text = os::fs::read(os::fs::from_utf8(recent_files_path(cache_directory_)));
  if (!text) return result;
  auto value = lsp::parse(*text);
  if (!value || !value->is_array()) return result;
  for (json const& entry : *value) {
    if (result.size() >= RECENT_FILES) break;
    if (!entry.is_string()) continue;
    std::string const& path = entry.get_ref<std::string const&>();
    if (!base::is_within(path, root, fold())) continue;
    std::error_code error;
    if (!std::filesystem::is_regular_file(os::fs::from_utf8(path), error)) continue;
    result.push_back(path);
  }
  recent_files.assign(result.begin(), result.end());
  return result;
}

}  // namespace orchestrator
