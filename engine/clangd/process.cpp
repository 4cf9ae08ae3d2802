/*
 * Turns a ProcessConfig into a clangd command line, runs that clangd as a child over an LSP
 * connection, and reads facts back from the lines it logs. The version tests and clangd_arguments
 * settle the flags; ClangdProcess::start passes them on, gives the child a temporary folder of its
 * own and hands the callbacks to the connection, and stop ends the child before it removes that
 * folder. The line parsers are free functions without state that return an empty result for text
 * they do not recognise. LogRing and BuildTimesLog guard what they collect with their own lock,
 * while LineLimiter and ClangdProcess take none here. The remaining functions look after what
 * clangd leaves on disk, namely module locks and old module builds.
 */
#include "engine/clangd/process.h"
#include "engine/clangd/workarounds.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <format>
#include <limits>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "engine/clangd/builtmodules.h"
#include "engine/clangd/privatefolder.h"
#include "engine/clangd/tempfolder.h"
#include "lsp/connection.h"
#include "zuvolibs/os/dirs.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

namespace {

// Drops one of the two leading dashes, "--pch-storage" becoming "-pch-storage", because LLVM's
// option parser takes both spellings. The flag must not be empty, or substr throws.
std::string short_form(std::string_view flag) { return std::string(flag.substr(1)); }

// A flag that takes "=value" and may stand alone.
bool sets_flag(std::string_view argument, std::string_view flag) {
  std::string shorter = short_form(flag);
  if (argument == flag || argument == shorter) return true;
  // The '=' has to follow the name directly, so that a longer flag is not taken for this one:
  // "--background-index-priority=low" does not set "--background-index".
  if (argument.starts_with(flag) && argument.size() > flag.size() && argument[flag.size()] == '=') return true;
  return argument.starts_with(shorter) && argument.size() > shorter.size() && argument[shorter.size()] == '=';
}

// A plain prefix test in either dash spelling, so it also accepts the bare flag and longer names
// that begin the same way.
bool sets_family(std::string_view argument, std::string_view flag) {
  return argument.starts_with(flag) || argument.starts_with(short_form(flag));
}

// Accepts "-j", "-j=4" and "-j4" alike, which sets_flag would not do for the last.
bool sets_workers(std::string_view argument) { return argument.size() >= 2 && argument.starts_with("-j"); }

}  // namespace

namespace {

// The number after "-marnel." of a changed 22.1.8 build; 0 for any other.
unsigned changed_mark(std::string_view version) {
  std::size_t at = version.find("-marnel.");
  if (at == std::string_view::npos || !changed_engine(version)) return 0;
  // The marker is eight characters long and what follows must be a number to its end: "4" gives 4,
  // while "4b", an empty tail or a number too large for unsigned gives 0, the same answer as for
  // an unmarked build.
  std::string_view mark = version.substr(at + 8);
  unsigned number = 0;
  auto [end, error] = std::from_chars(mark.data(), mark.data() + mark.size(), number);
  return error == std::errc{} && end == mark.data() + mark.size() ? number : 0;
}

}  // namespace

bool has_added_options(std::string_view version) {
  // The maintained build carries them, its version having the "-marnel."
  // marker on a 23.1 base; the changed 22.1.8 build from its fourth mark on.
  std::size_t at = version.find("-marnel.");
  // Looks only at the text before the marker, so "23.1.0-marnel.1" passes whatever its mark, while
  // a marker on another base goes on to the mark count below.
  if (at != std::string_view::npos && version.substr(0, at).starts_with("23.1.")) return true;
  return changed_mark(version) >= 4;
}

bool has_builder_options(std::string_view version) { return changed_engine(version); }

bool has_memo_option(std::string_view version) {
  if (has_added_options(version)) return true;
  // The changed 22.1.8 build keeps module memos from its second mark on.
  return changed_mark(version) >= 2;
}

std::vector<std::string> clangd_arguments(ProcessConfig const& config) {
  std::vector<std::string> const& user = config.extra_arguments;
  auto any = [&](auto&& test) { return std::ranges::any_of(user, test); };
  // True when no user argument names the flag. The options that ask this first give way to the
  // user's value, since LLVM ends with "may only occur" when a single-valued option is given
  // twice, the message rejected_option reads.
  auto unset = [&](std::string_view flag) { return !any([&](std::string const& a) { return sets_flag(a, flag); }); };
  std::vector<std::string> out;
  if (config.modules) out.emplace_back("--experimental-modules-support");
  out.emplace_back("--use-dirty-headers");
  out.push_back("--compile-commands-dir=" + config.database_directory);
  out.emplace_back("--background-index");
  out.emplace_back("--header-insertion=never");
  out.emplace_back("--pretty=false");
  out.emplace_back(config.verbose_log ? "--log=verbose" : "--log=info");
  if (os::host() == os::platform::macos && unset("--background-index-priority"))
    out.emplace_back("--background-index-priority=background");
  // Zero workers means that no -j is passed and clangd picks its own number.
  if (config.workers != 0 && !any([](std::string const& a) { return sets_workers(a); }))
    out.push_back(std::format("-j={}", config.workers));
  if (!config.fallback_style.empty() && unset("--fallback-style"))
    out.push_back("--fallback-style=" + config.fallback_style);

  // The options below only the maintained build knows; another clangd would
  // refuse to start with them.
  bool const added = has_added_options(config.version);
  // Every changed build, whatever its base, knows the module builder's own.
  bool const builder = has_builder_options(config.version);
  // Which module builds a changed build makes is said to it, not left to its
  // defaults, which differ between its marks: workers where the payload
  // names them and never under a translator, and the owned module cache,
  // which workers fill, only with them. A user's policy keeps the payload
  // the configuration gives.
  bool const user_policy = any([](std::string const& a) { return sets_family(a, "--modules-builder-worker-policy"); });
  bool const user_payload =
      any([](std::string const& a) { return sets_family(a, "--modules-builder-owned-cache-payload-mib"); });
  // No user policy: the policy is stated here, and the payload too unless the user gave one. With
  // module_build_workers set, no sandbox and a payload of 512 this yields when-supported and 512;
  // the same configuration under a sandbox yields in-process and 0. An unset payload is sent as 0.
  if (builder && !user_policy) {
    bool const workers = config.module_build_workers && !config.sandboxed;
    out.emplace_back(workers ? "--modules-builder-worker-policy=when-supported"
                             : "--modules-builder-worker-policy=in-process");
    if (!user_payload)
      out.push_back(std::format("--modules-builder-owned-cache-payload-mib={}",
                                workers ? config.cache_payload_mib.value_or(0) : 0));
  } else if (builder && !user_payload &&
             any([](std::string const& a) { return a == "--modules-builder-worker-policy=in-process"; })) {
    // A cache size beside builds in clangd makes the changed build refuse
    // every module build: only workers fill the owned cache.
    out.push_back("--modules-builder-owned-cache-payload-mib=0");
  } else if (builder && !user_payload && config.cache_payload_mib) {
    // The user chose a policy that the case above did not match, so the configured size goes along
    // with it. With no size configured nothing is added.
    out.push_back(std::format("--modules-builder-owned-cache-payload-mib={}", *config.cache_payload_mib));
  }
  // This tests whether a value is present, not whether it is nonzero, so a configured 0 is still
  // sent; to clangd 0 means no limit.
  if (config.limit_results && unset("--limit-results"))
    out.push_back(std::format("--limit-results={}", *config.limit_results));
  if (!config.pch_storage.empty() && unset("--pch-storage")) out.push_back("--pch-storage=" + config.pch_storage);
  // The test runs once before the loop, so a single root from the user replaces the whole
  // configured list, while several configured roots each get their own flag.
  if (added && unset("--managed-input-root"))
    for (std::string const& root : config.managed_input_roots) out.push_back("--managed-input-root=" + root);
  // Sources and cache size are added only beside the configured root. A user who names a root
  // therefore drops the configured sources and size as well, and they cannot end up attached to a
  // root they do not belong to.
  if (builder && !config.toolchain_module_root.empty() && unset("--modules-builder-toolchain-root")) {
    out.push_back("--modules-builder-toolchain-root=" + config.toolchain_module_root);
    for (std::string const& source : config.toolchain_sources)
      out.push_back("--modules-builder-toolchain-source=" + source);
    if (config.toolchain_cache_mib && unset("--modules-builder-toolchain-cache-payload-mib"))
      out.push_back(std::format("--modules-builder-toolchain-cache-payload-mib={}", *config.toolchain_cache_mib));
  }
  if (has_memo_option(config.version) && !config.memo_directory.empty() && unset("--module-memo-dir"))
    out.push_back("--module-memo-dir=" + config.memo_directory);
  if (added && config.retained_asts && unset("--max-retained-asts"))
    out.push_back(std::format("--max-retained-asts={}", *config.retained_asts));
  if (added && config.input_recheck && unset("--module-input-recheck"))
    out.push_back(std::format("--module-input-recheck={}", *config.input_recheck));
  if (added && config.interactive_actions && unset("--interactive-actions"))
    out.push_back(std::format("--interactive-actions={}", *config.interactive_actions));
  // The user's arguments keep their order and come after everything added above.
  // module_builds_in_use depends on this, as it lets the last value of a flag win.
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

// Reads the finished argument list instead of the configuration, so that flags typed by the user
// count too. Without either flag the answer is builds in clangd and no owned cache.
ModuleBuildsInUse module_builds_in_use(std::vector<std::string> const& arguments) {
  std::string policy = "in-process";
  std::uint64_t payload = 0;
  auto value = [](std::string const& a) {
    std::size_t eq = a.find('=');
    return eq == std::string::npos ? std::string() : a.substr(eq + 1);
  };
  for (std::string const& a : arguments) {
    if (sets_family(a, "--modules-builder-worker-policy")) policy = value(a);
    if (sets_family(a, "--modules-builder-owned-cache-payload-mib")) {
      std::string const text = value(a);
      std::uint64_t number = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      // A payload that is not a number to its end counts as 0: "256" gives 256, "256M" and an
      // empty value give 0.
      payload = error == std::errc{} && end == text.data() + text.size() ? number : 0;
    }
  }
  ModuleBuildsInUse in_use;
  // Any other policy text, a misspelled one included, counts as no workers. The cache then counts
  // as unused whatever its size: a payload of 512 beside in-process leaves owned_cache false.
  in_use.workers = policy == "when-supported" || policy == "required";
  in_use.owned_cache = in_use.workers && payload != 0;
  return in_use;
}

// An empty or "auto" style becomes "zuvo" only when both conditions hold, while an explicit "zuvo"
// needs just the declaration. Another style is returned with its case untouched, as lower serves
// only for the comparison. An empty result makes clangd_arguments leave out --fallback-style.
std::string format_fallback_style(std::string_view style, bool declares_zuvo_style, bool root_has_zuvo_toml) {
  std::string lower = base::to_lower_ascii(style);
  if (lower.empty() || lower == "auto") return declares_zuvo_style && root_has_zuvo_toml ? "zuvo" : "";
  if (lower == "zuvo") return declares_zuvo_style ? "zuvo" : "";
  return std::string(style);
}

// clangd begins its log lines with a severity letter and a bracket, as in "E[10:00:00.000] text".
// Its errors are shown as warnings and its information lines as debug, whereas text without that
// shape, which did not come from its logger, stays at info.
base::log::Level clangd_log_level(std::string_view line) {
  if (line.size() < 2 || line[1] != '[') return base::log::Level::info;
  switch (line[0]) {
    case 'E': return base::log::Level::warning;
    case 'D':
    case 'I':
    case 'V': return base::log::Level::debug;
    default: return base::log::Level::info;
  }
}

// Splits text into words much as a POSIX shell does, but expands nothing: --x="a b" c gives the
// two words --x=a b and c. A quote that is never closed runs to the end of the text and its word
// is still returned.
std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that a quoted empty string counts as an argument: '' sets
  // in_word without adding a character, and the word is still pushed.
  bool in_word = false;
  enum class Quote { none, single, twice } quote = Quote::none;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == Quote::single) {
      if (c == '\'')
        quote = Quote::none;
      else
        word.push_back(c);
      continue;
    }
    if (quote == Quote::twice) {
      if (c == '"') {
        quote = Quote::none;
      } else if (c == '\\' && i + 1 < text.size() &&
                 std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
        // Inside double quotes a backslash escapes only the quote, the backslash, the dollar sign
        // and the backtick. Before other characters it stays in the word, so "a\b" keeps all three
        // characters.
        word.push_back(text[++i]);
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'')
      quote = Quote::single;
    else if (c == '"')
      quote = Quote::twice;
    else if (c == '\\' && i + 1 < text.size())
      word.push_back(text[++i]);
    else
      word.push_back(c);
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Empty on platforms other than Linux, and also when the file cannot be read or has no MemTotal
// line.
std::optional<std::uint64_t> total_memory_bytes() {
  if (os::host() != os::platform::linux) return std::nullopt;
  auto text = os::fs::read("/proc/meminfo", 1 << 20);
  if (!text) return std::nullopt;
  for (std::string_view line : base::split_lines(*text)) {
    if (!line.starts_with("MemTotal:")) continue;
    // Nine characters of label are skipped and digits are read up to the unit: "MemTotal: 2048 kB"
    // gives 2048, which is returned as 2097152 bytes.
    std::string_view rest = base::trim(line.substr(9));
    std::uint64_t kib = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') break;
      kib = kib * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return kib * 1024;
  }
  return std::nullopt;
}

// Lets bound_ lines through in each window, which begins with the first call after the previous
// one ran out. The second value is the number of lines left out in the window that just ended and
// is told once. With a bound of 2, five calls in one window give true twice and false three times,
// and the first call of the next window returns {true, 3}. No lock is taken, so calls must not
// overlap.
std::pair<bool, std::uint64_t> LineLimiter::admit(std::chrono::steady_clock::time_point now) {
  std::uint64_t told = 0;
  if (!opened_ || now - *opened_ >= window_) {
    told = left_out_;
    opened_ = now;
    admitted_ = 0;
    left_out_ = 0;
  }
  if (admitted_ < bound_) {
    ++admitted_;
    return {true, told};
  }
  ++left_out_;
  return {false, told};
}

void LogRing::add(std::string line) {
  std::lock_guard guard(lock_);
  // The size is taken before the move empties the line. Newlines are not counted, although text()
  // adds one to each line.
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  // Drops the oldest lines until both limits hold. A line that alone exceeds max_bytes_ is dropped
  // as well, leaving the ring empty and bytes_ at 0.
  while (!lines_.empty() && (lines_.size() > max_lines_ || bytes_ > max_bytes_)) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
}

std::string LogRing::text() const {
  std::lock_guard guard(lock_);
  std::string out;
  for (std::string const& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

std::size_t LogRing::size() const {
  std::lock_guard guard(lock_);
  return lines_.size();
}

namespace {

// Accepts the text only when all of it is a number: "1.25" passes, "1.25s" does not. from_chars
// ignores the locale, so a decimal comma set by the host cannot change the result.
std::optional<double> whole_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "... in <seconds> seconds" at the end of the text: the seconds and where
// " in " stands.
std::optional<std::pair<double, std::size_t>> trailing_seconds(std::string_view text) {
  constexpr std::string_view SECONDS = " seconds";
  if (!text.ends_with(SECONDS)) return std::nullopt;
  std::string_view head = text.substr(0, text.size() - SECONDS.size());
  // The last " in " is the one before the time; an earlier one may belong to a file path. "a.cpp
  // in 1.50 seconds" gives 1.5 and position 5, so the caller can take the first five characters as
  // the file.
  std::size_t in = head.rfind(" in ");
  if (in == std::string_view::npos) return std::nullopt;
  auto seconds = whole_decimal(head.substr(in + 4));
  if (!seconds) return std::nullopt;
  return std::make_pair(*seconds, in);
}

// Recognises three kinds of line and stops at the first that matches, so a line is counted once at
// most. The caller must hold the lock that guards files.
void note_build_line(std::map<std::string, FileBuildTimes>& files, std::string_view line, std::size_t limit) {
  // Finds or makes the record of a file. At the limit new files are ignored while known ones go on
  // counting, which bounds the map. It is called only after a line has been parsed, so a malformed
  // line leaves no empty record.
  auto entry = [&](std::string_view file) -> FileBuildTimes* {
    auto it = files.find(std::string(file));
    if (it != files.end()) return &it->second;
    if (files.size() >= limit) return nullptr;
    return &files.emplace(std::string(file), FileBuildTimes{}).first->second;
  };
  auto count = [](std::uint64_t& n, double& total, double& max, double seconds) {
    ++n;
    total += seconds;
    max = std::max(max, seconds);
  };
  if (std::size_t at = line.find("Built preamble of size "); at != std::string_view::npos) {
    std::string_view text = base::trim(line.substr(at));
    auto seconds = trailing_seconds(text);
    if (!seconds) return;
    std::string_view head = text.substr(0, seconds->second);
    std::size_t for_file = head.find(" for file ");
    std::size_t version = head.rfind(" version ");
    // " for file " is ten characters long. The version has to come after it, or the length
    // computed below would wrap around. "Built preamble of size 9 for file /p/a.cpp version 3 in
    // 0.50 seconds" adds 0.5 to the record of /p/a.cpp.
    if (for_file == std::string_view::npos || version == std::string_view::npos || version < for_file + 10) return;
    if (FileBuildTimes* times = entry(head.substr(for_file + 10, version - for_file - 10)))
      count(times->preambles, times->preamble_seconds, times->preamble_max_seconds, seconds->first);
    return;
  }
  constexpr std::string_view MODULES = "Built prerequisite modules for file ";
  if (std::size_t at = line.find(MODULES); at != std::string_view::npos) {
    std::string_view text = base::trim(line.substr(at + MODULES.size()));
    auto seconds = trailing_seconds(text);
    if (!seconds) return;
    if (FileBuildTimes* times = entry(text.substr(0, seconds->second)))
      count(times->module_builds, times->module_seconds, times->module_max_seconds, seconds->first);
    return;
  }
  constexpr std::string_view AST = "ASTWorker building file ";
  if (std::size_t at = line.find(AST); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + AST.size());
    std::size_t version = rest.find(" version ");
    if (version == std::string_view::npos) return;
    // No time is read from this kind of line, so AST builds are counted without seconds.
    if (FileBuildTimes* times = entry(rest.substr(0, version))) ++times->asts;
  }
}

}  // namespace

void BuildTimesLog::add(std::string_view line) {
  if (line.size() < 9) return;
  // A cheap test made before the lock is taken, so unrelated lines never wait for it. "Built pre"
  // covers both "Built preamble" and "Built prerequisite modules".
  if (line.find("Built pre") == std::string_view::npos && line.find("ASTWorker building") == std::string_view::npos)
    return;
  std::lock_guard guard(lock_);
  // The lock spans lookup and counting; once 2000 files are known, no further one is added.
  note_build_line(files_, line, 2000);
}

// Returns a copy made under the lock, so the caller can walk it while new lines arrive.
std::map<std::string, FileBuildTimes> BuildTimesLog::times() const {
  std::lock_guard guard(lock_);
  return files_;
}

namespace {

std::string trimmed(std::string_view text) { return std::string(base::trim(text)); }

std::string drop_final_dot(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string_view cut_at(std::string_view text, std::string_view marker) {
  std::size_t at = text.find(marker);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The first ':' followed by digits and ':' (`columns` times): a location.
std::size_t location_colon(std::string_view text, int columns) {
  // Each ':' is tried afresh, so colons inside a path are passed over. With two columns
  // "C:/a.cpp:12:5: error" gives 8, the colon after a.cpp: the one at 1 fails because no digit
  // follows it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':') continue;
    std::size_t j = i + 1;
    bool fits = true;
    for (int k = 0; k < columns && fits; ++k) {
      std::size_t start = j;
      while (j < text.size() && digit(text[j])) ++j;
      // Each number needs at least one digit and a closing ':', so a number that ends the text
      // does not make a location.
      fits = j > start && j < text.size() && text[j] == ':';
      ++j;
    }
    if (fits) return i;
  }
  return std::string_view::npos;
}

std::string diagnostic_source(std::string_view text) {
  std::size_t at = location_colon(text, 2);
  return at == std::string_view::npos ? std::string() : trimmed(text.substr(0, at));
}

// Finds the failing source and its first error in a worker's message; t must begin with "module
// worker failed: ", which is 22 characters. After that prefix "In file included from /p/a.cppm:3:
// /p/b.h:7:1: error: no type" gives the source /p/a.cppm and the reason "Failed to compile
// /p/a.cppm: no type".
void analyse_worker(std::string_view t, ModuleFailure& failure) {
  std::string_view w = t.substr(22);
  // Peels off one leading include or import note per round, until the text starts with the
  // diagnostic itself or a note has no location.
  while (w.size() >= 11) {
    std::string_view after = w;
    if (w.starts_with("In file included from ")) {
      after = w.substr(22);
    } else if (w.starts_with("In module '") && w.find("' imported from ") != std::string_view::npos) {
      after = w.substr(w.find("' imported from ") + 16);
    } else {
      break;
    }
    std::size_t colon = location_colon(after, 1);
    if (colon == std::string_view::npos) break;
    // Only the first note sets the source. clang prints the outermost file first, so this is the
    // file being compiled, not the header in which the error stands.
    if (failure.source.empty()) failure.source = trimmed(after.substr(0, colon));
    // location_colon has already seen the ':' that closes the line number, so this search cannot
    // fail.
    std::size_t second = after.find(':', colon + 1);
    w = base::trim(after.substr(second + 1));
  }
  // Without notes the diagnostic's own file:line:column names the source.
  if (failure.source.empty()) failure.source = diagnostic_source(w);
  std::string error;
  if (std::size_t at = w.find("error: "); at != std::string_view::npos) {
    // The error text ends at a run of three spaces and is held to 240 bytes, which keeps the
    // reason short.
    std::string_view e = cut_at(w.substr(at + 7), "   ");
    error = trimmed(e.substr(0, std::min<std::size_t>(e.size(), 240)));
  }
  // The wording matters: failure_kind answers compile for a reason that begins with "Failed to
  // compile". With no source found the worker's message is kept whole instead.
  if (!failure.source.empty()) {
    failure.reason = error.empty() ? std::format("Failed to compile {}", failure.source)
                                   : std::format("Failed to compile {}: {}", failure.source, error);
  } else {
    failure.reason = std::string(t);
  }
}

}  // namespace

// Understands two families of message, an import that was kept and a build that failed, and
// returns nothing for other lines or when the expected separator is missing. Fields the line does
// not tell stay empty, so callers must not count on module, importer and source being set
// together.
std::optional<ModuleFailure> parse_module_failure(std::string_view line) {
  constexpr std::string_view KEEPING = "Keeping import of third-party module ";
  if (std::size_t at = line.find(KEEPING); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + KEEPING.size());
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    ModuleFailure failure;
    failure.module = std::string(rest.substr(0, space));
    std::size_t semicolon = rest.find(';');
    // The explanation follows the semicolon. Without one, everything after the module name serves
    // as the reason.
    failure.reason =
        semicolon == std::string_view::npos ? trimmed(rest.substr(space)) : trimmed(rest.substr(semicolon + 1));
    return failure;
  }
  constexpr std::string_view FAILED = "Failed to build module ";
  std::size_t at = line.find(FAILED);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + FAILED.size());
  std::size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos || semicolon == 0) return std::nullopt;
  ModuleFailure failure;
  // The two wordings name different things before the semicolon. "Failed to build module
  // prerequisites for /p/a.cpp; ..." names the importing file, and the module can then come only
  // from the reason; otherwise the text is the module itself.
  bool const prerequisites = rest.starts_with("prerequisites for ");
  if (prerequisites)
    failure.importer = trimmed(rest.substr(18, semicolon - 18));
  else
    failure.module = trimmed(rest.substr(0, semicolon));
  rest = rest.substr(semicolon + 1);
  // The cause begins after the first "due to "; if that is absent, all the text after the
  // semicolon is the cause.
  if (std::size_t due = rest.find("due to "); due != std::string_view::npos) rest = rest.substr(due + 7);
  // Cuts off the hint about the log option and then the final full stop, in that order, since the
  // stop is at the end only once the hint is gone. "Failed to compile /p/a.cppm. Use
  // '--log=verbose' ..." leaves /p/a.cppm as the source.
  auto compile_reason = [&](std::string_view text) {
    failure.reason = drop_final_dot(trimmed(cut_at(text, " Use '--log=verbose'")));
    if (failure.reason.starts_with("Failed to compile "))
      failure.source = trimmed(std::string_view(failure.reason).substr(18));
  };
  if (!prerequisites) {
    compile_reason(rest);
    return failure;
  }
  std::string_view t = base::trim(rest);
  if (t.starts_with("Don't get the module unit for module ")) {
    std::string_view name = t.substr(37);
    // The name runs to the first ':'; without one, find returns npos and substr takes the rest.
    failure.module = trimmed(name.substr(0, name.find(':')));
    failure.reason = std::string(t);
  } else if (t.starts_with("module worker failed: ")) {
    analyse_worker(t, failure);
  } else if (t.starts_with("Failed to compile ")) {
    compile_reason(t);
  } else {
    // A cause of another form is kept in full, so the reader still sees what clangd said.
    failure.reason = std::string(t);
  }
  return failure;
}

// Judges by the reason text alone, so the phrases tested here must stay in step with those
// parse_module_failure leaves in it. The unresolved phrases may stand anywhere and are tried
// first; the compile phrase counts only at the start.
FailureKind failure_kind(ModuleFailure const& failure) {
  if (failure.reason.find("Don't get the module unit") != std::string::npos ||
      failure.reason.find("no module unit for it in this project") != std::string::npos)
    return FailureKind::unresolved;
  if (failure.reason.starts_with("Failed to compile")) return FailureKind::compile;
  return FailureKind::other;
}

// Concerns the lock file and not the code being built. A failure that names a source is therefore
// not transient, even if its text holds the same phrase.
bool transient_module_failure(ModuleFailure const& failure) {
  return failure.source.empty() && failure.reason.find("Failed to open lock file anchor") != std::string::npos;
}

// The order of the tests decides. A module whose unit is planned but not yet read waits, even one
// of the standard library, because reading the unit may settle it.
FailureAction failure_action(FailureKind kind, FailureContext const& context) {
  if (kind == FailureKind::unresolved && context.unit_planned && !context.unit_read)
    return FailureAction::wait_for_read;
  // Falling back needs kit_fallback to be false, so a failure after the fallback is recorded
  // instead of starting it again. A standard library compile failure gives fall_back_to_kit the
  // first time and record once kit_fallback is true.
  if (context.standard_library && !context.kit_fallback &&
      (kind == FailureKind::compile || (kind == FailureKind::unresolved && !context.unit_planned)))
    return FailureAction::fall_back_to_kit;
  return FailureAction::record;
}

std::optional<std::string> parse_module_lock_wait(std::string_view line) {
  constexpr std::string_view WAITING = "Still waiting for module lock ";
  std::size_t at = line.find(WAITING);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + WAITING.size());
  // Cuts at the last " after ", which stands before the waiting time, so that an earlier one in
  // the path is kept: "/c/m.lock after 30s" gives /c/m.lock.
  if (std::size_t after = rest.rfind(" after "); after != std::string_view::npos) rest = rest.substr(0, after);
  std::string path = trimmed(rest);
  if (path.empty()) return std::nullopt;
  return path;
}

// Tells a clangd that the dynamic loader could not start from one that runs. Lines with '[' as
// second character come from clangd's own logger and may quote such phrases, so they are ruled out
// first. The phrases are those of the glibc, musl and macOS loaders.
bool loader_failure(std::string_view line) {
  if (line.size() >= 2 && line[1] == '[') return false;
  static constexpr std::array<std::string_view, 6> MARKERS{"error while loading shared libraries",
                                                           "not found (required by",
                                                           "Error loading shared library",
                                                           "Error relocating",
                                                           "Library not loaded",
                                                           "Symbol not found"};
  return std::ranges::any_of(MARKERS, [&](std::string_view m) { return line.find(m) != std::string_view::npos; });
}

std::string module_lock_directory(std::string_view database_directory) {
  return base::join_path(database_directory, ".cache/clangd/modules/.locks", base::host_path_style());
}

std::uint64_t clear_module_locks(std::string_view database_directory,
                                 std::function<std::optional<bool>(std::int64_t)> const& alive) {
  // The cache may be shared with clangds of other instances: a lock goes
  // only when the process it names is gone.
  std::uint64_t removed = 0;
  for (std::string const& entry : base::children(module_lock_directory(database_directory))) {
    auto text = os::fs::read(os::fs::from_utf8(entry), 4096);
    if (!text) continue;
    std::optional<std::int64_t> const owner = lock_file_owner(*text);
    // alive may answer true, false or nothing when it cannot tell. An empty optional is unequal to
    // false, so the lock is kept in doubt, as is one whose owner cannot be read.
    if (!owner || alive(*owner) != false) continue;
    if (os::fs::remove(os::fs::from_utf8(entry))) ++removed;
  }
  return removed;
}

// Lists the builds beyond the newest keep in each module folder and deletes nothing itself. The
// layout it walks is root, module folder, build folder, files; a keep of 0 lists every build
// found.
std::vector<std::string> stale_module_builds(std::string_view database_directory, std::uint64_t keep) {
  std::string const root = base::join_path(database_directory, ".cache/clangd/modules", base::host_path_style());
  // A link is never taken for a directory: what it points at is not ours.
  auto is_directory = [](std::string const& path) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(os::fs::from_utf8(path), error);
    return !error && status.type() == std::filesystem::file_type::directory;
  };
  std::vector<std::string> stale;
  for (std::string const& folder : base::children(root)) {
    // Names with a leading dot are not modules; .locks, the folder module_lock_directory names, is
    // one of them.
    if (base::file_name(folder).starts_with(".") || !is_directory(folder)) continue;
    std::vector<std::pair<std::int64_t, std::string>> builds;
    for (std::string const& build : base::children(folder)) {
      if (!is_directory(build)) continue;
      // A build is as recent as its newest entry. One without entries keeps this smallest value
      // and so sorts as the oldest.
      std::int64_t newest = std::numeric_limits<std::int64_t>::min();
      for (std::string const& entry : base::children(build))
        if (auto stamp = base::file_stamp(entry)) newest = std::max(newest, stamp->modified);
      builds.emplace_back(newest, build);
    }
    if (builds.size() <= keep) continue;
    // Newest first, with the path deciding between equal times so that the choice does not depend
    // on the order of listing. With keep 2 and times 50, 40 and 30, the build of 30 is stale.
    std::ranges::sort(builds, [](auto const& a, auto const& b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    for (std::size_t i = keep; i < builds.size(); ++i) stale.push_back(builds[i].second);
  }
  return stale;
}

std::optional<std::int64_t> module_lock_owner(std::string_view lock) {
  auto style = base::host_path_style();
  std::string const dir = base::parent_path(lock, style);
  std::string_view const name = base::file_name(lock);
  for (std::string const& entry : base::children(dir)) {
    // A prefix test, because files beside the lock may carry its name with an ending added; the
    // first one that yields an id answers.
    if (!base::file_name(entry).starts_with(name)) continue;
    auto text = os::fs::read(os::fs::from_utf8(entry));
    if (!text) continue;
    std::string_view t = base::trim(*text);
    // The process id is the last word and another must stand before it: "host 4242" gives 4242,
    // while "4242" alone is passed over.
    std::size_t space = t.rfind(' ');
    if (t.empty() || space == std::string_view::npos) continue;
    std::string_view word = t.substr(space + 1);
    std::int64_t pid = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), pid);
    // Zero and negative ids are refused, since POSIX calls such as kill read them as groups of
    // processes, not as one process.
    if (error != std::errc{} || end != word.data() + word.size() || pid <= 0) continue;
    return pid;
  }
  return std::nullopt;
}

// Scans raw bytes for the first absolute path that ends in a C++ source suffix, and returns an
// empty string when there is none. A byte outside path_byte's set, such as a space, ends a path.
std::string pcm_original_source(std::string_view text) {
  auto path_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '.' || c == '/' ||
           c == '+' || c == '_';
  };
  static constexpr std::array<std::string_view, 8> SUFFIXES{".cppm", ".ixx", ".cxxm", ".c++m",
                                                            ".mpp",  ".cpp", ".cxx",  ".cc"};
  std::size_t i = 0;
  while ((i = text.find('/', i)) != std::string_view::npos) {
    // A '/' after a path byte lies inside a longer word, as in "src/a.cpp", so that relative path
    // is not mistaken for the absolute "/a.cpp".
    if (i > 0 && path_byte(text[i - 1])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && path_byte(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    // The word must be longer than the suffix. "/p/a.h" matches none, and the search resumes
    // behind it.
    for (std::string_view suffix : SUFFIXES)
      if (word.size() > suffix.size() && word.ends_with(suffix)) return std::string(word);
    // end is past i, because the '/' at i is itself a path byte, so the loop moves forward each
    // time.
    i = end;
  }
  return {};
}

std::optional<std::string> rejected_option(std::string_view line) {
  if (std::size_t at = line.find("Unknown command line argument '"); at != std::string_view::npos) {
    // The phrase is 31 characters long, its opening quote included. If the closing quote is
    // missing, the rest of the line is returned.
    std::string_view rest = line.substr(at + 31);
    std::size_t end = rest.find('\'');
    return std::string(rest.substr(0, end));
  }
  // An option given twice: "clangd: for the --log option: may only occur zero or one times!" gives
  // "--log". Without "for the " the whole text before the phrase is returned.
  if (std::size_t at = line.find(" option: may only occur"); at != std::string_view::npos) {
    std::string_view head = line.substr(0, at);
    std::size_t start = head.rfind("for the ");
    if (start == std::string_view::npos) return std::string(base::trim(head));
    return std::string(head.substr(start + 8));
  }
  return std::nullopt;
}

namespace {

// Runs one clangd at a time and owns its connection and temporary folder. connection_ is set from
// a successful start until stop, even if the child has ended by itself in between, and status_
// keeps the exit status after that. The members have no lock, so calls that change them must not
// overlap with others.
class ClangdProcess final : public Process {
 public:
  ~ClangdProcess() override { stop(0); }

  std::expected<void, base::Error> start(ProcessConfig const& config, OnMessage on_message, OnClosed on_closed,
                                         OnLine on_line, OnEnded on_ended) override {
    // A second start first ends the clangd still held, so that its folder is removed before
    // temp_folder_ is given the new one.
    stop(0);
    os::process::spawn_options options;
    std::vector<std::string> arguments = clangd_arguments(config);
    if (config.runner.empty()) {
      options.program = os::fs::from_utf8(config.clangd);
    } else {
      options.program = os::fs::from_utf8(config.runner);
      // With a runner, the runner is the program and clangd becomes its first argument, ahead of
      // the flags.
      arguments.insert(arguments.begin(), config.clangd);
    }
    options.arguments = std::move(arguments);
    options.working_directory = os::fs::from_utf8(config.root);
    options.input = os::process::stream_mode::pipe;
    options.output = os::process::stream_mode::pipe;
    options.error = os::process::stream_mode::pipe;
    options.own_unit = true;
    options.tied = true;
    options.confine = config.confine;
    // Any other text, an empty one included, takes class 1.
    options.resource_class = config.resources == "performance" ? 2 : config.resources == "economy" ? 3 : 1;
    // A clangd of this context whose server was killed left its folder
    // behind; once that clangd is gone too, nothing else would remove it.
    if (!config.database_directory.empty())
      (void)clear_abandoned_temp_folder(base::parent_path(config.database_directory, base::host_path_style()));
    // clangd's preambles (and the stock build's module files) go to the
    // temporary directory and are removed only when clangd ends cleanly; one
    // stopped by force, as a clangd with thousands of files open is, would
    // leave them behind in the shared folder. In a folder of its own they go
    // with it.
    auto temp = make_private_folder(
        config.temp_directory.empty() ? os::fs::utf8(os::dirs::temp()) : config.temp_directory, "marnel-clangd-");
    // Failing to make the folder does not stop the start: clangd then runs without these three
    // variables. All three are set because programs differ in which one they read.
    if (temp) {
      temp_folder_ = *temp;
      database_directory_ = config.database_directory;
      for (char const* name : {"TMPDIR", "TMP", "TEMP"}) options.environment.push_back({name, temp_folder_});
    } else {
      base::log::warning("clangd keeps its temporary files in the shared temporary folder: {}", temp.error().message);
    }
    for (auto const& [name, value] : config.environment) options.environment.push_back({name, value});
    if (!config.grants.empty()) options.grants = process_grants(config.grants);
    auto started = lsp::Connection::start(std::move(options), std::move(on_message), std::move(on_closed),
                                          std::move(on_line), lsp::Framing::content_length, {}, std::move(on_ended));
    if (!started) {
      // Nothing else would remove the folder, as stop returns early without a connection. The
      // exchange also empties the member, so the path is not used again.
      remove_private_folder(std::exchange(temp_folder_, {}));
      return std::unexpected(started.error());
    }
    connection_ = std::move(*started);
    // Named with its process, so that the folder is known to be abandoned
    // once that process is gone.
    os::process::program owner;
    // The start time is noted beside the id because a system gives ids out again, and the id alone
    // could match a later process. If the process cannot be described, owner keeps its default
    // values.
    if (auto id = connection_->native_pid())
      if (auto described = os::process::describe(*id)) owner = {described->id, described->started};
    note_temp_folder(database_directory_, temp_folder_, owner);
    return {};
  }

  std::expected<void, base::Error> send(json message) override {
    if (!connection_) return base::fail("engine-not-running", "clangd is not running");
    return connection_->send(std::move(message));
  }

  // Turns false as soon as the connection closes, while connection_ itself stays until stop, which
  // still has to collect the status and remove the folder.
  bool running() const override { return connection_ && !connection_->closed(); }

  void stop(std::int64_t wait_ms) override {
    // Makes a repeated stop do nothing, which the destructor needs after an explicit one.
    if (!connection_) return;
    connection_->stop(wait_ms);
    // Read before the connection is dropped, since exit_status() answers from status_ afterwards.
    status_ = connection_->exit_status();
    connection_.reset();
    // The process and what it left running in its unit have ended.
    drop_temp_folder_note(database_directory_, temp_folder_);
    remove_private_folder(std::exchange(temp_folder_, {}));
  }

  // Asks the connection while there is one. After that the last status remains until a later stop
  // replaces it, and it is empty if no clangd was ever stopped.
  std::optional<os::process::exit_status> exit_status() override {
    if (connection_) return connection_->exit_status();
    return status_;
  }

  std::optional<std::uint64_t> pid() const override { return connection_ ? connection_->native_pid() : std::nullopt; }

  // The reader holds only the process id, so it can outlive the connection and this object.
  CpuReader cpu_reader() const override {
    if (!running()) return {};
    auto id = connection_->native_pid();
    return id ? cpu_reader_of(*id) : CpuReader();
  }

 private:
  std::unique_ptr<lsp::Connection> connection_;
  std::optional<os::process::exit_status> status_;
  std::string temp_folder_;
  std::string database_directory_;
};

}  // namespace

// Stricter than note_build_line: the line must carry clangd's severity mark and the message must
// begin with the phrase, so the same words quoted further inside another message do not count.
// "I[10:00:00.000] ASTWorker building file /p/a.cpp version 7 with command" gives /p/a.cpp and 7.
std::optional<AstBuild> parse_ast_build(std::string_view line) {
  constexpr std::string_view SEVERITIES = "EIVD";
  if (line.size() < 2 || line[1] != '[' || SEVERITIES.find(line[0]) == std::string_view::npos) return std::nullopt;
  std::string_view message = line;
  if (auto at = line.find("] "); at != std::string_view::npos) message = line.substr(at + 2);
  constexpr std::string_view PREFIX = "ASTWorker building file ";
  constexpr std::string_view VERSION = " version ";
  // The prefix has 24 characters and " version " has 9, which makes 33.
  if (!message.starts_with(PREFIX) || message.size() < 33) return std::nullopt;
  std::size_t const at = message.rfind(VERSION);
  // A match that overlaps the prefix means that no file is named, as in "ASTWorker building file
  // version 3", and would make the length below wrap around.
  if (at == std::string_view::npos || at < PREFIX.size()) return std::nullopt;
  std::string_view number = message.substr(at + VERSION.size());
  number = number.substr(0, number.find(' '));
  std::int64_t version = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), version);
  if (error != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
  return AstBuild{std::string(message.substr(PREFIX.size(), at - PREFIX.size())), version};
}

// "I[10:00:00.000] Built module m to /c/m.pcm" gives "m". The first " to " ends the name, because
// a module name has no spaces while the path after it may.
std::optional<std::string> parse_module_built(std::string_view line) {
  std::size_t const at = line.find("] ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view const message = line.substr(at + 2);
  constexpr std::string_view PREFIX = "Built module ";
  if (!message.starts_with(PREFIX) || message.size() < PREFIX.size() + 4) return std::nullopt;
  std::size_t const to = message.find(" to ", PREFIX.size());
  // A match right at the end of the prefix would mean an empty name.
  if (to == std::string_view::npos || to == PREFIX.size()) return std::nullopt;
  return std::string(message.substr(PREFIX.size(), to - PREFIX.size()));
}

// Requires a bracketed log prefix, and some text after the phrase, so a line cut off right behind
// it does not count.
bool module_work_line(std::string_view line) {
  std::size_t const at = line.find("] ");
  if (at == std::string_view::npos) return false;
  std::string_view const message = line.substr(at + 2);
  return std::ranges::any_of(
      std::array<std::string_view, 4>{"Prerequisites of ", "Reusing module ", "Reusing owned module ",
                                      "Reusing prebuilt module file "},
      [&](std::string_view start) { return message.starts_with(start) && message.size() > start.size(); });
}

// The returned function looks the process up anew on each call and gives nothing once it has ended
// or cannot be described.
Process::CpuReader cpu_reader_of(std::uint64_t id) {
  return [id]() -> std::optional<double> {
    auto described = os::process::describe(id);
    if (!described || described->ended) return std::nullopt;
    // The figure from tree_cpu is used where there is one, and the result is never less than the
    // process's own. A count of 2500000000 comes out as 2.5.
    std::uint64_t const cpu = os::process::tree_cpu(id).value_or(described->cpu);
    return static_cast<double>(std::max(cpu, described->cpu)) / 1e9;
  };
}

std::unique_ptr<Process> make_clangd_process() { return std::make_unique<ClangdProcess>(); }

}  // namespace engine::clangd
