// Session options, engine factories and model options from parsed command
// lines of the real command tree.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "zuvolibs/os/env.h"

namespace {

// The real tree's parse of the words.
std::expected<cmdline::detail::ParsedArgs, cmdline::detail::ParseError> parse_words(std::vector<std::string> words) {
  // The program name must be in place before the pointers are taken: inserting at the front moves
  // the strings, and a pointer from c_str() taken earlier would no longer be valid. The argv
  // entries borrow from `words`, which is held by value and so lives until the parse returns.
  words.insert(words.begin(), "marnel");
  std::vector<char const*> argv;
  for (auto const& w : words) argv.push_back(w.c_str());
  bool handled = false;
  int code = 0;
  cmdline::App const tree = cli::command_tree(handled, code);
  return tree.parse(static_cast<int>(argv.size()), argv.data());
}

// Parses the words under the real tree and hands the deepest level's
// arguments to `use`.
template <typename F>
void with_args(std::vector<std::string> words, F&& use) {
  auto parsed = parse_words(std::move(words));
  // A failed assertion returns from this function only: `use` is not called and the calling test
  // runs on. options_of then hands back default-built options.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // Walks from the root to the innermost subcommand, so "daemon start" ends at start and "mcp" at
  // mcp. The pointer refers into `parsed`, a local, so `use` must not keep the reference it gets.
  cmdline::detail::ParsedArgs const* level = &*parsed;
  while (auto child = level->subcommand()) level = &child->get();
  use(*level);
}

// The parser's refusal of the words; empty when they parse.
std::string refusal_of(std::vector<std::string> words) {
  auto parsed = parse_words(std::move(words));
  return parsed ? std::string() : parsed.error().message;
}

// Copies the options out of the callback because the parsed arguments are gone once with_args
// returns. The words need a subcommand, and the tests pass "version" for it when only session
// options matter.
orchestrator::SessionOptions options_of(std::vector<std::string> words) {
  orchestrator::SessionOptions out;
  with_args(std::move(words), [&](auto const& args) { out = cli::session_options(args); });
  return out;
}

// Warnings logged while `body` runs.
template <typename F>
std::vector<std::string> warnings_of(F&& body) {
  std::vector<std::string> lines;
  std::mutex mutex;
  // The sink holds references to `lines` and `mutex`, so it has to be replaced before this
  // function returns. The lock keeps the vector whole if lines are logged from more than one
  // thread.
  base::log::set_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    // Keeps what follows the first "] ", so a line ending in "[warning] text" is stored as "text"
    // and tests can compare whole messages.
    if (line.find("[warning]") != std::string_view::npos) lines.emplace_back(line.substr(line.find("] ") + 2));
  });
  body();
  base::log::set_sink({});
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return lines;
}

TEST(SessionOptions, defaults_without_arguments) {
  // Unsets both variables for the length of the test, so that values in the environment of whoever
  // runs it can't stand in for the defaults.
  os::env::detail::ScopedVariables clear{{"MARNEL_LOG_LEVEL", std::nullopt}, {"MARNEL_CACHE_DIR", std::nullopt}};
  auto const o = options_of({"version"});
  orchestrator::SessionOptions const d;
  EXPECT_EQ(o.engine_name, "clangd");
  EXPECT_TRUE(o.trusted);
  EXPECT_EQ(o.answer_budget_ms, 450);
  EXPECT_EQ(o.request_timeout_ms, 60000);
  EXPECT_FALSE(o.debug_log);
  EXPECT_EQ(o.discovery_providers, d.discovery_providers);
  EXPECT_EQ(o.build_program_apply, "auto");
  EXPECT_TRUE(o.settings.problems.empty());
  EXPECT_TRUE(static_cast<bool>(o.engine_factories));
}

TEST(SessionOptions, fields_follow_the_command_line) {
  struct Case {
    std::vector<std::string> words;
    std::function<void(orchestrator::SessionOptions const&)> check;
  };
  // The answer budget is held between 100 and 2000 ms: 5000 becomes 2000, 0 becomes 100, and 101
  // stays. Forty nines, too large for a 64-bit integer, must still land on the upper bound. The
  // request timeout is given in seconds and stored in milliseconds, so 5 becomes 5000. Repeated
  // options keep the order they were given in, b before a, and spaces around the commas of a
  // provider list are dropped.
  std::vector<Case> const cases = {
      {{"--answer-budget", "5000"}, [](auto& o) { EXPECT_EQ(o.answer_budget_ms, 2000); }},
      {{"--answer-budget", "50"}, [](auto& o) { EXPECT_EQ(o.answer_budget_ms, 100); }},
      {{"--answer-budget", "0"}, [](auto& o) { EXPECT_EQ(o.answer_budget_ms, 100); }},
      {{"--answer-budget", "101"}, [](auto& o) { EXPECT_EQ(o.answer_budget_ms, 101); }},
      {{"--answer-budget", "0450"}, [](auto& o) { EXPECT_EQ(o.answer_budget_ms, 450); }},
      {{"--answer-budget", std::string(40, '9')}, [](auto& o) { EXPECT_EQ(o.answer_budget_ms, 2000); }},
      {{"--request-timeout", "5"}, [](auto& o) { EXPECT_EQ(o.request_timeout_ms, 5000); }},
      {{"--untrusted"}, [](auto& o) { EXPECT_FALSE(o.trusted); }},
      {{"--no-discover"}, [](auto& o) { EXPECT_FALSE(o.discover_compilers); }},
      {{"--log-level", "debug"}, [](auto& o) { EXPECT_TRUE(o.debug_log); }},
      {{"--engine", "none"}, [](auto& o) { EXPECT_EQ(o.engine_name, "none"); }},
      {{"--disable-workaround", "b", "--disable-workaround", "a"},
       [](auto& o) { EXPECT_EQ(o.disabled_workarounds, (std::vector<std::string>{"b", "a"})); }},
      {{"--build-discovery-providers", "cmake , meson"},
       [](auto& o) { EXPECT_EQ(o.discovery_providers, (std::vector<std::string>{"cmake", "meson"})); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto words = c.words;
    words.push_back("version");
    c.check(options_of(words));
  }
  EXPECT_EQ(refusal_of({"--request-timeout", "5s", "version"}),
            "option --request-timeout takes a non-negative number of seconds, not '5s'");
}

TEST(SessionOptions, absolute_and_seconds_options) {
  std::string const cwd = base::current_directory();
  // Dot segments are resolved in relative and absolute paths alike, but an empty path gives "."
  // and not the current directory.
  EXPECT_EQ(cli::absolute("a/../b"), cwd + "/b");
  EXPECT_EQ(cli::absolute("/x/./y"), "/x/y");
  EXPECT_EQ(cli::absolute(""), ".");
  std::vector<std::pair<std::vector<std::string>, std::int64_t>> const cases = {
      {{"--tool-timeout", "90"}, 90},
      {{}, 7},
      {{"--tool-timeout", "0"}, 0},
  };
  // What is no number of seconds never reaches the command.
  for (std::string const value : {"90s", "abc", "99999999999", "-1"})
    EXPECT_EQ(refusal_of({"mcp", "--tool-timeout", value}),
              "option --tool-timeout takes a non-negative whole number, not '" + value + "'");
  // The fallback of 7 seconds applies only when the option is absent; an explicit 0 is a value and
  // stays 0.
  for (auto const& [extra, seconds] : cases) {
    SCOPED_TRACE(testing::PrintToString(extra));
    std::vector<std::string> words = {"mcp"};
    words.insert(words.end(), extra.begin(), extra.end());
    with_args(words, [&](auto const& args) {
      EXPECT_EQ(cli::seconds_option(args, "tool-timeout", std::chrono::seconds(7)).count(), seconds);
    });
  }
}

TEST(EngineFactories, the_core_maker_follows_the_engine_setting) {
  // Only the engine name "none" leaves the core maker empty; the native maker is set whatever the
  // name.
  auto o = options_of({"--engine", "none", "version"});
  std::vector<std::string> warnings = warnings_of([&] {
    auto none = cli::engine_factories(o, {}, false);
    EXPECT_TRUE(static_cast<bool>(none.native));
    EXPECT_FALSE(static_cast<bool>(none.core));
  });
  EXPECT_TRUE(warnings.empty());
  // Names are compared with case, so "Clangd" is as unknown as "gcc". Both still get a core maker,
  // along with a warning that clangd is used instead.
  for (std::string name : {"clangd", "Clangd", "gcc"}) {
    SCOPED_TRACE(name);
    o.engine_name = name;
    warnings = warnings_of([&] {
      auto both = cli::engine_factories(o, {}, false);
      EXPECT_TRUE(static_cast<bool>(both.native));
      EXPECT_TRUE(static_cast<bool>(both.core));
    });
    EXPECT_EQ(warnings, name == "clangd" ? std::vector<std::string>{}
                                         : std::vector<std::string>{"unknown engine " + name + "; using clangd"});
  }
}

TEST(EngineFactories, workers_and_owned_cache_rules) {
  // No value means automatic. Leading zeros are accepted, but a leading space, a sign or a
  // fraction is not, nor is zero; the last row is above the largest 64-bit unsigned value,
  // 18446744073709551615.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> const workers = {
      {"auto", std::nullopt},
      {"", std::nullopt},
      {"8", 8},
      {"008", 8},
      {"0", std::nullopt},
      {"-2", std::nullopt},
      {"2.5", std::nullopt},
      {" 8", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (auto const& [text, expected] : workers) {
    SCOPED_TRACE(text);
    std::optional<std::uint64_t> got;
    auto logged = warnings_of([&] { got = cli::explicit_workers(text); });
    EXPECT_EQ(got, expected);
    // "auto" and the empty text are valid ways to ask for the automatic count and stay silent; any
    // other text that yields no number must warn exactly once.
    bool const warned = text != "auto" && !text.empty() && !expected;
    EXPECT_EQ(logged.size(), warned ? 1u : 0u);
    if (warned) EXPECT_EQ(logged[0], "marnel.engine.workers is '" + text + "', neither auto nor a number; using auto");
  }
  // Results are in MiB, and 0 stands for no limit. 64G is 65536 MiB and gives 49152, three
  // quarters of it, while 512M gives 1024, more than was asked for, so a small limit is raised to
  // a minimum.
  std::vector<std::pair<std::vector<std::string>, std::optional<std::uint64_t>>> const budgets = {
      {{}, 3072},
      {{"--resources", "performance"}, 6144},
      {{"--resources", "economy"}, 1024},
      {{"--cache-max-bytes", "unlimited"}, 0},
      {{"--cache-max-bytes", "512M"}, 1024},
      {{"--cache-max-bytes", "64G"}, 49152},
  };
  for (auto const& [words, mib] : budgets) {
    SCOPED_TRACE(testing::PrintToString(words));
    auto all = words;
    all.push_back("version");
    EXPECT_EQ(cli::owned_cache_mib(options_of(all).settings), mib);
  }
}

TEST(ModelOptions, settings_from_the_command_line) {
  using ai::model::SourceKind;
  struct Case {
    std::vector<std::string> words;
    std::optional<SourceKind> source;
    std::uint64_t budget = 8000;
  };
  // A budget below 100 is raised to 100, while 100000 passes unchanged; rows without one expect
  // 8000. The source is accepted with a hyphen or an underscore in mcp-sampling.
  std::vector<Case> const cases = {
      {{"review"}, SourceKind::none},
      {{"review", "--model", "gateway"}, SourceKind::gateway},
      {{"mcp", "--model-source", "mcp-sampling"}, SourceKind::mcp_sampling},
      {{"mcp", "--model-source", "mcp_sampling"}, SourceKind::mcp_sampling},
      {{"review", "--model-budget", "50"}, SourceKind::none, 100},
      {{"review", "--model-budget", "100000"}, SourceKind::none, 100000},
  };
  // Source names are matched with case, and a wrong one is refused by the parser, before
  // model_settings could see it.
  EXPECT_EQ(refusal_of({"mcp", "--model-source", "Gateway"}),
            "option --model-source takes one of none, agent, mcp-sampling, client, gateway, not 'Gateway'");
  for (std::string const value : {"word", "99999999999", "2000tokens", "-7"})
    EXPECT_EQ(refusal_of({"review", "--model-budget", value}),
              "option --model-budget takes a non-negative whole number, not '" + value + "'");
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    with_args(c.words, [&](auto const& args) {
      // The same setting has a different option name in each command: review reads --model, mcp
      // reads --model-source.
      std::string const source = c.words[0] == "review" ? "model" : "model-source";
      auto settings = cli::model_settings(args, source);
      ASSERT_EQ(settings.has_value(), c.source.has_value());
      if (!settings) return;
      EXPECT_EQ(settings->source, *c.source);
      EXPECT_EQ(settings->enabled, *c.source != SourceKind::none);
      EXPECT_EQ(settings->budget, c.budget);
    });
  }
  with_args({"review", "--model", "gateway", "--model-gateway", "./bin/gw", "--model-exclude", "a/**",
             "--model-exclude", "*.key"},
            [&](auto const& args) {
              auto settings = cli::model_settings(args, "model");
              ASSERT_TRUE(settings.has_value());
              // A relative gateway path is resolved against the current directory, with its "./"
              // removed.
              EXPECT_EQ(settings->gateway, base::current_directory() + "/bin/gw");
              EXPECT_EQ(settings->exclude, (std::vector<std::string>{"a/**", "*.key"}));
              EXPECT_TRUE(settings->name.empty());
            });
}

}  // namespace

namespace {

TEST(DaemonArguments, are_handed_on_in_registry_order) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  // The expected order is fixed and not that of the command line: --log-level is typed first in
  // the first row and comes out last. Values of a repeated option are gathered together in the
  // order given, as with the two --model-exclude patterns. "--compiler=" becomes two words, the
  // second empty, so an explicitly empty value isn't lost. In the mcp row --daemon itself is not
  // handed on.
  Case const cases[] = {
      {{"--log-level", "debug", "daemon", "start", "--grant", "A", "--grant", "B", "--no-discover"},
       {"--no-discover", "--grant", "A", "--grant", "B", "--log-level", "debug"}},
      {{"daemon", "start", "--compiler=", "--idle-minutes", "3", "--model-exclude", "x/**", "--model-source", "gateway",
        "--model-exclude", "y"},
       {"--compiler", "", "--model-source", "gateway", "--idle-minutes", "3", "--model-exclude", "x/**",
        "--model-exclude", "y"}},
      {{"mcp", "--daemon", "--untrusted", "--grant", "D", "--tool-timeout", "9"},
       {"--untrusted", "--grant", "D", "--tool-timeout", "9"}},
  };
  for (Case const& c : cases)
    with_args(c.words, [&](auto const& args) { EXPECT_EQ(cli::daemon_arguments(args), c.expected); });
}

}  // namespace
