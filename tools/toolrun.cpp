// The tool runner: bounded runs in the tool environment, one history of run
// records, program lookup and the translator name.
#include "tools/toolrun.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <format>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "tools/toolenv.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/linux.h"
#include "zuvolibs/os/platform.h"

namespace toolrun {

namespace {

constexpr std::size_t HISTORY = 50;
constexpr std::size_t TAIL_LINES = 20;
constexpr std::string_view SECRET = "<secret>";
// Words that mark an option or a variable as holding a credential.
constexpr std::string_view SECRET_WORDS[] = {"token",   "password", "passwd",     "secret",       "apikey",
                                             "api_key", "api-key",  "credential", "authorization"};

struct Store {
  std::mutex lock;
  std::deque<Record> history;
  std::uint64_t next_id = 1;
  std::function<void(Record const&)> recorder;
};

// Never destroyed: a model load on a detached thread may still run a tool
// while the process ends.
Store& store() {
  static Store* s = new Store();
  return *s;
}

void keep(Record const& record) {
  std::function<void(Record const&)> recorder;
  {
    std::lock_guard guard(store().lock);
    store().history.push_back(record);
    while (store().history.size() > HISTORY) store().history.pop_front();
    recorder = store().recorder;
  }
  if (recorder) recorder(record);
}

bool names_secret(std::string_view name) {
  std::string lower = base::to_lower_ascii(name);
  for (std::string_view word : SECRET_WORDS)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The option or variable name of an argument: leading dashes dropped, up to
// the first "=".
std::string_view key_of(std::string_view argument) {
  while (argument.starts_with('-')) argument.remove_prefix(1);
  return argument.substr(0, argument.find('='));
}

// "scheme://user:password@host" with the password replaced.
std::string redact_urls(std::string text) {
  for (std::size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
    std::size_t start = scheme + 3;
    std::size_t end = text.find_first_of("/?# ", start);
    if (end == std::string::npos) end = text.size();
    std::size_t at = text.rfind('@', end);
    if (at == std::string::npos || at < start) continue;
    std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    text.replace(colon + 1, at - colon - 1, SECRET);
  }
  return text;
}

std::optional<std::string> path_of(std::vector<std::string> const& variables) {
  for (std::string const& entry : variables) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool match = os::host() == os::platform::windows ? base::iequals_ascii(name, "PATH") : name == "PATH";
    if (match && name.size() < entry.size()) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::int64_t since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// One watched run's notice: fires once when the run is still going after
// the interval, else ends silently when the run finishes.
class SlowWatch {
 public:
  SlowWatch(std::string program, std::int64_t after_ms, bool repeat, std::chrono::steady_clock::time_point start,
            std::function<void(std::int64_t)> on_slow)
      : thread_([this, program = std::move(program), after_ms, repeat, start, on_slow = std::move(on_slow)] {
          std::unique_lock guard(lock_);
          do {
            if (changed_.wait_for(guard, std::chrono::milliseconds(after_ms), [this] { return done_; })) return;
            guard.unlock();
            std::int64_t elapsed = since(start);
            base::log::info("{} is still running after {} ms", program, elapsed);
            on_slow(elapsed);
            guard.lock();
          } while (repeat);
        }) {}

  ~SlowWatch() {
    {
      std::lock_guard guard(lock_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

}  // namespace

std::vector<std::string> redact_arguments(std::vector<std::string> const& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  bool next_is_secret = false;
  for (std::string const& argument : arguments) {
    if (next_is_secret) {
      next_is_secret = false;
      out.emplace_back(SECRET);
      continue;
    }
    std::string_view key = key_of(argument);
    std::size_t equals = argument.find('=');
    if (equals != std::string::npos && !key.empty() && names_secret(key)) {
      out.push_back(argument.substr(0, equals + 1) + std::string(SECRET));
      continue;
    }
    // "--token value": an option alone whose name holds a credential.
    if (equals == std::string::npos && argument.starts_with('-') && names_secret(key)) next_is_secret = true;
    out.push_back(redact_urls(argument));
  }
  return out;
}

std::expected<os::process::bounded_output, base::Error> run(Request const& request, Record* record_out) {
  Record record;
  {
    std::lock_guard guard(store().lock);
    record.id = store().next_id++;
  }
  std::string const& work = request.workDirectory.empty() ? request.work_directory : request.workDirectory;
  bool offline = request.network_allowed ? *request.network_allowed == 0 : request.network_use == NetworkUse::offline;
  record.program = request.program;
  record.arguments = redact_arguments(request.arguments);
  record.workDirectory = work;
  record.purpose = request.purpose;
  record.root = request.root.empty() ? request.run_tag : request.root;
  record.offline = offline;

  auto const& given = request.given_environment ? request.given_environment : request.environment;
  std::vector<std::string> variables;
  if (given) {
    variables = *given;
    record.environment = "given";
  } else {
    toolenv::Environment environment = toolenv::get(request.environment_wait_ms);
    variables = std::move(environment.variables);
    record.environment = environment.source;
  }
  if (offline) {
    auto entry = std::ranges::find_if(variables, [](std::string const& v) { return v.starts_with("ZUVO_OFFLINE="); });
    if (entry != variables.end())
      *entry = "ZUVO_OFFLINE=1";
    else
      variables.push_back("ZUVO_OFFLINE=1");
  }
  std::erase_if(variables, [](std::string const& v) { return v.starts_with("PELGO_PROJECT_DIR="); });
  for (std::string const& over : request.environment_over) {
    std::string_view const name = std::string_view(over).substr(0, over.find('=') + 1);
    std::erase_if(variables, [&](std::string const& v) { return v.starts_with(name); });
    variables.push_back(over);
  }

  os::process::spawn_options options;
  // A bare name is looked up on the PATH the program itself will see.
  std::string program = request.program;
  if (!program.empty() && !os::fs::names_a_place(program)) {
    if (auto search = path_of(variables))
      if (auto found = find_program(program, *search)) program = *found;
  }
  options.program = os::fs::from_utf8(program);
  options.arguments = request.arguments;
  if (!work.empty()) options.working_directory = os::fs::from_utf8(work);
  options.environment = os::env::assignments(variables);
  options.clear_environment = true;
  options.tied = true;
  options.grants = request.grants;
  options.confine = request.confine;

  auto start = std::chrono::steady_clock::now();
  bool once = request.slow_after_ms > 0 && request.on_slow;
  std::int64_t slow_after = once ? request.slow_after_ms : request.still_running_interval_ms;
  auto const& on_slow = once ? request.on_slow : request.progress;
  std::expected<os::process::bounded_output, os::error> ran;
  {
    std::optional<SlowWatch> watch;
    if (slow_after > 0 && on_slow) watch.emplace(request.program, slow_after, !once, start, on_slow);
    ran = os::process::run(std::move(options), request.bounds, request.input);
  }

  if (!ran) {
    record.startFailed = true;
    record.failure = ran.error().message();
    record.durationMs = since(start);
    keep(record);
    if (record_out != nullptr) *record_out = record;
    return base::fail("tool-start", std::format("cannot start {}: {}", request.program, ran.error().message()));
  }
  record.started = true;
  record.durationMs = ran->duration_ms;
  record.exitCode = ran->status.abnormal ? -1 : ran->status.code;
  record.timedOut = ran->timed_out;
  record.outputHeldOpen = ran->output_held_open;
  record.outputTruncated = ran->output_truncated;
  record.errorTruncated = ran->error_truncated;
  record.unitEnded = record.timedOut || record.outputHeldOpen;
  record.stderrTail = std::string(base::whole_characters(base::last_lines(ran->error, TAIL_LINES)));
  keep(record);
  if (record_out != nullptr) *record_out = record;
  base::log::debug("{} {} finished in {} ms with {}{}", record.purpose, record.program, record.durationMs,
                   record.exitCode, record.outputHeldOpen ? " (its output was held open)" : "");
  if (record.outputHeldOpen)
    base::log::warning("{} left something holding its output; the unit was ended after {} ms", record.program,
                       record.durationMs);
  else if (ran->stopped)
    // Asked to stop (the server ends, a newer load replaced this one): no
    // time limit was reached, so none is named.
    base::log::info("{} was stopped after {} ms; the unit was ended", record.program, record.durationMs);
  else if (record.timedOut)
    base::log::warning("{} did not finish within {} ms; the unit was ended", record.program,
                       request.bounds.time_limit.count());
  return std::move(*ran);
}

void observed_network(std::uint64_t id) {
  std::optional<Record> found;
  std::function<void(Record const&)> recorder;
  {
    std::lock_guard guard(store().lock);
    for (Record& record : store().history) {
      if (record.id != id) continue;
      record.network = true;
      found = record;
      break;
    }
    recorder = store().recorder;
  }
  if (!found) return;
  if (found->offline)
    base::log::warning("{} reported network access on a run the server asked to be offline", found->program);
  if (recorder) recorder(*found);
}

lsp::json to_json(Record const& record) {
  lsp::json out = {{"id", record.id},
                   {"program", record.program},
                   {"arguments", record.arguments},
                   {"purpose", record.purpose},
                   {"environment", record.environment},
                   {"offline", record.offline},
                   {"durationMs", record.durationMs},
                   {"exitCode", record.exitCode}};
  if (!record.workDirectory.empty()) out["workDirectory"] = record.workDirectory;
  for (auto [key, flag] :
       {std::pair{"timedOut", record.timedOut}, std::pair{"unitEnded", record.unitEnded},
        std::pair{"outputHeldOpen", record.outputHeldOpen}, std::pair{"outputTruncated", record.outputTruncated},
        std::pair{"errorTruncated", record.errorTruncated}, std::pair{"startFailed", record.startFailed},
        std::pair{"network", record.network}}) {
    if (flag) out[key] = true;
  }
  if (!record.failure.empty()) out["failure"] = record.failure;
  if (!record.stderrTail.empty()) out["stderrTail"] = record.stderrTail;
  return out;
}

std::vector<Record> recent(std::size_t n) {
  std::lock_guard guard(store().lock);
  std::size_t count = std::min(n, store().history.size());
  return {store().history.end() - static_cast<std::ptrdiff_t>(count), store().history.end()};
}

std::vector<Record> history() { return recent(HISTORY); }

void set_recorder(std::function<void(Record const&)> recorder) {
  std::lock_guard guard(store().lock);
  store().recorder = std::move(recorder);
}

std::string sandbox() {
  static std::string const* name =
      new std::string(os::host() == os::platform::linux ? os::linux::translator().value_or("") : "");
  return *name;
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_list) {
  if (name.empty()) return std::nullopt;
  base::PathStyle style = base::host_path_style();
  if (!base::is_absolute_path(name, style) && os::fs::names_a_place(name)) return std::nullopt;
  std::vector<std::filesystem::path> kept;
  for (auto const& entry : os::env::split_list(search_list)) {
    if (base::is_absolute_path(base::spelled(entry), style)) kept.push_back(entry);
  }
  auto found = os::env::find_executable(name, os::env::join_list(kept));
  if (!found) return std::nullopt;
  return base::spelled(*found);
}

std::optional<std::string> find_program(std::string_view name) {
  return find_program(name, os::env::get("PATH").value_or(""));
}

}  // namespace toolrun
