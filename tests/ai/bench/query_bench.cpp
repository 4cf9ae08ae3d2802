// Query latency on a generated modules project, warm: the code queries as
// the query command and the agent tools run them (one kernel over clangd-22,
// each query timed from call to answer), beside the same question asked of
// clangd-22 alone where it can answer one. Prints the median and the 95th
// percentile in milliseconds. Nothing here checks a speed; "--quick" runs a
// small project for one round, as the test suite does: its work is bounded
// by counts (two modules, each query warmed once and timed once), and its
// waits only by bounds that catch a hang, so a busy machine makes it slower
// but never ends it.
//
// Then, beside one slow call in flight (cxx_diagnostics of a file whose
// constexpr takes STEPS evaluation steps, about a minute for 400 million),
// the latency of another client's cxx_outline calls, each sent when the one
// before is answered, as two MCP sessions of one kernel with the turn hook
// the server and the daemon install: what an agent waits while another's
// call runs. Not in the quick form.
//
// Usage: query_bench --clangd PATH --generator PATH [--modules N] [--rounds R] [--slow-steps STEPS] [--quick]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <format>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ai/context/build.h"
#include "ai/context/interface.h"
#include "ai/mcp/session.h"
#include "ai/query/files.h"
#include "ai/query/modules.h"
#include "ai/query/symbols.h"
#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "cli/options.h"
#include "lsp/connection.h"
#include "orchestrator/kernel/kernel.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"

namespace {

using json = lsp::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median at index n/2 and the 95th percentile at n*95/100 (at most n-1).
std::pair<double, double> percentiles(std::vector<double> values) {
  if (values.empty()) return {0, 0};
  std::ranges::sort(values);
  std::size_t n = values.size();
  return {values[n / 2], values[std::min(n * 95 / 100, n - 1)]};
}

// clangd alone, over a connection of its own: requests in turn, each waited for.
class Alone {
 public:
  Alone(std::string const& clangd, std::string const& root) : root_(root) {
    os::process::spawn_options options;
    options.program = clangd;
    options.arguments = {"--experimental-modules-support", "--background-index", "--log=error",
                         "--compile-commands-dir=" + root};
    options.working_directory = root;
    auto started = lsp::Connection::start(
        std::move(options), [this](json message, std::string) { take_(std::move(message)); }, [] {}, [](std::string) {},
        lsp::Framing::content_length);
    if (!started) throw std::runtime_error(started.error().message);
    {
      // The reader thread may already be answering clangd's requests.
      std::lock_guard lock(mutex_);
      connection_ = std::move(*started);
    }
    ask("initialize", json{{"processId", nullptr}, {"rootUri", uri("")}, {"capabilities", json::object()}}, 60s);
    (void)connection_->send(lsp::make_notification("initialized", json::object()));
  }
  ~Alone() {
    lsp::Connection* connection = nullptr;
    {
      std::lock_guard lock(mutex_);
      connection = connection_.get();
    }
    // Joins the reader, which takes the lock: not held here.
    connection->stop(2000);
  }

  std::string uri(std::string const& name) const {
    return base::path_to_uri(name.empty() ? root_ : root_ + "/" + name, base::PathStyle::posix);
  }
  void open(std::string const& name) {
    std::string text = os::fs::read(os::fs::from_utf8(root_ + "/" + name)).value_or("");
    (void)connection_->send(lsp::make_notification(
        "textDocument/didOpen",
        json{{"textDocument", {{"uri", uri(name)}, {"languageId", "cpp"}, {"version", 1}, {"text", text}}}}));
  }
  // Waits for diagnostics of the file, so that it has been built.
  bool wait_diagnostics(std::string const& name, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return diagnosed_.contains(uri(name)); });
  }
  std::optional<json> ask(std::string const& method, json params, std::chrono::seconds limit) {
    std::int64_t id = next_++;
    (void)connection_->send(lsp::make_request(json(id), method, std::move(params)));
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return replies_.contains(id); })) return std::nullopt;
    json reply = std::move(replies_[id]);
    replies_.erase(id);
    json const* result = lsp::find(reply, "result");
    return result != nullptr ? *result : json();
  }

 private:
  void take_(json message) {
    std::lock_guard lock(mutex_);
    if (lsp::find(message, "method") != nullptr && lsp::find(message, "id") != nullptr) {
      // A request of clangd's (progress tokens and the like): a plain answer.
      if (connection_) (void)connection_->send(lsp::make_result(*lsp::find(message, "id"), nullptr));
      return;
    }
    if (lsp::string_at(message, "method") == "textDocument/publishDiagnostics") {
      if (json const* uri = lsp::find_path(message, {"params", "uri"}); uri != nullptr && uri->is_string())
        diagnosed_.insert(uri->get<std::string>());
    } else if (auto id = lsp::int_at(message, "id")) {
      replies_[*id] = std::move(message);
    }
    changed_.notify_all();
  }

  std::string root_;
  std::unique_ptr<lsp::Connection> connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, json> replies_;
  std::set<std::string> diagnosed_;
  std::int64_t next_ = 1;
};

struct Row {
  std::string name;
  std::vector<double> marnel;
  std::vector<double> alone;
  int failures = 0;
};

std::string cell(std::vector<double> const& values) {
  if (values.empty()) return "-";
  auto [median, p95] = percentiles(values);
  return std::format("{:.1f} / {:.1f}", median, p95);
}

// The other client's outline calls while one session's slow call runs;
// latencies in milliseconds, and how long the slow call took.
struct Beside {
  std::vector<double> outline;
  double slow_ms = 0;
  bool slow_failed = false;
};

Beside outline_beside_a_slow_call(orchestrator::Kernel& kernel, std::string const& slow_file) {
  Beside out;
  std::mutex mutex;
  std::condition_variable answered;
  std::set<std::int64_t> answers;
  json slow_answer;
  ai::mcp::CallPool calls;
  ai::mcp::Session slow(kernel, 600, [&](json const& message) { slow_answer = message; }, {});
  ai::mcp::Session other(kernel, 600,
                         [&](json const& message) {
                           std::lock_guard held(mutex);
                           if (auto id = lsp::int_at(message, "id")) answers.insert(*id);
                           answered.notify_all();
                         },
                         {});
  slow.share_pool(calls);
  other.share_pool(calls);
  auto initialize = json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}};
  slow.handle(initialize);
  other.handle(initialize);
  std::atomic<bool> slow_done{false};
  std::atomic<bool> client_done{false};
  // The other client: one outline at a time, for as long as the slow call runs.
  std::thread client([&] {
    for (std::int64_t id = 1; !slow_done; ++id) {
      auto sent = Clock::now();
      kernel.post_external(json{{"jsonrpc", "2.0"},
                                {"id", id},
                                {"method", "tools/call"},
                                {"params", {{"name", "cxx_outline"}, {"arguments", {{"file", "m1.cppm"}}}}}});
      std::unique_lock held(mutex);
      answered.wait(held, [&] { return answers.contains(id); });
      if (!slow_done) out.outline.push_back(milliseconds(Clock::now() - sent));
    }
    client_done = true;
  });
  auto start = Clock::now();
  slow.handle(json{{"jsonrpc", "2.0"},
                   {"id", 1},
                   {"method", "tools/call"},
                   {"params", {{"name", "cxx_diagnostics"}, {"arguments", {{"files", slow_file}}}}}});
  // The owner's loop: the other client's calls are taken as they come, and
  // run beside the slow one.
  while (slow_answer.is_null()) {
    if (auto message = kernel.next_external(50)) other.handle(*message);
  }
  out.slow_ms = milliseconds(Clock::now() - start);
  json const* failed = lsp::find_path(slow_answer, {"result", "isError"});
  out.slow_failed = failed == nullptr || *failed != false;
  slow_done = true;
  // The client's last call may still be queued: served here.
  while (!client_done) {
    if (auto message = kernel.next_external(50)) other.handle(*message);
  }
  client.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string clangd;
  std::string generator;
  int modules = 128;
  int rounds = 30;
  std::uint64_t slow_steps = 400000000;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--clangd")
      clangd = next();
    else if (a == "--generator")
      generator = next();
    else if (a == "--modules")
      modules = std::stoi(next());
    else if (a == "--rounds")
      rounds = std::stoi(next());
    else if (a == "--slow-steps")
      slow_steps = std::stoull(next());
    else if (a == "--quick")
      quick = true;
  }
  if (quick) {
    modules = 2;
    rounds = 1;
  }
  if (clangd.empty() || generator.empty() || modules < 2 || rounds < 1) {
    std::fprintf(stderr,
                 "usage: query_bench --clangd PATH --generator PATH [--modules N>=2] [--rounds R] [--slow-steps STEPS] "
                 "[--quick]\n");
    return 2;
  }
  base::log::set_level(base::log::Level::error);

  auto base_dir = std::filesystem::temp_directory_path() / std::format("marnel-query-bench-{}", std::random_device()());
  std::filesystem::create_directories(base_dir / "cache");
  std::string root = (base_dir / "project").string();
  os::process::spawn_options make;
  make.program = generator;
  make.arguments = {std::to_string(modules), root};
  os::process::bounds limits;
  limits.time_limit = 600s;
  auto made = os::process::run(make, limits, "");
  if (!made || !made->status.success()) {
    std::fprintf(stderr, "query_bench: the project could not be generated: %s\n",
                 made ? made->error.c_str() : made.error().message().c_str());
    return 1;
  }
  root = base::canonical_path(root);
  os::env::detail::ScopedVariables cache({{"MARNEL_CACHE_DIR", (base_dir / "cache").string()}});

  std::vector<Row> rows;
  {
    orchestrator::KernelOptions options;
    options.root = root;
    options.serves_one_command = true;
    options.session.clangd = clangd;
    options.session.engine_factories = cli::engine_factories;
    auto kernel = orchestrator::Kernel::start(options);
    ai::query::View view(*kernel);
    view.require_authoritative(true);
    auto warm_deadline = Clock::now() + 900s;
    view.settle(warm_deadline);

    std::string leaf = std::format("m{}", modules - 1);
    // Each query gives the number of items it found, or -1 when it failed.
    using Query = std::function<std::int64_t(ai::query::Deadline)>;
    auto count = [](auto const& result, auto size) -> std::int64_t {
      return result ? static_cast<std::int64_t>(size(*result)) : -1;
    };
    std::vector<std::pair<std::string, Query>> queries = {
        {"symbol common_value",
         [&](auto d) {
           return count(ai::context::locate_symbols(view, {.name = "common_value"}, 20, true, d),
                        [](auto const& r) { return r.symbols.size(); });
         }},
        {"references common_value",
         [&](auto d) {
           return count(ai::query::find_references(view, {.name = "common_value"}, true, 200, d),
                        [](auto const& r) { return r.total; });
         }},
        {"callers common_value",
         [&](auto d) {
           return count(
               ai::query::find_calls(view, {.name = "common_value"}, ai::query::CallDirection::callers, 100, d),
               [](auto const& r) { return r.total; });
         }},
        {"outline m1.cppm",
         [&](auto d) {
           return count(ai::query::outline_file(view, "m1.cppm", d), [](auto const& r) { return r.symbols.size(); });
         }},
        {"module m1",
         [&](auto) {
           return count(ai::query::describe_module(view, "m1", ""), [](auto const& r) { return r.units.size(); });
         }},
        {"interface m0",
         [&](auto) {
           return count(ai::context::module_interface(view, "m0", 8000), [](auto const& r) { return r.total; });
         }},
        {"context " + leaf + ".cpp",
         [&](auto d) {
           return count(ai::context::build_context(view, leaf + ".cpp", d),
                        [](auto const& r) { return r.sets.size(); });
         }},
    };
    // Warm: every query once, with time to prepare the modules.
    for (auto& [name, query] : queries) {
      auto start = Clock::now();
      std::int64_t found = query(warm_deadline);
      std::fprintf(stderr, "warm %-26s %8.1f ms, %s\n", name.c_str(), milliseconds(Clock::now() - start),
                   found < 0 ? "failed" : std::format("{} found", found).c_str());
    }
    for (auto& [name, query] : queries) {
      Row row{name, {}, {}, 0};
      for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        if (query(Clock::now() + 120s) < 0) ++row.failures;
        row.marnel.push_back(milliseconds(Clock::now() - start));
      }
      rows.push_back(std::move(row));
    }
    kernel->shut_down();
  }

  // The same questions of clangd-22 alone, where it has one request for them.
  {
    Alone alone(clangd, root);
    for (char const* name : {"main.cpp", "m0.cppm", "m1.cppm", "m0.cpp"}) alone.open(name);
    for (char const* name : {"main.cpp", "m0.cppm", "m1.cppm", "m0.cpp"}) alone.wait_diagnostics(name, 900s);
    json at{{"textDocument", {{"uri", alone.uri("m0.cppm")}}}, {"position", {{"line", 5}, {"character", 11}}}};
    std::map<std::string, std::function<bool()>> asks = {
        {"symbol common_value",
         [&] { return alone.ask("workspace/symbol", json{{"query", "common_value"}}, 120s).has_value(); }},
        {"references common_value",
         [&] {
           json params = at;
           params["context"] = {{"includeDeclaration", true}};
           return alone.ask("textDocument/references", params, 120s).has_value();
         }},
        {"callers common_value",
         [&] {
           auto items = alone.ask("textDocument/prepareCallHierarchy", at, 120s);
           if (!items || !items->is_array() || items->empty()) return false;
           return alone.ask("callHierarchy/incomingCalls", json{{"item", items->front()}}, 120s).has_value();
         }},
        {"outline m1.cppm",
         [&] {
           return alone
               .ask("textDocument/documentSymbol", json{{"textDocument", {{"uri", alone.uri("m1.cppm")}}}}, 120s)
               .has_value();
         }},
    };
    for (auto& [name, ask] : asks) (void)ask();  // warm
    {
      json params = at;
      params["context"] = {{"includeDeclaration", true}};
      auto references = alone.ask("textDocument/references", params, 120s);
      std::fprintf(stderr, "alone references common_value: %zu found\n",
                   references && references->is_array() ? references->size() : 0);
    }
    for (Row& row : rows) {
      auto it = asks.find(row.name);
      if (it == asks.end()) continue;
      for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        bool ok = it->second();
        if (ok) row.alone.push_back(milliseconds(Clock::now() - start));
      }
    }
  }

  // Another client's outline beside a slow call, on the same project with
  // one file more, in a kernel of its own: clangd's background index would
  // spend a core on that file during the measurements above.
  std::optional<Beside> beside;
  if (!quick) {
    std::string const slow_file = "slow.cpp";
    (void)os::fs::write_atomic(os::fs::from_utf8(root + "/" + slow_file),
                               std::format("constexpr unsigned long long spin(unsigned long long n) {{\n"
                                           "  unsigned long long x = 0;\n"
                                           "  for (unsigned long long i = 0; i < n; ++i) x += i ^ (x >> 3);\n"
                                           "  return x;\n"
                                           "}}\n"
                                           "static_assert(spin({}ull) != 1);\n",
                                           slow_steps / 4));
    std::string const database = root + "/compile_commands.json";
    auto commands = lsp::parse(os::fs::read(os::fs::from_utf8(database)).value_or("[]"));
    if (commands && commands->is_array()) {
      commands->push_back(
          json{{"directory", root},
               {"file", root + "/" + slow_file},
               {"arguments",
                {"clang++-22", "-std=c++23", std::format("-fconstexpr-steps={}", slow_steps), "-c", slow_file}}});
      (void)os::fs::write_atomic(os::fs::from_utf8(database), lsp::dump(*commands));
    }
    orchestrator::KernelOptions options;
    options.root = root;
    options.serves_one_command = true;
    options.session.clangd = clangd;
    options.session.engine_factories = cli::engine_factories;
    auto kernel = orchestrator::Kernel::start(options);
    ai::query::View view(*kernel);
    auto warm_deadline = Clock::now() + 900s;
    view.settle(warm_deadline);
    (void)ai::query::outline_file(view, "m1.cppm", warm_deadline);
    beside = outline_beside_a_slow_call(*kernel, slow_file);
    kernel->shut_down();
  }

  std::printf("query latency, %d modules, %d rounds, warm (median / p95 ms)\n", modules, rounds);
  std::printf("%-26s %-20s %-20s\n", "query", "marnel+clangd-22", "clangd-22 alone");
  for (Row const& row : rows) {
    std::printf("%-26s %-20s %-20s%s\n", row.name.c_str(), cell(row.marnel).c_str(), cell(row.alone).c_str(),
                row.failures ? std::format("  ({} failed)", row.failures).c_str() : "");
  }
  if (beside) {
    std::printf("%-26s %-20s (%zu calls while a cxx_diagnostics call of %llu steps ran %.1f s%s)\n",
                "outline beside a slow call", cell(beside->outline).c_str(), beside->outline.size(),
                static_cast<unsigned long long>(slow_steps), beside->slow_ms / 1000,
                beside->slow_failed ? ", and failed" : "");
  }
  std::error_code ec;
  std::filesystem::remove_all(base_dir, ec);
  return 0;
}
