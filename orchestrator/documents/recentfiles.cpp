#include "orchestrator/documents/recentfiles.h"

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/path.h"
#include "lsp/jsonrpc.h"
#include "project/sources.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

namespace {

std::string recent_files_path(std::string const& directory) {
  return base::join_path(directory, "recent-files.json", base::host_path_style());
}

}  // namespace

RecentFiles::RecentFiles(std::string root, bool fold) : root_(std::move(root)), fold_(fold) {}

void RecentFiles::note(std::string const& path) {
  if (path.empty() || !base::is_within(path, root_, fold_) || !project::is_cxx_source_name(path)) return;
  if (!files_.empty() && base::same_path(files_.front(), path, fold_)) return;
  std::erase_if(files_, [&](std::string const& entry) { return base::same_path(entry, path, fold_); });
  files_.push_front(path);
  while (files_.size() > LIMIT) files_.pop_back();
  dirty_ = true;
}

void RecentFiles::forget(std::string const& path) {
  std::size_t before = files_.size();
  std::erase_if(files_, [&](std::string const& entry) { return base::same_path(entry, path, fold_); });
  if (files_.size() != before) dirty_ = true;
}

void RecentFiles::save(std::string const& folder, bool force, Time now) {
  if (!dirty_) return;
  if (!force && saved_at_ && now - *saved_at_ < SAVE_INTERVAL) return;
  lsp::json list = lsp::json::array();
  for (auto const& path : files_) list.push_back(path);
  auto written = os::fs::write_atomic(os::fs::from_utf8(recent_files_path(folder)), lsp::dump(list),
                                      os::fs::durability::unflushed);
  // The attempt counts for the interval either way, so a failing disk is not
  // hammered; the list stays dirty and the next due turn (or shut-down)
  // tries again.
  saved_at_ = now;
  if (written) {
    dirty_ = false;
    failure_logged_ = false;
    return;
  }
  if (!failure_logged_) {
    failure_logged_ = true;
    base::log::warning("cannot write the recent files of {}: {}", root_, written.error().message());
  }
}

std::vector<std::string> RecentFiles::read(std::string const& folder) {
  std::vector<std::string> result;
  auto text = os::fs::read(os::fs::from_utf8(recent_files_path(folder)));
  if (!text) return result;
  auto value = lsp::parse(*text);
  if (!value || !value->is_array()) return result;
  for (lsp::json const& entry : *value) {
    if (result.size() >= LIMIT) break;
    if (!entry.is_string()) continue;
    std::string const& path = entry.get_ref<std::string const&>();
    if (!base::is_within(path, root_, fold_)) continue;
    std::error_code error;
    if (!std::filesystem::is_regular_file(os::fs::from_utf8(path), error)) continue;
    result.push_back(path);
  }
  files_.assign(result.begin(), result.end());
  return result;
}

std::optional<RecentFiles::Time> RecentFiles::save_due(Time now) const {
  if (!dirty_) return std::nullopt;
  return saved_at_ ? *saved_at_ + SAVE_INTERVAL : now;
}

}  // namespace orchestrator
