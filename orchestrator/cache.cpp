#include "orchestrator/cache.h"

#include <filesystem>
#include <format>
#include <limits>

#include "base/path.h"
#include "base/text.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/instance.h"
#include "zuvolibs/os/fs.h"
#include "base/log.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspace_impl.h"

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

// An instance folder whose instance is gone: its record says so, or without
// a record nothing in it changed within the grace.
bool instance_folder_gone(std::string const& folder, std::int64_t now_ms, std::int64_t grace_seconds) {
  auto text = os::fs::read(os::fs::from_utf8(base::join_path(folder, "instance.json", base::host_path_style())));
  auto record = text ? lsp::parse(*text) : std::expected<lsp::json, base::Error>(std::unexpect, base::Error{});
  if (record && record->is_object()) return instance_record_gone(*record, now_ms);
  std::int64_t idle_ns = now_ms * 1'000'000 - newest_change(folder);
  return idle_ns > grace_seconds * 1'000'000'000;
}

std::uint64_t tree_size(std::string const& path) {
  if (!is_folder(path)) return base::file_stamp(path).value_or(os::fs::stamp{}).size;
  std::uint64_t bytes = 0;
  for (std::string const& child : base::children(path)) bytes += tree_size(child);
  return bytes;
}

}  // namespace

Sweep& Sweep::operator+=(Sweep const& other) {
  bytes += other.bytes;
  files += other.files;
  instances += other.instances;
  failed += other.failed;
  return *this;
}

Sweep sweep_instances(std::string_view workspace_folder, std::int64_t now_ms, std::int64_t grace_seconds,
                      bool dry_run) {
  Sweep sweep;
  for (std::string const& folder : base::children(base::join_path(workspace_folder, "instances", base::host_path_style()))) {
    if (!is_folder(folder)) continue;
    bool const set_aside = base::file_name(folder).find(".trash-") != std::string_view::npos;
    if (!set_aside && !instance_folder_gone(folder, now_ms, grace_seconds)) continue;
    std::uint64_t const bytes = tree_size(folder);
    if (!dry_run && !os::fs::remove_tree(os::fs::from_utf8(folder))) {
      ++sweep.failed;
      continue;
    }
    sweep.bytes += bytes;
    ++sweep.instances;
  }
  return sweep;
}

std::uint64_t rename_dead_instances(std::string_view workspace_folder, std::int64_t now_ms, std::string_view token,
                                    std::int64_t grace_seconds) {
  auto style = base::host_path_style();
  std::uint64_t renamed = 0;
  for (std::string const& folder : base::children(base::join_path(workspace_folder, "instances", style))) {
    if (base::file_name(folder).find(".trash-") != std::string_view::npos) continue;
    if (!is_folder(folder)) continue;
    if (!instance_folder_gone(folder, now_ms, grace_seconds)) continue;
    if (os::fs::rename(os::fs::from_utf8(folder), os::fs::from_utf8(std::format("{}.trash-{}", folder, token))))
      ++renamed;
  }
  return renamed;
}

}  // namespace orchestrator::cache

namespace orchestrator::cache {

std::optional<std::uint64_t> parse_bytes(std::string_view text) {
  constexpr std::uint64_t ALL = std::numeric_limits<std::uint64_t>::max();
  if (text == "unlimited") return ALL;
  std::uint64_t multiplier = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': multiplier = 1ULL << 10; break;
      case 'M': case 'm': multiplier = 1ULL << 20; break;
      case 'G': case 'g': multiplier = 1ULL << 30; break;
      default: break;
    }
    if (multiplier != 1) text.remove_suffix(1);
  }
  auto value = base::parse_integer<std::uint64_t>(text);
  if (!value) return std::nullopt;
  if (*value != 0 && multiplier > ALL / *value) return ALL;
  return *value * multiplier;
}

}  // namespace orchestrator::cache

namespace orchestrator {

SweepStart prepare_sweep(Workspace& workspace, lsp::json const& request) {
  SweepStart start;
  start.start = true;
  if (auto const* dry = lsp::find(request, "dryRun"); dry != nullptr && dry->is_boolean()) {
    start.dry_run = dry->get<bool>();
  }
  start.root = workspace.root();
  start.request = request.is_object() ? request : lsp::json::object();
  Workspace::Impl const& impl = workspace.impl();
  start.workspace_folder = impl.workspace_folder;
  start.working_directory = impl.cache_directory_;
  start.key = std::string(base::file_name(impl.workspace_folder));
  start.token = impl.lease_token;
  start.grace_seconds = impl.options.settings.seconds_value("cache.instanceGrace");
  cache::Budget const budget = impl.cache_budget();
  start.per_workspace = budget.per_workspace;
  start.total = budget.total;
  return start;
}

lsp::json run_prepared_sweep(SweepStart start) {
  cache::Sweep sweep;
  cache::Budget const budget{start.per_workspace, start.total};
  std::int64_t const now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (!start.workspace_folder.empty()) {
    sweep += cache::sweep_instances(start.workspace_folder, now, start.grace_seconds, start.dry_run);
    for (std::string const& context : cache::contexts_of(start.working_directory))
      sweep += cache::sweep_copies(cache::modules_root(context), base::file_time_now(), start.dry_run);
    // The budget over every workspace has no dry form: a dry run leaves it.
    if (!start.dry_run)
      sweep += cache::enforce_budget(base::parent_path(start.workspace_folder, base::host_path_style()), budget,
                                     start.key, now);
  }
  lsp::json report = start.working_directory.empty() ? lsp::json(nullptr)
                                                      : cache::report(start.working_directory, budget, now, start.token);
  return {{"origin", "command"},   {"command", "sweep"},          {"dryRun", start.dry_run},
          {"bytes", sweep.bytes},  {"files", sweep.files},        {"instances", sweep.instances},
          {"failed", sweep.failed}, {"report", std::move(report)}};
}

std::uint64_t reset_cache(Workspace& workspace) {
  Workspace::Impl& impl = workspace.impl();
  std::uint64_t freed = 0;
  for (auto& engine : impl.engines) freed += engine->clear_cache_on_request();
  base::log::info("the cache of {} was reset on request ({} bytes freed)", workspace.root(), freed);
  if (impl.model != nullptr) impl.replan();
  // Clearing its cache leaves clangd stopped; the user still expects one
  // running, with or without a model to plan from.
  if (impl.core_engine != nullptr) impl.core_engine->restart_on_request();
  if (impl.model != nullptr) impl.start_model_load();
  impl.update_status();
  return freed;
}

lsp::json cache_report(Workspace& workspace) {
  lsp::json report = workspace.impl().cache_report_();
  if (!report.is_object()) report = lsp::json::object();
  report["root"] = workspace.root();
  report["key"] = workspace.key();
  report["cacheDirectory"] = workspace.cache_directory();
  return report;
}

}  // namespace orchestrator
