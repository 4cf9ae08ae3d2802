// Validation of setting texts and resolution from every source.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tests/config/registry_counts.h"
#include "zuvolibs/cmdline/cmdline.h"

namespace {

using config::settings::ChangeResult;
using config::settings::Origin;
using config::settings::Problem;
using config::settings::registry;
using config::settings::Setting;
using config::settings::Settings;
using nlohmann::json;

Setting const& row(std::string_view key) {
  for (Setting const& s : registry()) {
    if (s.key == key) return s;
  }
  throw std::runtime_error("no such row");
}

// The registry's options, declared the way the program entry declares them,
// under a root that has one subcommand.
cmdline::App settings_app() {
  cmdline::App app("t");
  config::settings::add_command_line_options(app);
  app.subcommand(cmdline::App("sub"));
  return app;
}

Settings from_command_line(std::vector<std::string> words) {
  words.insert(words.begin(), "t");
  std::vector<char const*> argv;
  for (auto const& w : words) argv.push_back(w.c_str());
  cmdline::App const app = settings_app();
  auto parsed = app.parse(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(parsed.has_value());
  Settings settings(registry());
  if (!parsed) return settings;
  cmdline::detail::ParsedArgs const* level = &*parsed;
  while (auto child = level->subcommand()) level = &child->get();
  settings.apply_command_line(*level);
  return settings;
}

// The parser's refusal of the words; empty when they parse.
std::string refusal_of(std::vector<std::string> words) {
  words.insert(words.begin(), "t");
  std::vector<char const*> argv;
  for (auto const& w : words) argv.push_back(w.c_str());
  cmdline::App const app = settings_app();
  auto parsed = app.parse(static_cast<int>(argv.size()), argv.data());
  return parsed ? std::string() : parsed.error().message;
}

struct ValidationCase {
  std::string key;
  std::string text;
  std::optional<std::string> stored;  // no value: refused
  std::string message;                // when refused
};

TEST(SettingsValidation, accepts_normalises_or_refuses_by_kind) {
  std::string const seconds = " is not a non-negative number of seconds; keeping the default";
  std::string const size = " is not a size (digits, K/M/G suffix, or unlimited); keeping the default";
  std::string const number = " is not a non-negative number; keeping the default";
  std::string const providers = " is not one of zuvo, cmake, xmake, meson, compile-commands; keeping the default";
  std::vector<ValidationCase> const cases = {
      {"untrusted", "true", "true", ""},
      {"untrusted", "false", "false", ""},
      {"untrusted", "True", std::nullopt, "True is not true or false; keeping the default"},
      {"untrusted", "1", std::nullopt, "1 is not true or false; keeping the default"},
      {"untrusted", " true", std::nullopt, " true is not true or false; keeping the default"},
      {"untrusted", "", std::nullopt, " is not true or false; keeping the default"},
      {"resources", "economy", "economy", ""},
      {"resources", "Economy", std::nullopt,
       "Economy is not one of balanced, performance, economy; keeping the default"},
      {"requestTimeout", "30", "30", ""},
      {"requestTimeout", "0030", "30", ""},
      {"requestTimeout", "000", "0", ""},
      {"requestTimeout", "9223372036854775807", "9223372036854775807", ""},
      {"requestTimeout", "9223372036854775808", std::nullopt, "9223372036854775808" + seconds},
      {"requestTimeout", "", std::nullopt, seconds},
      {"requestTimeout", "-5", std::nullopt, "-5" + seconds},
      {"requestTimeout", "+5", std::nullopt, "+5" + seconds},
      {"requestTimeout", "30s", std::nullopt, "30s" + seconds},
      {"requestTimeout", " 30", std::nullopt, " 30" + seconds},
      {"buildDiscovery.providers", "cmake , meson ,", "cmake,meson", ""},
      {"buildDiscovery.providers", "", "", ""},
      {"buildDiscovery.providers", " , ,", "", ""},
      {"buildDiscovery.providers", "cmake,bazel", std::nullopt, "bazel" + providers},
      {"buildDiscovery.providers", "cmake, Bazel ", std::nullopt, "Bazel" + providers},
      {"disableWorkaround", "WA-CLANGD-008, x", "WA-CLANGD-008,x", ""},
      {"cache.maxBytes", "4G", "4G", ""},
      {"cache.maxBytes", "512m", "512m", ""},
      {"cache.maxBytes", "0", "0", ""},
      {"cache.maxBytes", "0G", "0G", ""},
      {"cache.maxBytes", "007k", "007k", ""},
      {"cache.maxBytes", "unlimited", "unlimited", ""},
      {"cache.maxBytes", "17179869183G", "17179869183G", ""},
      {"cache.maxBytes", "18014398509481983K", "18014398509481983K", ""},
      {"cache.maxBytes", "18446744073709551615", "18446744073709551615", ""},
      {"cache.maxBytes", "17179869184G", std::nullopt, "17179869184G" + size},
      {"cache.maxBytes", "18446744073709551616", std::nullopt, "18446744073709551616" + size},
      {"cache.maxBytes", "G", std::nullopt, "G" + size},
      {"cache.maxBytes", "4GB", std::nullopt, "4GB" + size},
      {"cache.maxBytes", "4 G", std::nullopt, "4 G" + size},
      {"cache.maxBytes", "4T", std::nullopt, "4T" + size},
      {"cache.maxBytes", "", std::nullopt, size},
      {"cache.maxBytes", "Unlimited", std::nullopt, "Unlimited" + size},
      {"answer.budget", "450", "450", ""},
      {"answer.budget", "0450", "0450", ""},
      {"answer.budget", "123456789012345678901234567890", "123456789012345678901234567890", ""},
      {"answer.budget", "", std::nullopt, number},
      {"answer.budget", "-1", std::nullopt, "-1" + number},
      {"answer.budget", "4.5", std::nullopt, "4.5" + number},
      {"compiler", "", "", ""},
      {"database", "a path with spaces", "a path with spaces", ""},
  };
  for (ValidationCase const& c : cases) {
    SCOPED_TRACE(c.key + " <" + c.text + ">");
    std::vector<Problem> problems;
    auto const stored = config::settings::detail::validate(row(c.key), c.text, problems);
    EXPECT_EQ(stored, c.stored);
    if (c.stored) {
      EXPECT_TRUE(problems.empty());
    } else {
      EXPECT_EQ(problems, (std::vector<Problem>{{c.key, c.message}}));
    }
  }
}

TEST(SettingsResolution, starts_from_the_defaults) {
  Settings const settings(registry());
  EXPECT_TRUE(settings.problems.empty());
  ASSERT_EQ(settings.entries.size(), config_test::SETTING_COUNT);
  for (Setting const& s : registry()) {
    if (s.surface == config::settings::Surface::environment && std::getenv(s.key.c_str())) continue;
    EXPECT_EQ(settings.value(s.key).text, s.default_value) << s.key;
    EXPECT_EQ(settings.value(s.key).origin, Origin::default_value) << s.key;
  }
  // Unknown keys read as empty, false, 0 and no items.
  EXPECT_EQ(settings.string_value("nope"), "");
  EXPECT_FALSE(settings.bool_value("nope"));
  EXPECT_EQ(settings.seconds_value("nope"), 0);
  EXPECT_TRUE(settings.list_value("nope").empty());
  EXPECT_EQ(settings.seconds_value("requestTimeout"), 60);
  EXPECT_EQ(settings.list_value("buildDiscovery.providers").size(), 5u);
}

TEST(SettingsResolution, takes_the_command_line) {
  struct Case {
    std::vector<std::string> words;
    std::string key;
    std::string text;
    Origin origin;
  };
  std::vector<Case> const cases = {
      {{"--no-discover"}, "discoverCompilers", "false", Origin::command_line},
      {{"--untrusted"}, "untrusted", "true", Origin::command_line},
      {{"--grant", "/a", "sub", "--grant", " rw:/b "}, "grants", "/a,rw:/b", Origin::command_line},
      {{}, "grants", "", Origin::default_value},
      {{"--request-timeout", "007"}, "requestTimeout", "7", Origin::command_line},
      {{"--build-discovery-providers", "zuvo", "--build-discovery-providers", "cmake"},
       "buildDiscovery.providers",
       "cmake",
       Origin::command_line},
      {{"--compiler="}, "compiler", "", Origin::command_line},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Settings const settings = from_command_line(c.words);
    EXPECT_EQ(settings.value(c.key).text, c.text);
    EXPECT_EQ(settings.value(c.key).origin, c.origin);
  }
  // A value its setting refuses is refused by the parser, naming the option,
  // at any depth.
  std::vector<std::pair<std::vector<std::string>, std::string>> const refused = {
      {{"--resources", "lavish"}, "option --resources takes one of balanced, performance, economy, not 'lavish'"},
      {{"sub", "--request-timeout", "1m"}, "option --request-timeout takes a non-negative number of seconds, not '1m'"},
      {{"--answer-budget", "-1"}, "option --answer-budget takes a non-negative number, not '-1'"},
      {{"--cache-max-bytes", "4X"},
       "option --cache-max-bytes takes a size (digits, K/M/G suffix, or unlimited), not '4X'"},
      {{"--build-discovery-providers", "make"},
       "option --build-discovery-providers takes a comma-separated list of zuvo, cmake, xmake, meson, "
       "compile-commands, not 'make'"},
  };
  for (auto const& [words, message] : refused) EXPECT_EQ(refusal_of(words), message);
  // What the parser was not asked about is still validated: such a value
  // keeps the default, with a problem.
  cmdline::detail::ParsedArgs given;
  given.options["resources"] = {1, {"lavish"}};
  Settings settings(registry());
  settings.apply_command_line(given);
  EXPECT_EQ(settings.value("resources").text, "balanced");
  EXPECT_EQ(settings.problems,
            (std::vector<Problem>{
                {"resources", "lavish is not one of balanced, performance, economy; keeping the default"}}));
}

TEST(SettingsResolution, takes_initialization_options) {
  struct Case {
    json params;
    std::string key;
    std::string text;
    Origin origin;
    std::vector<Problem> problems;
  };
  std::string const wrong = "initializationOptions carries {} as the wrong kind of value; keeping {}";
  std::vector<Case> const cases = {
      {{{"initializationOptions", {{"marnel", {{"engine", {{"workers", "4"}}}}}}}},
       "engine.workers",
       "4",
       Origin::client,
       {}},
      {{{"engine.workers", "4"}}, "engine.workers", "4", Origin::client, {}},
      {{{"marnel.engine.workers", "4"}}, "engine.workers", "auto", Origin::default_value, {}},
      {{{"marnel", {{"marnel", {{"engine.workers", "4"}}}}}}, "engine.workers", "auto", Origin::default_value, {}},
      {{{"buildDiscovery", "off"}}, "buildDiscovery.mode", "off", Origin::client, {}},
      {{{"buildDiscovery", {{"mode", "off"}}}}, "buildDiscovery.mode", "off", Origin::client, {}},
      {{{"buildDiscovery", {{"providers", {"cmake"}}}}}, "buildDiscovery.providers", "cmake", Origin::client, {}},
      {{{"buildDiscovery", {{"providers", {"cmake"}}}}}, "buildDiscovery.mode", "auto", Origin::default_value, {}},
      {{{"engine", "none"}}, "engine.name", "none", Origin::client, {}},
      {{{"engine", {{"name", "none"}}}}, "engine.name", "none", Origin::client, {}},
      {{{"answer", {{"budget", 300}}}},
       "answer.budget",
       "450",
       Origin::default_value,
       {{"answer.budget", "initializationOptions carries answer.budget as the wrong kind of value; keeping 450"}}},
      {{{"answer", {{"budget", "300"}}}}, "answer.budget", "300", Origin::client, {}},
      {{{"requestTimeout", 30}}, "requestTimeout", "30", Origin::client, {}},
      {{{"requestTimeout", 30.5}},
       "requestTimeout",
       "60",
       Origin::default_value,
       {{"requestTimeout", "initializationOptions carries requestTimeout as the wrong kind of value; keeping 60"}}},
      {{{"untrusted", "true"}},
       "untrusted",
       "false",
       Origin::default_value,
       {{"untrusted", "initializationOptions carries untrusted as the wrong kind of value; keeping false"}}},
      {{{"grants", {"/a", 1}}},
       "grants",
       "",
       Origin::default_value,
       {{"grants", "initializationOptions carries grants as the wrong kind of value; keeping "}}},
      {{{"untrusted", nullptr}}, "untrusted", "false", Origin::default_value, {}},
      {{{"statusBar.maxLength", "40"}}, "statusBar.maxLength", "40", Origin::client, {}},
      {{{"MARNEL_CACHE_DIR", "/x"}}, "MARNEL_CACHE_DIR", "", Origin::default_value, {}},
      {json::array({1}), "untrusted", "false", Origin::default_value, {}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Settings settings(registry());
    if (std::getenv("MARNEL_CACHE_DIR") && c.key == "MARNEL_CACHE_DIR") continue;
    settings.apply_initialization_options(c.params);
    EXPECT_EQ(settings.value(c.key).text, c.text);
    EXPECT_EQ(settings.value(c.key).origin, c.origin);
    EXPECT_EQ(settings.problems, c.problems);
  }
}

TEST(SettingsResolution, command_line_beats_the_editor) {
  Settings settings = from_command_line({"--untrusted"});
  settings.apply_initialization_options(json{{"untrusted", false}});
  ChangeResult const change = settings.apply_configuration_change(json{{"settings", {{"untrusted", false}}}});
  EXPECT_EQ(settings.value("untrusted").text, "true");
  EXPECT_EQ(settings.value("untrusted").origin, Origin::command_line);
  EXPECT_TRUE(change.changed.empty());
}

TEST(SettingsResolution, configuration_changes_report_what_changed) {
  Settings settings(registry());
  settings.apply_initialization_options(json{{"engine", {{"workers", "4"}}}});

  auto change = settings.apply_configuration_change(json{{"settings", {{"marnel", {{"resources", "economy"}}}}}});
  EXPECT_EQ(change.changed, std::vector<std::string>{"resources"});
  EXPECT_EQ(change.restart, std::vector<std::string>{"resources"});
  EXPECT_TRUE(change.reload.empty());
  EXPECT_EQ(settings.value("engine.workers").text, "4");  // left out, so kept
  EXPECT_EQ(settings.value("engine.workers").origin, Origin::client);

  change = settings.apply_configuration_change(json{{"settings", {{"resources", "economy"}}}});
  EXPECT_TRUE(change.changed.empty());
  EXPECT_EQ(settings.value("resources").origin, Origin::client_updated);

  change = settings.apply_configuration_change(json{{"settings", {{"resources", nullptr}}}});
  EXPECT_EQ(change.changed, std::vector<std::string>{"resources"});
  EXPECT_EQ(settings.value("resources").text, "balanced");
  EXPECT_EQ(settings.value("resources").origin, Origin::default_value);

  settings.apply_configuration_change(json{{"resources", "economy"}});  // without "settings"
  change = settings.apply_configuration_change(json{{"settings", {{"resources", "lavish"}}}});
  EXPECT_EQ(change.changed, std::vector<std::string>{"resources"});
  EXPECT_EQ(settings.value("resources").text, "balanced");
  EXPECT_EQ(settings.value("resources").origin, Origin::client_updated);
  EXPECT_EQ(settings.problems.back().message,
            "lavish is not one of balanced, performance, economy; keeping the default");

  change = settings.apply_configuration_change(json{{"settings", {{"buildTool", "online"}}}});
  EXPECT_EQ(change.changed, std::vector<std::string>{"buildTool"});
  EXPECT_EQ(change.reload, std::vector<std::string>{"buildTool"});
  change =
      settings.apply_configuration_change(json{{"settings", {{"buildDiscovery", {{"askBeforeDownload", false}}}}}});
  EXPECT_EQ(change.changed, std::vector<std::string>{"buildDiscovery.askBeforeDownload"});
  EXPECT_TRUE(change.restart.empty());
  EXPECT_TRUE(change.reload.empty());

  auto const before = settings.problems.size();
  change = settings.apply_configuration_change(json{{"settings", {{"untrusted", "yes"}}}});
  EXPECT_TRUE(change.changed.empty());
  ASSERT_EQ(settings.problems.size(), before + 1);
  EXPECT_EQ(settings.problems.back().message,
            "didChangeConfiguration carries untrusted as the wrong kind of value; keeping false");

  // A "settings" member that is not an object changes nothing.
  change = settings.apply_configuration_change(json{{"settings", "x"}, {"resources", "economy"}});
  EXPECT_TRUE(change.changed.empty());
}

TEST(SettingsResolution, shows_itself_as_json) {
  cmdline::detail::ParsedArgs given;
  given.options["request-timeout"] = {1, {"abc"}};
  given.options["grant"] = {0, {"/a"}};
  Settings settings(registry());
  settings.apply_command_line(given);
  json const shown = settings.to_json();
  EXPECT_EQ(shown["untrusted"], (json{{"value", false}, {"origin", "default"}}));
  EXPECT_EQ(shown["requestTimeout"], (json{{"value", 60}, {"origin", "default"}}));
  EXPECT_EQ(shown["grants"], (json{{"value", {"/a"}}, {"origin", "command-line"}}));
  EXPECT_EQ(shown["disableWorkaround"]["value"], json::array());
  EXPECT_EQ(shown["answer.budget"]["value"], "450");
  EXPECT_EQ(shown["cache.maxBytes"]["value"], "4G");
  EXPECT_EQ(shown["problems"],
            json::array({{{"key", "requestTimeout"},
                          {"message", "abc is not a non-negative number of seconds; keeping the default"}}}));
  EXPECT_EQ(shown.size(), 51u);
}

TEST(SettingsResolution, cache_budget_follows_the_resources_preset) {
  std::vector<std::pair<std::vector<std::string>, std::string>> const cases = {
      {{}, "4G"},
      {{"--resources", "performance"}, "8G"},
      {{"--resources", "economy"}, "1G"},
      {{"--resources", "economy", "--cache-max-bytes", "2G"}, "2G"},
      {{"--cache-max-bytes", "4G", "--resources", "performance"}, "4G"},
  };
  for (auto const& [words, budget] : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    EXPECT_EQ(config::settings::cache_max_bytes(from_command_line(words)), budget);
  }
  Settings settings = from_command_line({});
  settings.apply_configuration_change(json{{"cache", {{"maxBytes", "2G"}}}, {"resources", "economy"}});
  EXPECT_EQ(config::settings::cache_max_bytes(settings), "2G");
  settings.apply_configuration_change(json{{"cache", {{"maxBytes", nullptr}}}});
  EXPECT_EQ(config::settings::cache_max_bytes(settings), "1G");
}

TEST(SettingsResolution, reads_seconds_and_saturates_milliseconds) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  std::vector<std::pair<std::int64_t, std::int64_t>> const cases = {
      {0, 0}, {60, 60000}, {-1, -1000}, {MAX / 1000, MAX / 1000 * 1000}, {MAX / 1000 + 1, MAX}, {MAX, MAX}, {MIN, MIN},
  };
  for (auto const& [seconds, milliseconds] : cases) {
    EXPECT_EQ(config::settings::saturating_milliseconds(seconds), milliseconds) << seconds;
  }
  Settings const huge = from_command_line({"--request-timeout", "9223372036854775807"});
  EXPECT_EQ(huge.seconds_value("requestTimeout"), MAX);
  EXPECT_EQ(config::settings::saturating_milliseconds(huge.seconds_value("requestTimeout")), MAX);
}

// Run by its own ctest entry with the environment variables set.
TEST(SettingsEnvironment, takes_the_environment_rows_as_they_are) {
  if (std::getenv("MARNEL_TEST_ENVIRONMENT_CASE") == nullptr) GTEST_SKIP() << "needs its own environment";
  Settings settings(registry());
  EXPECT_EQ(settings.value("MARNEL_LOG_LEVEL").text, "");
  EXPECT_EQ(settings.value("MARNEL_LOG_LEVEL").origin, Origin::environment);
  EXPECT_EQ(settings.value("MARNEL_ENGINE_ARGUMENTS").text, "-j=8 --x");
  EXPECT_EQ(settings.value("MARNEL_ENGINE_ARGUMENTS").origin, Origin::environment);
  EXPECT_EQ(settings.value("MARNEL_CACHE_DIR").origin, Origin::default_value);
  // The editor and the command line never reach them.
  settings.apply_initialization_options(json{{"MARNEL_LOG_LEVEL", "debug"}});
  settings.apply_configuration_change(json{{"MARNEL_LOG_LEVEL", "debug"}});
  EXPECT_EQ(settings.value("MARNEL_LOG_LEVEL").text, "");
  EXPECT_TRUE(settings.problems.empty());
}

}  // namespace
