#include "orchestrator/cache.h"

#include <filesystem>
#include <format>

#include "base/path.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/instance.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator::cache {

namespace {

// Links are not followed: a folder set aside is judged by its own files.
bool is_folder(std::string const& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(os::fs::from_utf8(path), ec).type() == std::filesystem::file_type::directory;
}

// The newest modification time below a folder, in nanoseconds; 0 for none.
std::int64_t newest_change(std::string const& folder) {
  std::int64_t newest = 0;
  if (auto stamp = base::file_stamp(folder)) newest = stamp->modified;
  for (std::string const& child : base::children(folder)) {
    std::int64_t at =
        is_folder(child) ? newest_change(child) : base::file_stamp(child).value_or(os::fs::stamp{}).modified;
    newest = std::max(newest, at);
  }
  return newest;
}

}  // namespace

std::uint64_t rename_dead_instances(std::string_view workspace_folder, std::int64_t now_ms, std::string_view token,
                                    std::int64_t grace_seconds) {
  auto style = base::host_path_style();
  std::uint64_t renamed = 0;
  for (std::string const& folder : base::children(base::join_path(workspace_folder, "instances", style))) {
    if (base::file_name(folder).find(".trash-") != std::string_view::npos) continue;
    if (!is_folder(folder)) continue;
    bool gone = false;
    auto text = os::fs::read(os::fs::from_utf8(base::join_path(folder, "instance.json", style)));
    auto record = text ? lsp::parse(*text) : std::expected<lsp::json, base::Error>(std::unexpect, base::Error{});
    if (record && record->is_object()) {
      gone = instance_record_gone(*record, now_ms);
    } else {
      std::int64_t idle_ns = now_ms * 1'000'000 - newest_change(folder);
      gone = idle_ns > grace_seconds * 1'000'000'000;
    }
    if (!gone) continue;
    if (os::fs::rename(os::fs::from_utf8(folder), os::fs::from_utf8(std::format("{}.trash-{}", folder, token))))
      ++renamed;
  }
  return renamed;
}

}  // namespace orchestrator::cache
