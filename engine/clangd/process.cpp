#include "engine/clangd/process.h"

#include <algorithm>
#include <charconv>
#include <format>
#include <thread>

#include "base/text.h"
#include "lsp/connection.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

namespace {

std::string short_form(std::string_view flag) { return std::string(flag.substr(1)); }

// A flag that takes "=value" and may stand alone.
bool sets_flag(std::string_view argument, std::string_view flag) {
  std::string shorter = short_form(flag);
  if (argument == flag || argument == shorter) return true;
  if (argument.starts_with(flag) && argument.size() > flag.size() && argument[flag.size()] == '=') return true;
  return argument.starts_with(shorter) && argument.size() > shorter.size() && argument[shorter.size()] == '=';
}

bool sets_family(std::string_view argument, std::string_view flag) {
  return argument.starts_with(flag) || argument.starts_with(short_form(flag));
}

bool sets_workers(std::string_view argument) { return argument.size() >= 2 && argument.starts_with("-j"); }

}  // namespace

bool has_added_options(std::string_view version) {
  // Only the maintained build carries them; its version has the "-marnel."
  // marker on a 23.1 base.
  std::size_t at = version.find("-marnel.");
  return at != std::string_view::npos && version.substr(0, at).starts_with("23.1.");
}

std::vector<std::string> clangd_arguments(ProcessConfig const& config) {
  std::vector<std::string> const& user = config.extra_arguments;
  auto any = [&](auto&& test) { return std::ranges::any_of(user, test); };
  auto unset = [&](std::string_view flag) {
    return !any([&](std::string const& a) { return sets_flag(a, flag); });
  };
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
  if (config.workers != 0 && !any([](std::string const& a) { return sets_workers(a); }))
    out.push_back(std::format("-j={}", config.workers));
  if (!config.fallback_style.empty() && unset("--fallback-style"))
    out.push_back("--fallback-style=" + config.fallback_style);

  // The options below only the maintained build knows; another clangd would
  // refuse to start with them.
  bool const added = has_added_options(config.version);
  bool policy = false;
  if (added && config.sandboxed &&
      !any([](std::string const& a) { return sets_family(a, "--modules-builder-worker-policy"); })) {
    out.emplace_back("--modules-builder-worker-policy=in-process");
    policy = true;
  }
  bool const payload_set =
      any([](std::string const& a) { return sets_family(a, "--modules-builder-owned-cache-payload-mib"); });
  if (added && policy && !payload_set) {
    out.emplace_back("--modules-builder-owned-cache-payload-mib=0");
  } else if (added && !policy && config.cache_payload_mib && !payload_set) {
    out.push_back(std::format("--modules-builder-owned-cache-payload-mib={}", *config.cache_payload_mib));
  }
  if (config.limit_results && unset("--limit-results"))
    out.push_back(std::format("--limit-results={}", *config.limit_results));
  if (!config.pch_storage.empty() && unset("--pch-storage")) out.push_back("--pch-storage=" + config.pch_storage);
  if (added && unset("--managed-input-root"))
    for (std::string const& root : config.managed_input_roots) out.push_back("--managed-input-root=" + root);
  if (added && !config.memo_directory.empty() && unset("--module-memo-dir"))
    out.push_back("--module-memo-dir=" + config.memo_directory);
  if (added && config.retained_asts && unset("--max-retained-asts"))
    out.push_back(std::format("--max-retained-asts={}", *config.retained_asts));
  if (added && config.input_recheck && unset("--module-input-recheck"))
    out.push_back(std::format("--module-input-recheck={}", *config.input_recheck));
  if (added && config.interactive_actions && unset("--interactive-actions"))
    out.push_back(std::format("--interactive-actions={}", *config.interactive_actions));
  out.insert(out.end(), user.begin(), user.end());
  return out;
}

std::string format_fallback_style(std::string_view style, bool declares_zuvo_style, bool root_has_zuvo_toml) {
  std::string lower = base::to_lower_ascii(style);
  if (lower.empty() || lower == "auto") return declares_zuvo_style && root_has_zuvo_toml ? "zuvo" : "";
  if (lower == "zuvo") return declares_zuvo_style ? "zuvo" : "";
  return std::string(style);
}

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

std::string parse_clangd_version(std::string_view text) {
  constexpr std::string_view PHRASE = "clangd version ";
  for (std::string_view line : base::split_lines(text)) {
    if (line.size() < PHRASE.size()) continue;
    std::size_t at = line.find(PHRASE);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + PHRASE.size());
    return std::string(rest.substr(0, rest.find_first_of(" \t\r")));
  }
  return {};
}

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  enum class Quote { none, single, twice } quote = Quote::none;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == Quote::single) {
      if (c == '\'') quote = Quote::none;
      else word.push_back(c);
      continue;
    }
    if (quote == Quote::twice) {
      if (c == '"') {
        quote = Quote::none;
      } else if (c == '\\' && i + 1 < text.size() && std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
        word.push_back(text[++i]);
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') quote = Quote::single;
    else if (c == '"') quote = Quote::twice;
    else if (c == '\\' && i + 1 < text.size()) word.push_back(text[++i]);
    else word.push_back(c);
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::uint64_t engine_workers(std::uint64_t hardware, std::optional<std::uint64_t> memory_bytes,
                             std::optional<std::uint64_t> configured, std::string_view resources) {
  if (configured && *configured > 0) return *configured;
  std::uint64_t threads = std::max<std::uint64_t>(hardware, 1);
  std::uint64_t workers = resources == "performance" ? threads
                          : resources == "economy"   ? std::max<std::uint64_t>(threads / 4, 1)
                                                     : std::max<std::uint64_t>(threads / 2, 1);
  // Each worker may hold a syntax tree of a heavy file: about 1 GiB apiece.
  if (memory_bytes) workers = std::min<std::uint64_t>(workers, std::max<std::uint64_t>(*memory_bytes >> 30, 1));
  return workers;
}

std::string preamble_storage(std::string_view setting, bool windows, std::optional<std::uint64_t> memory_bytes) {
  if (setting == "memory" || setting == "disk") return std::string(setting);
  // Preambles in memory are faster but large; keep them there only where
  // memory is plentiful and the disk is not scanned on every read.
  if (!windows && memory_bytes && *memory_bytes >= (std::uint64_t{16} << 30)) return "memory";
  return "disk";
}

std::optional<std::uint64_t> total_memory_bytes() {
  if (os::host() != os::platform::linux) return std::nullopt;
  auto text = os::fs::read("/proc/meminfo", 1 << 20);
  if (!text) return std::nullopt;
  for (std::string_view line : base::split_lines(*text)) {
    if (!line.starts_with("MemTotal:")) continue;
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
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  while (!lines_.empty() && (lines_.size() > max_lines_ || bytes_ > max_bytes_)) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    ++left_out_;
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

std::uint64_t LogRing::left_out() const {
  std::lock_guard guard(lock_);
  return left_out_;
}

namespace {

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
  std::size_t in = head.rfind(" in ");
  if (in == std::string_view::npos) return std::nullopt;
  auto seconds = whole_decimal(head.substr(in + 4));
  if (!seconds) return std::nullopt;
  return std::make_pair(*seconds, in);
}

void note_build_line(std::map<std::string, FileBuildTimes>& files, std::string_view line, std::size_t limit) {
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
    if (FileBuildTimes* times = entry(rest.substr(0, version))) ++times->asts;
  }
}

}  // namespace

void BuildTimesLog::add(std::string_view line) {
  if (line.size() < 9) return;
  if (line.find("Built pre") == std::string_view::npos && line.find("ASTWorker building") == std::string_view::npos)
    return;
  std::lock_guard guard(lock_);
  note_build_line(files_, line, 2000);
}

std::map<std::string, FileBuildTimes> BuildTimesLog::times() const {
  std::lock_guard guard(lock_);
  return files_;
}

std::optional<std::string> rejected_option(std::string_view line) {
  if (std::size_t at = line.find("Unknown command line argument '"); at != std::string_view::npos) {
    std::string_view rest = line.substr(at + 31);
    std::size_t end = rest.find('\'');
    return std::string(rest.substr(0, end));
  }
  if (std::size_t at = line.find(" option: may only occur"); at != std::string_view::npos) {
    std::string_view head = line.substr(0, at);
    std::size_t start = head.rfind("for the ");
    if (start == std::string_view::npos) return std::string(base::trim(head));
    return std::string(head.substr(start + 8));
  }
  return std::nullopt;
}

namespace {

class ClangdProcess final : public Process {
 public:
  ~ClangdProcess() override { stop(0); }

  std::expected<void, base::Error> start(ProcessConfig const& config, OnMessage on_message, OnClosed on_closed,
                                         OnLine on_line) override {
    stop(0);
    os::process::spawn_options options;
    std::vector<std::string> arguments = clangd_arguments(config);
    if (config.runner.empty()) {
      options.program = os::fs::from_utf8(config.clangd);
    } else {
      options.program = os::fs::from_utf8(config.runner);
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
    options.resource_class = config.resources == "performance" ? 2 : config.resources == "economy" ? 3 : 1;
    if (!config.grants.empty()) {
      std::vector<os::process::grant> grants;
      for (Grant const& g : config.grants) {
        os::process::grant one;
        one.path = os::fs::from_utf8(g.path);
        one.read_only = !g.writable;
        one.unchanging = g.unchanging;
        grants.push_back(std::move(one));
      }
      options.grants = std::move(grants);
    }
    auto started = lsp::Connection::start(std::move(options), std::move(on_message), std::move(on_closed),
                                          std::move(on_line), lsp::Framing::content_length);
    if (!started) return std::unexpected(started.error());
    connection_ = std::move(*started);
    return {};
  }

  std::expected<void, base::Error> send(json message) override {
    if (!connection_) return base::fail("engine-not-running", "clangd is not running");
    return connection_->send(std::move(message));
  }

  bool running() const override { return connection_ && !connection_->closed(); }

  void stop(std::int64_t wait_ms) override {
    if (!connection_) return;
    connection_->stop(wait_ms);
    status_ = connection_->exit_status();
    connection_.reset();
  }

  std::optional<os::process::exit_status> exit_status() override {
    if (connection_) return connection_->exit_status();
    return status_;
  }

  std::optional<std::uint64_t> pid() const override {
    return connection_ ? connection_->native_pid() : std::nullopt;
  }

 private:
  std::unique_ptr<lsp::Connection> connection_;
  std::optional<os::process::exit_status> status_;
};

}  // namespace

std::unique_ptr<Process> make_clangd_process() { return std::make_unique<ClangdProcess>(); }

}  // namespace engine::clangd
