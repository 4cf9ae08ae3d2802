// The module-cache sweeps, the budget over all workspace folders and the
// cache report of one working directory. Nothing here keeps state or takes
// a lock: several server processes may sweep one cache at once, and what
// protects a running instance is its fresh lease and instance records,
// which are checked again right before anything of its folder goes.
#include <algorithm>
#include <filesystem>
#include <limits>

#include "base/path.h"
#include "base/text.h"
#include "orchestrator/cache.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator::cache {

namespace {

// One below WorkspaceLease::STALE_MS because fresh() includes its bounds: a heartbeat 29999 ms old
// still counts, one of 30000 ms does not, as in lease_held.
constexpr std::int64_t LEASE_FRESH_MS = 29999;
constexpr std::int64_t RECORD_FRESH_MS = 59999;

base::PathStyle style() { return base::host_path_style(); }
std::string join(std::string_view a, std::string_view b) { return base::join_path(a, b, style()); }

// Links are files here: a walk never leaves the folder it was given.
bool is_folder(std::string const& path) {
  std::error_code ec;
  // On an error the type is not directory, so a missing or unreadable path is no folder either.
  return std::filesystem::symlink_status(os::fs::from_utf8(path), ec).type() == std::filesystem::file_type::directory;
}

std::optional<std::int64_t> json_int(std::string const& path, std::string_view member) {
  auto text = os::fs::read(os::fs::from_utf8(path));
  if (!text) return std::nullopt;
  auto parsed = lsp::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return lsp::int_at(*parsed, member);
}

// The window holds in both directions, so a time far ahead of the clock does not keep a folder
// open for good. With now_ms 100000 and a window of 29999, times from 70001 to 129999 are fresh.
bool fresh(std::optional<std::int64_t> at, std::int64_t now_ms, std::int64_t window) {
  return at && *at > 0 && *at >= now_ms - window && *at <= now_ms + window;
}

struct Measured {
  std::uint64_t bytes = 0;
  // The lowest value stands for "no file seen": an empty folder is older than any cutoff and sorts
  // first among the idle ones.
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
};

// Adds to what is already there, so one Measured can sum several folders, as report does for the
// instances.
void measure(std::string const& path, Measured& into) {
  for (std::string const& child : base::children(path)) {
    if (is_folder(child)) {
      measure(child, into);
      continue;
    }
    if (auto stamp = base::file_stamp(child)) {
      into.bytes += stamp->size;
      into.newest = std::max(into.newest, stamp->modified);
    }
  }
}

// Removes one file or a whole tree, counting what went into the sweep.
void remove_counted(std::string const& path, Sweep& sweep, bool count_files) {
  // Measured first, since nothing is left to measure afterwards. A removal that fails adds no
  // bytes, even if part of the tree is gone.
  Measured measured;
  if (is_folder(path)) {
    measure(path, measured);
  } else if (auto stamp = base::file_stamp(path)) {
    measured.bytes = stamp->size;
  }
  if (!os::fs::remove_tree(os::fs::from_utf8(path))) {
    ++sweep.failed;
    return;
  }
  sweep.bytes += measured.bytes;
  if (count_files) ++sweep.files;
}

bool digits(std::string_view text, std::size_t count) {
  return text.size() == count && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The module name of a versioned copy's stem ("m-20250304-050607-12"), or
// none when the stem is not one.
std::optional<std::string_view> copy_of(std::string_view stem) {
  // From the right: "-<digits>", "-<6 digits>", "-<8 digits>".
  std::size_t const c = stem.rfind('-');
  // In "m-20250304-050607-12" c is 17, b is 10 and a is 1, which leaves "m". Searching from the
  // right lets the module name hold hyphens of its own.
  if (c == std::string_view::npos || c + 1 == stem.size()) return std::nullopt;
  std::string_view const serial = stem.substr(c + 1);
  if (!std::ranges::all_of(serial, [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
  std::size_t const b = stem.rfind('-', c == 0 ? 0 : c - 1);
  if (b == std::string_view::npos || !digits(stem.substr(b + 1, c - b - 1), 6)) return std::nullopt;
  // Nothing is left for a date and a name, and b - 1 below would wrap. "-123456" ends here, with c
  // and b both 0.
  if (b == 0) return std::nullopt;
  std::size_t const a = stem.rfind('-', b - 1);
  if (a == std::string_view::npos || a == 0 || !digits(stem.substr(a + 1, b - a - 1), 8)) return std::nullopt;
  return stem.substr(0, a);
}

bool versioned_copy(std::string const& path) {
  std::string_view const name = base::file_name(path);
  if (!name.ends_with(".pcm")) return false;
  auto module = copy_of(name.substr(0, name.size() - 4));
  if (!module) return false;
  // A copy counts only while the plain file lies beside it: without "m.pcm",
  // "m-20250304-050607-12.pcm" is left alone.
  return base::is_file(join(base::parent_path(path, style()), std::string(*module) + ".pcm"));
}

void sweep_copies_into(std::string const& folder, std::int64_t older_than, bool dry_run, Sweep& sweep) {
  for (std::string const& entry : base::children(folder)) {
    if (is_folder(entry)) {
      sweep_copies_into(entry, older_than, dry_run, sweep);
      continue;
    }
    auto stamp = base::file_stamp(entry);
    if (!stamp || stamp->modified >= older_than || !versioned_copy(entry)) continue;
    // A dry run skips only the removal and fills the same counters, so its result tells what a
    // real sweep would free.
    if (!dry_run && !os::fs::remove(os::fs::from_utf8(entry))) {
      ++sweep.failed;
      continue;
    }
    sweep.bytes += stamp->size;
    ++sweep.files;
  }
}

// "answers.json.tmp-0123456789abcdef" and the like, left by a writer that
// ended before its rename.
void sweep_leftover_temps(std::string const& folder, std::int64_t before, Sweep& sweep) {
  for (std::string const& entry : base::children(folder)) {
    if (is_folder(entry)) {
      sweep_leftover_temps(entry, before, sweep);
      continue;
    }
    if (base::file_name(entry).find(".tmp-") == std::string_view::npos) continue;
    auto stamp = base::file_stamp(entry);
    // A recent one may belong to a writer that has yet to rename it. Open workspaces are swept
    // too, so age is all that tells the two apart.
    if (!stamp || stamp->modified >= before) continue;
    remove_counted(entry, sweep, true);
  }
}

// What a workspace keeps beside its module caches and can make again.
void sweep_unused(std::string const& folder, Sweep& sweep) {
  for (char const* kept : {"tokens", "answers"}) {
    std::string const path = join(folder, kept);
    if (is_folder(path)) remove_counted(path, sweep, false);
  }
  for (std::string const& entry : base::children(folder)) {
    std::string_view const name = base::file_name(entry);
    if (name.starts_with("model.") && name.ends_with(".json") && !is_folder(entry)) remove_counted(entry, sweep, true);
  }
}

}  // namespace

// Goes by written times alone and asks for no process, so the folder of a crashed server counts as
// open until its records age. Shared instances hold no lease; their own records below "instances"
// keep the folder open when its owner is gone.
bool workspace_open(std::string_view workspace_folder, std::int64_t now_ms) {
  std::string const folder(workspace_folder);
  if (fresh(json_int(join(folder, "owner.lease"), "heartbeat"), now_ms, LEASE_FRESH_MS)) return true;
  if (fresh(json_int(join(folder, "instance.json"), "at"), now_ms, RECORD_FRESH_MS)) return true;
  for (std::string const& instance : base::children(join(folder, "instances"))) {
    if (is_folder(instance) && fresh(json_int(join(instance, "instance.json"), "at"), now_ms, RECORD_FRESH_MS))
      return true;
  }
  return false;
}

std::vector<std::string> contexts_of(std::string_view directory) {
  std::vector<std::string> contexts;
  for (std::string& entry : base::children(join(directory, "contexts")))
    if (is_folder(entry)) contexts.push_back(std::move(entry));
  return contexts;
}

std::string modules_root(std::string_view context) { return join(context, "cdb/.cache/clangd/modules"); }

Sweep sweep_copies(std::string_view root, std::int64_t older_than, bool dry_run) {
  Sweep sweep;
  // A context without a module cache gives an empty sweep, so callers need not look first.
  if (is_folder(std::string(root))) sweep_copies_into(std::string(root), older_than, dry_run, sweep);
  return sweep;
}

// Three steps, each harsher than the last: old temporary files go everywhere, then what long
// unused workspaces keep, then module copies of idle workspaces while the total is over budget.
// The caller's own workspace and open ones count towards the total but lose only temporary files,
// so the total may stay above the budget.
Sweep enforce_budget(std::string_view workspaces_directory, Budget const& budget, std::string_view own_key,
                     std::int64_t now_ms) {
  Sweep sweep;
  // File stamps are compared with this clock, in nanoseconds, and the JSON records with now_ms. At
  // 0 or below, the first two steps are skipped.
  std::int64_t const file_now = base::file_time_now();
  struct Candidate {
    std::string folder;
    Measured measured;
  };
  std::vector<Candidate> idle;
  std::uint64_t total = 0;
  for (std::string const& folder : base::children(workspaces_directory)) {
    if (!is_folder(folder)) continue;
    // Before measuring, so that the bytes freed here never enter the total.
    if (file_now > 0) sweep_leftover_temps(folder, file_now - LEFTOVER_TEMP_NS, sweep);
    Measured measured;
    measure(folder, measured);
    total += measured.bytes;
    if (base::file_name(folder) == own_key || workspace_open(folder, now_ms)) continue;
    idle.push_back({folder, measured});
  }
  // Unused for 90 days: the kept answers, tokens and models go, whatever
  // the total. The lease is read again first, since an instance may have
  // opened the folder while it was measured.
  std::int64_t const unused_before = file_now - UNUSED_WORKSPACE_MS * 1'000'000;
  for (Candidate const& candidate : idle) {
    // One newer file anywhere in the folder keeps all of it.
    if (file_now <= 0 || candidate.measured.newest >= unused_before) continue;
    if (workspace_open(candidate.folder, now_ms)) continue;
    Sweep unused;
    sweep_unused(candidate.folder, unused);
    // The folder may have grown since it was measured. The minimum stops the unsigned total at 0
    // instead of letting it wrap.
    total -= std::min(total, unused.bytes);
    sweep += unused;
  }
  if (budget.total == std::numeric_limits<std::uint64_t>::max() || total <= budget.total) return sweep;
  // The workspaces left untouched the longest give up their copies first.
  std::ranges::sort(idle, [](Candidate const& a, Candidate const& b) { return a.measured.newest < b.measured.newest; });
  for (Candidate const& candidate : idle) {
    if (total <= budget.total) break;
    if (workspace_open(candidate.folder, now_ms)) continue;
    for (std::string const& context : contexts_of(candidate.folder)) {
      // With the present as cutoff, copies go whatever their age. The total is compared again only
      // before the next workspace, so one workspace loses its copies in all its contexts.
      Sweep copies = sweep_copies(modules_root(context), file_now, false);
      total -= std::min(total, copies.bytes);
      sweep += copies;
    }
  }
  return sweep;
}

lsp::json report(std::string_view working_directory, Budget const& budget, std::int64_t now_ms,
                 std::string_view token) {
  std::string const directory(working_directory);
  Measured all;
  measure(directory, all);
  Sweep copies;
  for (std::string const& context : contexts_of(directory))
    copies += sweep_copies(modules_root(context), std::numeric_limits<std::int64_t>::max(), true);
  std::uint64_t instance_count = 0;
  Measured instance_bytes;
  for (std::string const& instance : base::children(join(directory, "instances"))) {
    if (!is_folder(instance)) continue;
    // Folders are counted, whether or not their instance still runs.
    ++instance_count;
    measure(instance, instance_bytes);
  }
  std::string level = "ok";
  if (budget.per_workspace != std::numeric_limits<std::uint64_t>::max()) {
    // Dividing first keeps the product from overflowing. With a limit of 1000, 800 bytes are "ok",
    // 801 to 1000 "near" and 1001 "over".
    if (all.bytes > budget.per_workspace)
      level = "over";
    else if (all.bytes > budget.per_workspace / 10 * 8)
      level = "near";
  }
  return {{"bytes", all.bytes},
          {"level", level},
          {"copies", {{"count", copies.files}, {"bytes", copies.bytes}}},
          {"instances", {{"count", instance_count}, {"bytes", instance_bytes.bytes}}},
          {"limits", {{"perWorkspace", budget.per_workspace}, {"total", budget.total}}},
          {"at", now_ms},
          {"token", token}};
}

}  // namespace orchestrator::cache
