// The `cache` command: what every workspace cache holds, the removal of
// whole workspace caches by name, the sweep of what no engine needs any
// more in the workspaces no running instance has open, and the prompts for
// a local coding agent. It works on the cache directory alone, on the
// calling thread; no session, engine or child process is started.
#include "cli/cache.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <format>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/home.h"
#include "base/path.h"
#include "base/version.h"
#include "bundle/writer.h"
#include "cli/commands.h"
#include "engine/clangd/disklayout.h"
#include "orchestrator/cache/cache.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

namespace {

using json = lsp::json;
namespace cache = orchestrator::cache;

// The limits the report judges against, whatever the settings say.
constexpr cache::Budget REPORT_LIMITS{4294967296ULL, 17179869184ULL};
constexpr std::uint64_t DEFAULT_INSTANCE_GRACE = 86400;

base::PathStyle host_style() {
  return os::host() == os::platform::windows ? base::PathStyle::windows : base::PathStyle::posix;
}
std::string join(std::string_view a, std::string_view b) { return base::join_path(a, b, host_style()); }
double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1000000.0; }
void out(std::string const& line) { (void)os::stdio::write_output(line + "\n"); }
void err(std::string const& line) { (void)os::stdio::write_error(line + "\n"); }
void print_json(json const& value) {
  (void)os::stdio::write_output(value.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

std::uint64_t unsigned_of(json const& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer())
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, found->get<std::int64_t>()));
  return 0;
}
json member_or(json const& object, std::string_view key, json fallback) {
  if (!object.is_object()) return fallback;
  auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}
std::string text_or(json const& object, std::string_view key, std::string fallback) {
  json value = member_or(object, key, nullptr);
  return value.is_string() ? value.get<std::string>() : fallback;
}

// A non-empty option value; an empty one counts as not given.
std::optional<std::string> given(cmdline::detail::ParsedArgs const& args, std::string_view name) {
  auto value = args.value(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool is_folder(std::string const& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(os::fs::from_utf8(path), ec).type() == std::filesystem::file_type::directory;
}

json prompt_facts() {
  static constexpr std::string_view OS_NAMES[] = {"linux", "macos", "windows", "quarvel", "emscripten"};
  auto const host = static_cast<std::size_t>(os::host());
  return {{"arch", "x64"},
          {"bundlesDirectory", bundle::default_directory()},
          {"cacheRoot", base::cache_directory()},
          {"logDirectory", join(base::cache_directory(), "logs")},
          {"os", host < std::size(OS_NAMES) ? OS_NAMES[host] : "unknown"},
          {"version", std::string(base::VERSION)}};
}

struct Row {
  std::string name;
  std::uint64_t modules = 0;
  std::uint64_t canonical_bytes = 0;
  std::uint64_t copies_bytes = 0;
  std::uint64_t instance_bytes = 0;
  std::uint64_t trash_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t instance_count = 0;
  std::string level;
  json document;
};

void report(std::string const& workspaces, bool instances, bool modules, bool as_json) {
  auto const now = std::chrono::system_clock::now();
  std::vector<Row> rows;
  json entries = json::array();
  for (std::string const& folder : base::children(workspaces)) {
    if (!is_folder(folder)) continue;
    json document = cache::report(*engine::clangd::disk_layout(), folder, REPORT_LIMITS, now, "");
    std::string const name(base::file_name(folder));
    if (as_json) {
      json entry = {{"workspace", name},
                    {"directory", folder},
                    {"modules", unsigned_of(document, "modules")},
                    {"bytes", unsigned_of(document, "bytes")},
                    {"level", text_or(document, "level", "ok")}};
      for (char const* key : {"canonical", "copies", "instances", "trash", "limits"})
        entry[key] = member_or(document, key, json::object());
      if (!instances) entry["largest"] = member_or(document, "largest", json::array());
      entries.push_back(std::move(entry));
      continue;
    }
    rows.push_back({name, unsigned_of(document, "modules"), unsigned_of(member_or(document, "canonical", {}), "bytes"),
                    unsigned_of(member_or(document, "copies", {}), "bytes"),
                    unsigned_of(member_or(document, "instances", {}), "bytes"),
                    unsigned_of(member_or(document, "trash", {}), "bytes"), unsigned_of(document, "bytes"),
                    unsigned_of(member_or(document, "instances", {}), "count"), text_or(document, "level", "ok"),
                    std::move(document)});
  }
  if (as_json) {
    print_json({{"root", workspaces},
                {"logDirectory", join(base::cache_directory(), "logs")},
                {"bundlesDirectory", bundle::default_directory()},
                {"workspaces", std::move(entries)}});
    return;
  }
  if (rows.empty()) {
    out(std::format("marnel cache: no workspace cache under {}", workspaces));
    return;
  }
  std::ranges::stable_sort(rows, {}, &Row::total_bytes);
  std::ranges::reverse(rows);
  if (instances) {
    out(std::format("{:<44} {:>8} {:>10} {}", "workspace", "instances", "bytes", "level"));
    for (Row const& row : rows)
      out(std::format("{:<44} {:>8} {:>8.1f}M {}", row.name, row.instance_count, megabytes(row.instance_bytes),
                      row.level));
    return;
  }
  out(std::format("{:<44} {:>8} {:>8} {:>8} {:>8} {:>9}", "workspace", "modules", "canonical", "copies", "instances",
                  "total"));
  std::uint64_t total = 0;
  for (Row const& row : rows) {
    out(std::format("{:<44} {:>8} {:>7.1f}M {:>7.1f}M {:>7.1f}M {:>7.1f}M {}", row.name, row.modules,
                    megabytes(row.canonical_bytes), megabytes(row.copies_bytes), megabytes(row.instance_bytes),
                    megabytes(row.total_bytes), row.level));
    total += row.total_bytes;
    if (!modules) continue;
    json const largest = member_or(row.document, "largest", json::array());
    if (!largest.is_array()) continue;
    for (json const& module : largest)
      out(std::format("    {:>9.1f}M  {} ({} copies)", megabytes(unsigned_of(module, "bytes")),
                      text_or(module, "module", ""), unsigned_of(module, "copies")));
  }
  out(std::format("{:<44} {:>49.1f}M", "total", megabytes(total)));
  out("");
  out(
      std::format("The budget is 4.0G a workspace ({}G all workspaces together) and counts everything; a cache over "
                  "it after a sweep is reported, never taken from the published BMIs.",
                  static_cast<double>(REPORT_LIMITS.total) / 1000000000.0));
}

// "--clean": whole workspace caches by name prefix, or all of them. One a
// live instance uses stays unless forced: its server is reading it.
void clean(std::string const& workspaces, std::string const& prefix, bool force, int& code) {
  auto const now = std::chrono::system_clock::now();
  std::uint64_t count = 0, bytes = 0, skipped = 0;
  for (std::string const& entry : base::children(workspaces)) {
    std::string const name(base::file_name(entry));
    if (prefix != "all" && !name.starts_with(prefix)) continue;
    if (!force && is_folder(entry) && cache::workspace_open(entry, now)) {
      out(std::format("  {} is in use by a running instance; left as it is (--force removes it)", name));
      ++skipped;
      continue;
    }
    std::uint64_t const size = cache::tree_bytes(entry);
    (void)cache::remove_tree(entry);
    out(std::format("  removed {} ({:.1f} MB)", name, megabytes(size)));
    ++count;
    bytes += size;
  }
  if (count == 0 && skipped == 0) {
    err(std::format("marnel cache: no workspace cache matches {}", prefix));
    code = EXIT_NEGATIVE;
    return;
  }
  out(std::format("marnel cache: {} workspace(s), {:.1f} MB freed{}", count, megabytes(bytes),
                  skipped != 0 ? std::format("; {} workspace(s) in use skipped", skipped) : std::string()));
  code = EXIT_OK;
}

}  // namespace

// Seconds of an age such as "600s", "30m", "7d" or "90"; none when the text
// does not read, also when its number or the seconds do not fit 64 bits.
std::optional<std::uint64_t> parse_age(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t unit = 1;
  switch (text.back()) {
    case 's':
    case 'S':
      unit = 1;
      text.remove_suffix(1);
      break;
    case 'm':
    case 'M':
      unit = 60;
      text.remove_suffix(1);
      break;
    case 'h':
    case 'H':
      unit = 3600;
      text.remove_suffix(1);
      break;
    case 'd':
    case 'D':
      unit = 86400;
      text.remove_suffix(1);
      break;
    default: break;
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : text) {
    auto const digit = static_cast<std::uint64_t>(c - '0');
    if (number > (cache::UNLIMITED - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  // The age becomes a signed nanosecond offset of the file clock.
  constexpr std::uint64_t MOST_SECONDS =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;
  if (number > MOST_SECONDS / unit) return std::nullopt;
  return number * unit;
}

namespace {

void prune(std::string const& workspaces, cmdline::detail::ParsedArgs const& args, int& code) {
  std::optional<std::uint64_t> age = 0;
  if (auto text = given(args, "older-than")) {
    age = parse_age(*text);
    if (!age) {
      err(std::format("marnel cache: --older-than does not read {}", *text));
      code = EXIT_NEGATIVE;
      return;
    }
  }
  std::optional<std::uint64_t> size;
  if (auto text = given(args, "max-size")) {
    size = cache::parse_bytes(*text);
    if (!size) {
      err(std::format("marnel cache: --max-size does not read {}", *text));
      code = EXIT_NEGATIVE;
      return;
    }
  }
  bool const dry_run = args.is_flag_set("dry-run");
  bool const only_instances = args.is_flag_set("instances");
  auto const now = std::chrono::system_clock::now();
  std::int64_t const file_now = base::file_time_now();
  std::int64_t const cutoff = file_now - static_cast<std::int64_t>(*age) * 1'000'000'000;
  std::int64_t const grace = static_cast<std::int64_t>(*age > 0 ? *age : DEFAULT_INSTANCE_GRACE);
  engine::DiskLayout const& disk = *engine::clangd::disk_layout();
  cache::Sweep total;
  std::uint64_t skipped = 0;
  for (std::string const& folder : base::children(workspaces)) {
    if (!is_folder(folder)) continue;
    if (cache::workspace_open(folder, now)) {
      out(std::format("  {} is in use by a running instance; left as it is", base::file_name(folder)));
      ++skipped;
      continue;
    }
    if (!only_instances) {
      for (std::string const& context : cache::contexts_of(folder))
        total += cache::sweep_copies(disk, disk.module_cache(context), cutoff, dry_run);
      total += cache::sweep_stale_builds(disk, folder, dry_run);
      total += cache::sweep_trash(folder, dry_run);
    }
    total += cache::sweep_instances(disk, folder, now, grace, dry_run);
    total += cache::sweep_abandoned_folders(disk, folder, dry_run);
  }
  if (size && !dry_run) total += cache::enforce_budget(disk, workspaces, {*size, *size}, "", now);
  std::string parts;
  if (total.instances != 0)
    parts += std::format(", {} instance director{}", total.instances, total.instances == 1 ? "y" : "ies");
  if (total.failed != 0) parts += std::format(", {} could not be removed", total.failed);
  if (skipped != 0) parts += std::format("; {} workspace(s) in use skipped", skipped);
  out(std::format("marnel cache: {:.1f} MB {}", megabytes(total.bytes), parts));
  code = EXIT_OK;
}

}  // namespace

cmdline::App cache_command(bool& handled, int& code) {
  cmdline::App app("cache");
  app.description("What the workspace caches hold: modules, size, and what a cold start would rebuild");
  app.option("clean").takes_value(true).help("Remove one workspace's cache by name prefix, or `all`");
  app.option("prune").help(
      "Remove what no engine holds in every workspace no instance has open: copies, stale command directories, trash, "
      "dead instance directories, and what a --max-size asks for");
  app.option("instances").help("With a report: only the instance directories. With --prune: only those are removed");
  app.option("older-than")
      .takes_value(true)
      .help("With --prune: only copies and instance directories older than this (600s, 30m, 7d)");
  app.option("max-size")
      .takes_value(true)
      .help("With --prune: keep removing copies until the workspaces fit this size (4G, 512M, bytes)");
  app.option("dry-run").help("With --prune: report what would be removed, remove nothing");
  app.option("prompt").takes_value(true).help("Print the troubleshooting prompt for a local agent: agent | issue");
  app.option("modules").help("List the largest cached modules of each workspace");
  app.option("format").takes_value(true).check(cmdline::one_of({"text", "json"})).help("text (default) | json");
  app.option("force").help("With --clean: also remove the caches of workspaces a running instance uses");
  app.action([&handled, &code](cmdline::detail::ParsedArgs const& args) {
    handled = true;
    std::string const workspaces = join(base::cache_directory(), "workspaces");
    bool const as_json = args.value("format").value_or("") == "json";
    if (auto prompt = given(args, "prompt")) {
      if (*prompt != "agent" && *prompt != "issue") {
        err(std::format("marnel cache --prompt: agent or issue, not {}", *prompt));
        code = EXIT_NEGATIVE;
        return;
      }
      json const facts = prompt_facts();
      out(*prompt == "agent" ? cache::agent_prompt(facts) : cache::issue_prompt(facts));
      code = EXIT_OK;
      return;
    }
    if (!is_folder(workspaces)) {
      if (as_json) {
        print_json({{"root", workspaces}, {"workspaces", json::array()}});
      } else {
        out(std::format("marnel cache: no workspace cache at {}", workspaces));
      }
      code = EXIT_OK;
      return;
    }
    if (auto prefix = given(args, "clean")) {
      clean(workspaces, *prefix, args.is_flag_set("force"), code);
      return;
    }
    if (args.is_flag_set("prune")) {
      prune(workspaces, args, code);
      return;
    }
    report(workspaces, args.is_flag_set("instances"), args.is_flag_set("modules"), as_json);
    code = EXIT_OK;
  });
  return app;
}

}  // namespace cli
