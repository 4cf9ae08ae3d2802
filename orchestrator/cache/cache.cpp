#include "orchestrator/cache/cache.h"

#include <algorithm>
#include <format>

#include "base/path.h"
#include "base/text.h"
#include "orchestrator/cache/cachewalk.h"
#include "orchestrator/cache/instance.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator::cache {

namespace {

// A folder set aside rests this long (file clock) before it goes: a write
// under way when it was renamed has landed by then.
constexpr std::int64_t SET_ASIDE_REST_NS = 60LL * 1'000'000'000;
constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
// The newest module builds of each command that stay: the one in use and the
// one before it.
constexpr std::uint64_t STALE_BUILDS_KEPT = 2;

bool is_set_aside(std::string_view name) { return name.find(".trash-") != std::string_view::npos; }

bool lease_alive(std::string const& folder, std::int64_t now_ms) {
  auto lease = read_object(join(folder, "owner.lease"));
  if (!lease) return false;
  return record_alive(int_member(*lease, "pid"), text_member(*lease, "started"), int_member(*lease, "heartbeat"),
                      now_ms, LEASE_WINDOW_MS);
}

bool instance_alive(std::string const& folder, std::int64_t now_ms) {
  auto record = instance_file(folder);
  return record && record->alive(now_ms);
}

// The test behind workspace_open, also made before each budget step.
bool workspace_live(std::string const& folder, std::int64_t now_ms) {
  if (lease_alive(folder, now_ms) || instance_alive(folder, now_ms)) return true;
  std::string const instances = join(folder, "instances");
  if (!is_folder(instances)) return false;
  for (std::string const& child : base::children(instances))
    if (is_folder(child) && instance_alive(child, now_ms)) return true;
  return false;
}

// An instance folder whose instance is gone: its record says so, or without
// one nothing in it was written since the cutoff.
bool instance_gone(std::string const& folder, std::int64_t now_ms, std::int64_t cutoff) {
  if (auto record = instance_file(folder)) return !record->alive(now_ms);
  return newest_modified(folder) < cutoff;
}

// Removes what a lease probe found unlocked; the lease is held while the
// copy goes, so that the changed clangd's own collector skips it meanwhile.
bool remove_copy(std::string const& copy, std::string const& lease_path, os::fs::exclusive_lock& lock) {
  if (!os::fs::remove(os::fs::from_utf8(copy))) return false;
  if (lock.held()) (void)os::fs::remove(os::fs::from_utf8(lease_path));
  lock.release();
  return true;
}

enum class LeaseProbe { none, unlocked, held };

// A copy's read lease: none, unlocked (taken now, into `lock`), or held by
// someone else (or not to be opened, which is treated the same).
LeaseProbe probe_lease(std::string const& lease_path, os::fs::exclusive_lock& lock) {
  auto stamp = base::file_stamp(lease_path);
  if (!stamp) return LeaseProbe::none;
  auto taken = os::fs::exclusive_lock::try_take_existing(os::fs::from_utf8(lease_path));
  if (!taken) {
    // Gone between the stamp and the open: the copy's reader let it go.
    if (taken.error().condition == static_cast<int>(os::condition::not_found)) return LeaseProbe::none;
    return LeaseProbe::held;
  }
  lock = std::move(*taken);
  return LeaseProbe::unlocked;
}

void sweep_into(engine::DiskLayout const& disk, std::string const& folder, std::int64_t older_than, bool dry_run,
                Sweep& sweep) {
  for (std::string const& entry : base::children(folder)) {
    if (is_folder(entry)) {
      sweep_into(disk, entry, older_than, dry_run, sweep);
      continue;
    }
    std::string_view const name = base::file_name(entry);
    if (!name.ends_with(".pcm")) continue;
    auto stamp = base::file_stamp(entry);
    if (!stamp || stamp->modified >= older_than) continue;
    if (!disk.is_copy(name, folder)) continue;
    std::string const lease_path = entry + ".lease";
    os::fs::exclusive_lock lock;
    if (probe_lease(lease_path, lock) == LeaseProbe::held) continue;
    if (!dry_run && !remove_copy(entry, lease_path, lock)) {
      ++sweep.failed;
      continue;
    }
    sweep.bytes += stamp->size;
    ++sweep.files;
  }
}

Sweep removed_as_sweep(Removed removed) { return Sweep{removed.bytes, 0, 0, removed.failed}; }

}  // namespace

bool record_alive(std::int64_t pid, std::string_view started, std::int64_t at, std::int64_t now_ms,
                  std::int64_t window_ms) {
  if (pid > 0 && !started.empty()) return !lease_owner_gone(pid, started);
  return at > 0 && at >= now_ms - window_ms && at <= now_ms + window_ms;
}

bool InstanceFile::alive(std::int64_t now_ms) const { return record_alive(pid, started, at, now_ms, RECORD_WINDOW_MS); }

std::optional<InstanceFile> instance_file(std::string const& directory) {
  auto record = read_object(join(directory, "instance.json"));
  if (!record) return std::nullopt;
  InstanceFile file;
  file.token = text_member(*record, "token");
  file.version = text_member(*record, "version");
  file.root = text_member(*record, "root");
  file.at = int_member(*record, "at");
  file.shared = lsp::find(*record, "shared") != nullptr && lsp::find(*record, "shared")->is_boolean() &&
                lsp::find(*record, "shared")->get<bool>();
  file.pid = int_member(*record, "pid");
  file.started = text_member(*record, "started");
  return file;
}

Sweep& Sweep::operator+=(Sweep const& other) {
  bytes += other.bytes;
  files += other.files;
  instances += other.instances;
  failed += other.failed;
  return *this;
}

std::optional<std::uint64_t> parse_bytes(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text == "unlimited") return UNLIMITED;
  std::uint64_t multiplier = 1;
  switch (text.back()) {
    case 'K':
    case 'k': multiplier = 1ULL << 10; break;
    case 'M':
    case 'm': multiplier = 1ULL << 20; break;
    case 'G':
    case 'g': multiplier = 1ULL << 30; break;
    default: break;
  }
  if (multiplier != 1) text.remove_suffix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    auto const digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UNLIMITED - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value != 0 && multiplier > UNLIMITED / value) return UNLIMITED;
  return value * multiplier;
}

bool workspace_open(std::string_view workspace_folder, WallTime now) {
  return workspace_live(std::string(workspace_folder), millis_of(now));
}

bool others_open(std::string_view workspace_folder, std::string_view working_directory, WallTime now) {
  std::int64_t const now_ms = millis_of(now);
  std::string const folder(workspace_folder);
  std::string const own = base::canonical_path(working_directory);
  auto other = [&](std::string const& place) {
    return !base::same_path(base::canonical_path(place), own, base::host_folds_case());
  };
  if (other(folder) && (lease_alive(folder, now_ms) || instance_alive(folder, now_ms))) return true;
  std::string const instances = join(folder, "instances");
  if (!is_folder(instances)) return false;
  for (std::string const& child : base::children(instances))
    if (is_folder(child) && other(child) && instance_alive(child, now_ms)) return true;
  return false;
}

std::vector<std::string> contexts_of(std::string_view workspace_folder) {
  std::vector<std::string> contexts;
  std::string const folder = join(workspace_folder, "contexts");
  if (!is_folder(folder)) return contexts;
  for (std::string& entry : base::children(folder))
    if (is_folder(entry)) contexts.push_back(std::move(entry));
  return contexts;
}

std::uint64_t tree_bytes(std::string_view path) {
  std::string const text(path);
  return is_folder(text) ? directory_bytes(text) : 0;
}

Removed remove_tree(std::string_view path) {
  std::string const text(path);
  Removed removed;
  if (is_folder(text)) {
    for (std::string const& child : base::children(text)) {
      Removed inner = remove_tree(child);
      removed.bytes += inner.bytes;
      removed.failed += inner.failed;
    }
    if (!os::fs::remove(os::fs::from_utf8(text))) ++removed.failed;
    return removed;
  }
  if (!exists_no_follow(text)) return removed;
  removed.bytes = base::file_stamp(text).value_or(os::fs::stamp{}).size;
  if (!os::fs::remove(os::fs::from_utf8(text))) removed.failed = 1;
  return removed;
}

Sweep sweep_copies(engine::DiskLayout const& disk, std::string_view root, std::int64_t older_than, bool dry_run) {
  Sweep sweep;
  std::string const folder(root);
  if (is_folder(folder)) sweep_into(disk, folder, older_than, dry_run, sweep);
  return sweep;
}

std::uint64_t rename_dead_instances(std::string_view workspace_folder, std::int64_t now_ms, std::string_view suffix,
                                    std::int64_t grace_seconds) {
  std::string const instances = join(workspace_folder, "instances");
  if (!is_folder(instances)) return 0;
  std::int64_t const cutoff = base::file_time_now() - grace_seconds * NS_PER_SECOND;
  std::uint64_t renamed = 0;
  for (std::string const& folder : base::children(instances)) {
    if (!is_folder(folder) || is_set_aside(base::file_name(folder))) continue;
    if (!instance_gone(folder, now_ms, cutoff)) continue;
    if (os::fs::rename(os::fs::from_utf8(folder), os::fs::from_utf8(std::format("{}.trash-{}", folder, suffix))))
      ++renamed;
  }
  return renamed;
}

Sweep sweep_instances(engine::DiskLayout const& disk, std::string_view workspace_folder, WallTime now,
                      std::int64_t grace_seconds, bool dry_run) {
  Sweep sweep;
  std::string const instances = join(workspace_folder, "instances");
  if (!is_folder(instances)) return sweep;
  std::int64_t const now_ms = millis_of(now);
  std::int64_t const file_now = base::file_time_now();
  std::int64_t const cutoff = file_now - grace_seconds * NS_PER_SECOND;
  for (std::string const& folder : base::children(instances)) {
    if (!is_folder(folder)) continue;
    if (is_set_aside(base::file_name(folder))) {
      // Set aside by a live instance's timer: it goes once it has rested
      // and its record, read again now, names no live process.
      if (instance_alive(folder, now_ms) || newest_modified(folder) >= file_now - SET_ASIDE_REST_NS) continue;
    } else if (!instance_gone(folder, now_ms, cutoff)) {
      continue;
    }
    // Its engine's private folder lies elsewhere, named only in here.
    sweep += sweep_abandoned_folders(disk, folder, dry_run);
    if (dry_run) {
      sweep.bytes += directory_bytes(folder);
      ++sweep.instances;
      continue;
    }
    Removed removed = remove_tree(folder);
    sweep.bytes += removed.bytes;
    sweep.failed += removed.failed;
    if (removed.failed == 0) ++sweep.instances;
  }
  return sweep;
}

Sweep sweep_abandoned_folders(engine::DiskLayout const& disk, std::string_view workspace_folder, bool dry_run) {
  Sweep sweep;
  for (std::string const& context : contexts_of(workspace_folder)) {
    if (dry_run) {
      sweep.bytes += tree_bytes(disk.abandoned_folder(context));
      continue;
    }
    engine::ClearedFolder const cleared = disk.clear_abandoned_folder(context);
    sweep.bytes += cleared.bytes;
    sweep.failed += cleared.failed ? 1 : 0;
  }
  return sweep;
}

Sweep sweep_trash(std::string_view workspace_folder, bool dry_run) {
  Sweep sweep;
  for (std::string const& context : contexts_of(workspace_folder)) {
    std::string const trash = join(context, "trash");
    if (!is_folder(trash)) continue;
    if (dry_run) {
      sweep.bytes += directory_bytes(trash);
    } else {
      sweep += removed_as_sweep(remove_tree(trash));
    }
  }
  return sweep;
}

Sweep sweep_stale_builds(engine::DiskLayout const& disk, std::string_view workspace_folder, bool dry_run) {
  Sweep sweep;
  for (std::string const& context : contexts_of(workspace_folder)) {
    for (std::string const& build : disk.stale_module_builds(context, STALE_BUILDS_KEPT)) {
      if (dry_run) {
        sweep.bytes += tree_bytes(build);
      } else {
        sweep += removed_as_sweep(remove_tree(build));
      }
    }
  }
  return sweep;
}

Sweep enforce_budget(engine::DiskLayout const& disk, std::string_view workspaces_directory, Budget const& budget,
                     std::string_view own_key, WallTime now) {
  Sweep sweep;
  std::string const workspaces(workspaces_directory);
  if (!is_folder(workspaces) || budget.total == UNLIMITED) return sweep;
  std::int64_t const now_ms = millis_of(now);
  struct Candidate {
    std::string path;
    std::int64_t newest = 0;
  };
  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  for (std::string const& folder : base::children(workspaces)) {
    if (!is_folder(folder)) continue;
    Measured measured = measure(folder);
    total += measured.bytes;
    if (base::file_name(folder) == own_key || workspace_live(folder, now_ms)) continue;
    candidates.push_back({folder, measured.newest});
  }
  if (total <= budget.total) return sweep;
  std::ranges::stable_sort(candidates, {}, &Candidate::newest);

  // Oldest first; an instance may have opened a folder since it was
  // measured, so its liveness is asked again first. Only versioned copies
  // go: published module files and builds belong to whoever opens the
  // folder next, so the total may stay above the limit.
  for (Candidate const& candidate : candidates) {
    if (total <= budget.total) break;
    if (workspace_live(candidate.path, now_ms)) continue;
    for (std::string const& context : contexts_of(candidate.path)) {
      Sweep const step = sweep_copies(disk, disk.module_cache(context), base::file_time_now(), false);
      sweep += step;
      total -= std::min(total, step.bytes);
    }
  }
  return sweep;
}

}  // namespace orchestrator::cache
