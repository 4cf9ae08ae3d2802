// The cache report of one workspace folder, and the two prompts a person
// hands to a coding agent with it.
#include <algorithm>
#include <format>
#include <map>
#include <set>
#include <vector>

#include "base/path.h"
#include "orchestrator/cache/cache.h"
#include "orchestrator/cache/cachewalk.h"

namespace orchestrator::cache {

namespace {

using json = lsp::json;

constexpr std::string_view REPOSITORY = "https://github.com/marnel-lsp/marnel";
constexpr std::string_view NEW_BUG_REPORT = "https://github.com/marnel-lsp/marnel/issues/new?template=bug_report.yml";
constexpr std::string_view UNKNOWN = "(unknown)";
// Bounds only the "largest" list of the report; modules cut off there still count in "modules" and
// in the byte sums.
constexpr std::size_t LARGEST = 20;

struct Counts {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// What the copies of one module take together, summed over all contexts of the workspace folder.
struct ModuleCopies {
  std::uint64_t bytes = 0;
  std::uint64_t copies = 0;
};

// A fact as the prompts write it.
std::string fact(json const& facts, std::string_view key) {
  // Tested first, so that string_at is only asked about an object. An engine entry that is a bare
  // text instead of an object therefore reads "(unknown)" for both its name and its version.
  if (!facts.is_object()) return std::string(UNKNOWN);
  std::string text = lsp::string_at(facts, key).value_or("");
  return text.empty() ? std::string(UNKNOWN) : text;
}

// Gives the text that directly follows "- engines:" in the agent prompt, which has no space or
// line break of its own. Each engine therefore brings a leading line break and the fallback a
// leading space. An absent list, one that is not an array and an empty one all end in the
// fallback.
std::string engines_text(json const& facts) {
  std::string text;
  json const* engines = facts.is_object() ? lsp::find(facts, "engines") : nullptr;
  if (engines != nullptr && engines->is_array()) {
    for (json const& engine : *engines)
      text += std::format("\n- engine: {} {}", fact(engine, "name"), fact(engine, "version"));
  }
  return text.empty() ? std::string(" (none listed; ask the running server, or read its log)") : text;
}

// Every module file below a folder, in walk order; hidden folders too, since
// an engine may keep its published files in one.
void module_files(std::string const& folder, std::vector<std::string>& out) {
  // Appends to the list without clearing it, so report can gather two roots into one. The folder
  // test comes first: a directory whose name ends in ".pcm" is walked, not listed. A
  // "<copy>.lease" beside a copy fails the ending test and is not counted as a module file.
  for (std::string const& entry : base::children(folder)) {
    if (is_folder(entry)) {
      module_files(entry, out);
    } else if (entry.ends_with(".pcm")) {
      out.push_back(entry);
    }
  }
}

}  // namespace

// Gathers its numbers in separate walks: the contexts for module files and trash, instances/ for
// the records, and finally the whole folder for the total. No lock is held between them, so while
// other processes write or sweep, the parts and the total may stem from slightly different
// moments.
json report(engine::DiskLayout const& disk, std::string_view workspace_folder, Budget const& budget, WallTime now,
            std::string_view own_token) {
  std::string const folder(workspace_folder);
  std::int64_t const now_ms = millis_of(now);
  Counts canonical, copies;
  std::uint64_t trash = 0;
  // Starts at the maximum so that the first copy met replaces it; it is read only when at least
  // one copy was counted.
  std::int64_t oldest_copy = std::numeric_limits<std::int64_t>::max();
  std::map<std::string, ModuleCopies> by_module;
  // Every module the cache holds a file of, canonical or copy.
  std::set<std::string> held;
  json contexts = json::array();
  for (std::string const& context : contexts_of(folder)) {
    Counts context_canonical, context_copies;
    std::string const root = disk.module_cache(context);
    std::vector<std::string> files;
    if (is_folder(root)) module_files(root, files);
    // The module files a running engine process keeps in a folder of its own.
    if (std::string const own = disk.process_module_folder(context); is_folder(own)) module_files(own, files);
    {
      for (std::string const& file : files) {
        auto stamp = base::file_stamp(file);
        // Another process may remove a file between the walk and this look. Such a file is left
        // out of every count, held included.
        if (!stamp) continue;
        std::string_view const name = base::file_name(file);
        std::string const directory = base::parent_path(file, base::host_path_style());
        std::optional<std::string> const module_name = disk.module_of_file(name, directory);
        // A file whose module the layout cannot tell still counts in files and bytes, but not
        // among the modules.
        if (module_name) held.insert(*module_name);
        if (disk.is_copy(name, directory)) {
          context_copies.bytes += stamp->size;
          ++context_copies.files;
          // The same module in several contexts shares one entry: copies of 10 and 20 bytes in two
          // contexts give 30 bytes and 2 copies. Without a module name the file name is the key,
          // so those bytes can still appear among the largest.
          ModuleCopies& module = by_module[module_name.value_or(std::string(name))];
          module.bytes += stamp->size;
          ++module.copies;
          // Stamps are file clock nanoseconds, so the smallest one belongs to the copy written
          // longest ago.
          oldest_copy = std::min(oldest_copy, stamp->modified);
        } else {
          context_canonical.bytes += stamp->size;
          ++context_canonical.files;
        }
      }
    }
    std::string const trash_folder = join(context, "trash");
    std::uint64_t const context_trash = is_folder(trash_folder) ? directory_bytes(trash_folder) : 0;
    contexts.push_back({{"name", base::file_name(context)},
                        {"canonical", {{"files", context_canonical.files}, {"bytes", context_canonical.bytes}}},
                        {"copies", {{"files", context_copies.files}, {"bytes", context_copies.bytes}}},
                        {"trash", {{"bytes", context_trash}}}});
    canonical.files += context_canonical.files;
    canonical.bytes += context_canonical.bytes;
    copies.files += context_copies.files;
    copies.bytes += context_copies.bytes;
    trash += context_trash;
  }

  json list = json::array();
  std::uint64_t instance_count = 0, instance_bytes = 0;
  std::string const instances = join(folder, "instances");
  if (is_folder(instances)) {
    for (std::string const& directory : base::children(instances)) {
      // Folders set aside as "<name>.trash-<x>" lie here too, and are listed and counted like the
      // others until a sweep removes them.
      if (!is_folder(directory)) continue;
      std::uint64_t const bytes = directory_bytes(directory);
      auto record = instance_file(directory);
      if (record) {
        // The test for an empty own_token keeps a caller without a token from matching a record
        // whose token is empty.
        list.push_back({{"token", record->token},
                        {"version", record->version},
                        {"root", record->root},
                        {"at", record->at},
                        {"bytes", bytes},
                        {"shared", record->shared},
                        {"alive", record->alive(now_ms)},
                        {"own", !own_token.empty() && record->token == own_token}});
      } else {
        // Without a record the folder's name stands in for the token. "alive" is false here
        // whatever the folder's age, whereas the sweeps first let a grace period pass, so this
        // entry alone does not mean that the folder may go.
        list.push_back({{"token", base::file_name(directory)},
                        {"version", ""},
                        {"root", ""},
                        {"at", 0},
                        {"bytes", bytes},
                        {"shared", true},
                        {"alive", false},
                        {"own", false}});
      }
      ++instance_count;
      instance_bytes += bytes;
    }
  }

  std::vector<std::pair<std::string, ModuleCopies>> ranked(by_module.begin(), by_module.end());
  // The map hands the modules over in name order and the stable sort keeps that order among
  // equals: a with 10 bytes, b with 30 and c with 10 come out as b, a, c.
  std::ranges::stable_sort(ranked, [](auto const& a, auto const& b) { return a.second.bytes > b.second.bytes; });
  if (ranked.size() > LARGEST) ranked.resize(LARGEST);
  json largest = json::array();
  for (auto const& [module, counted] : ranked)
    largest.push_back({{"module", module}, {"bytes", counted.bytes}, {"copies", counted.copies}});

  // Covers everything below the folder, tokens and instance folders included, so it can exceed the
  // sum of canonical, copies and trash. The level and "over" are judged by this figure.
  std::uint64_t const bytes = directory_bytes(folder);
  std::int64_t oldest_seconds = 0;
  // Nanoseconds become whole seconds, so an age of 90.5 seconds gives 90. A copy stamped in the
  // future would give a negative age and is reported as 0.
  if (copies.files != 0)
    oldest_seconds = std::max<std::int64_t>(0, (base::file_time_now() - oldest_copy) / 1'000'000'000);
  std::string level = "near";
  // Below 70 percent of the limit is "ok", from there up to and including the limit "near", beyond
  // it "over". With 4 GiB, 2 GiB is ok, 3 GiB is near (30 against 28 when multiplied out) and
  // exactly 4 GiB is still near. A limit of 0 is over even for an empty folder.
  if (budget.per_workspace == 0 || bytes > budget.per_workspace) {
    level = "over";
  } else if (bytes * 10 < budget.per_workspace * 7) {
    // Unsigned products on purpose: an unlimited budget wraps to "ok".
    level = "ok";
  }
  return {{"bytes", bytes},
          {"modules", held.size()},
          {"canonical", {{"files", canonical.files}, {"bytes", canonical.bytes}}},
          {"copies", {{"files", copies.files}, {"bytes", copies.bytes}, {"oldestSeconds", oldest_seconds}}},
          {"trash", {{"bytes", trash}}},
          {"tokens", {{"bytes", tree_bytes(join(folder, "tokens"))}}},
          {"instances", {{"count", instance_count}, {"bytes", instance_bytes}, {"list", std::move(list)}}},
          {"largest", std::move(largest)},
          {"limits",
           {{"perWorkspace", budget.per_workspace}, {"total", budget.total}, {"over", bytes > budget.per_workspace}}},
          {"level", level},
          {"contexts", std::move(contexts)}};
}

// The text relies on names from elsewhere: "level ok" is the value report gives, so renaming a
// level there means changing the prompt too. Facts used more than once are read once up front.
std::string agent_prompt(json const& facts) {
  std::string const version = fact(facts, "version"), editor = fact(facts, "editor"),
                    editor_version = fact(facts, "editorVersion"), os = fact(facts, "os"), arch = fact(facts, "arch"),
                    logs = fact(facts, "logDirectory"), bundles = fact(facts, "bundlesDirectory");
  // The arguments fill the braces strictly by position, and several appear twice. All are texts,
  // so two swapped ones still compile and only the prompt reads wrong; a new pair of braces needs
  // its argument at the same place in the list. A missing log directory gives
  // "(unknown)/server-*.log*" in the third check.
  return std::format(
      "You are a local agent helping this workspace's developer check the module cache of marnel (marnel-server), "
      "the C++ modules language server. Everything here stays on this machine: you never upload logs or reports "
      "anywhere.\n"
      "\n"
      "RULES: READ ONLY. Do not delete any file. Do not run anything that removes. Do not change configuration. A "
      "deletion or a report needs the developer's explicit agreement first.\n"
      "\n"
      "Section 1 - facts (verified by the server):\n"
      "- marnel {}, editor {} {}, {}/{}\n"
      "- workspace root: {}\n"
      "- build system: {}\n"
      "- cache root: {}\n"
      "- log directory: {}\n"
      "- diagnostic bundles land in: {}\n"
      "- engines:{}\n"
      "\n"
      "Section 2 - checks to run yourself (each says what healthy looks like); the server's own view, when it runs, "
      "is `marnel report`:\n"
      "1. `marnel cache --format json` - the classified sizes: published BMIs vs copies vs instance directories vs "
      "trash. Healthy: copies near zero, level ok.\n"
      "2. `marnel cache --prune --dry-run` - what a sweep would free; it removes nothing. Healthy: little or "
      "nothing.\n"
      "3. the tail of the newest files matching {}/server-*.log* - Healthy: no clustered `clangd exited "
      "unexpectedly` lines.\n"
      "4. instances/ under the cache root - Healthy: none, or only ones whose instance.json heartbeat is fresh.\n"
      "5. free disk space on the volume the cache root is on.\n"
      "\n"
      "Section 3 - the output contract:\n"
      "Answer the developer in at most five sentences, in this order: the verdict - healthy, reclaimable (about how "
      "much), or looks like a bug; the evidence, numbers and paths; what could be done locally without deleting "
      "anything. Nothing that deletes runs until the developer agrees; --dry-run is always safe.\n"
      "\n"
      "Section 4 - if it looks like a bug:\n"
      "1. Ask first: \"This looks like an marnel bug. Should I draft an issue?\"\n"
      "2. Only after the developer agrees, do all of it yourself:\n"
      "   a. Draft the issue for the repository's bug_report.yml form: version \"marnel {}, editor {} {}\", os "
      "{}/{}, what-happened as one paragraph with the numbers you verified, expected: the cache stays under the "
      "marnel.cache.maxBytes budget. Redact home paths, user names and host names; do not invent numbers.\n"
      "   b. Show the draft to the developer and wait for their approval - nothing is submitted anywhere before they "
      "approve.\n"
      "   c. After approval, open {} in a browser and fill the form with the draft; when that is impractical, give "
      "the draft in your answer for the developer to paste.\n"
      "   d. Logs and diagnostic bundles stay on this machine: name {} so the developer can attach them personally. "
      "You never upload them.",
      version, editor, editor_version, os, arch, fact(facts, "root"), fact(facts, "buildSystem"),
      fact(facts, "cacheRoot"), logs, bundles, engines_text(facts), logs, version, editor, editor_version, os, arch,
      NEW_BUG_REPORT, bundles);
}

std::string issue_prompt(json const& facts) {
  // The numbers come from the analysis the reader already has; only the version, editor, system,
  // build system and bundle folder are filled in here. The "default 4G a workspace" in the text
  // repeats the default of Budget::per_workspace and has to change with it.
  return std::format(
      "Turn the cache analysis you were given into a GitHub issue draft for {}, using the repository's "
      "bug_report.yml template fields. Write it for a person to read: the conclusion first, then the evidence. Show "
      "the draft to the person and wait for their agreement before anything is submitted anywhere; attach nothing "
      "without their say-so.\n"
      "\n"
      "Fields to fill:\n"
      "- version: {} (and the editor when known: {} {})\n"
      "- os: {}/{}\n"
      "- build-system: {} (leave the template's default if the analysis did not say)\n"
      "- what-happened: the conclusion in one paragraph, with the numbers the analysis produced\n"
      "- expected: the cache stays under the configured budget (marnel.cache.maxBytes, default 4G a workspace)\n"
      "- bundle: attach only if the person agrees; bundles are written under {}\n"
      "- steps: the shortest sequence that reproduces it, ending with `marnel cache --format json` output "
      "(redacted)\n"
      "\n"
      "Rules: redact home-directory paths, user names and host names; do not invent numbers the analysis did not "
      "produce; say explicitly when a number is unknown. You never upload anything: the person submits and "
      "attaches.",
      REPOSITORY, fact(facts, "version"), fact(facts, "editor"), fact(facts, "editorVersion"), fact(facts, "os"),
      fact(facts, "arch"), fact(facts, "buildSystem"), fact(facts, "bundlesDirectory"));
}

}  // namespace orchestrator::cache
