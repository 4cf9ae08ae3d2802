// The Markdown and JSON settings references.
#include "config/reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "tests/config/registry_counts.h"

namespace {

using config::settings::registry;
using config::settings::registry_to_json;
using config::settings::Setting;
using config::settings::to_markdown;

// The table row of a setting's first cell, e.g. "`marnel.logLevel`".
std::string row_of(std::string const& document, std::string_view cell) {
  for (std::string_view line : base::split(document, '\n')) {
    if (line.starts_with(std::string("| ") + std::string(cell) + " |")) return std::string(line);
  }
  return "";
}

TEST(SettingsReference, english_sections_follow_the_category_table) {
  std::string const doc = to_markdown(registry(), "en");
  std::vector<std::pair<std::string, int>> sections;
  for (std::string_view line : base::split(doc, '\n')) {
    if (line.starts_with("### "))
      sections.emplace_back(line.substr(4), 0);
    else if (line.starts_with("| `"))
      ++sections.back().second;
  }
  EXPECT_EQ(sections, (std::vector<std::pair<std::string, int>>{{"Project and build tools", 10},
                                                                {"Engines", 11},
                                                                {"Editor experience", 11},
                                                                {"Diagnostics and logging", 4},
                                                                {"AI review and agents", 2},
                                                                {"Paths", 12}}));
  EXPECT_TRUE(
      doc.starts_with("### Project and build tools\n\n"
                      "| Setting | Values | Default | Command line | Applies | What it does |\n"
                      "|---|---|---|---|---|---|\n"
                      "| `marnel.buildTool` |"));
  EXPECT_NE(doc.find("|\n\n### Engines\n\n"), std::string::npos);
  EXPECT_FALSE(doc.ends_with("\n"));
}

TEST(SettingsReference, renders_each_kind_of_cell) {
  std::string const en = to_markdown(registry(), "en");
  std::vector<std::pair<std::string, std::string>> const rows = {
      {"`marnel.logLevel`",
       "| `marnel.logLevel` | `debug`, `info`, `warning`, `error` | `info` | `--log-level` | restart | The server's "
       "own log level. |"},
      {"`MARNEL_CACHE_DIR`", "| `MARNEL_CACHE_DIR` | a path | *(empty)* | \u2014 | restart |"},
      {"`marnel.buildDiscovery.providers`",
       "| `marnel.buildDiscovery.providers` | `zuvo`, `cmake`, `xmake`, `meson`, `compile-commands` (comma-separated) "
       "| `zuvo`, `cmake`, `xmake`, `meson`, `compile-commands` | `--build-discovery-providers` | reload |"},
      {"`marnel.disableWorkaround`",
       "| `marnel.disableWorkaround` | `WA-CLANGD-<n>` (repeatable) | *(none)* | `--disable-workaround` (repeatable) | "
       "restart |"},
      {"`marnel.discoverCompilers`",
       "| `marnel.discoverCompilers` | `true`, `false` | `true` | `--no-discover` | reload |"},
      {"`marnel.requestTimeout`",
       "| `marnel.requestTimeout` | a non-negative number of seconds | `60` | `--request-timeout` | restart |"},
      {"`marnel.enable`", "| `marnel.enable` | `true`, `false` | `true` | \u2014 | immediately |"},
  };
  for (auto const& [cell, start] : rows) {
    EXPECT_TRUE(row_of(en, cell).starts_with(start)) << row_of(en, cell);
  }

  std::string const zh = to_markdown(registry(), "zh-CN");
  EXPECT_TRUE(zh.starts_with("### 项目与构建工具\n\n| 设置 | 取值 | 默认值 | 命令行 | 生效方式 | 作用 |\n"));
  EXPECT_EQ(row_of(zh, "`marnel.logLevel`"),
            "| `marnel.logLevel` | `debug`, `info`, `warning`, `error` | `info` | `--log-level` | 重启 | "
            "服务端自身的日志级别。 |");
  EXPECT_TRUE(row_of(zh, "`marnel.disableWorkaround`")
                  .starts_with("| `marnel.disableWorkaround` | `WA-CLANGD-<n>`（可重复） | （无） | "
                               "`--disable-workaround`（可重复） | 重启 |"));
  EXPECT_TRUE(row_of(zh, "`MARNEL_CACHE_DIR`").starts_with("| `MARNEL_CACHE_DIR` | 路径 | （空） | \u2014 | 重启 |"));
}

TEST(SettingsReference, language_is_chinese_only_for_zh_prefixes) {
  std::string const en = to_markdown(registry(), "en");
  std::string const zh = to_markdown(registry(), "zh-CN");
  EXPECT_NE(en, zh);
  EXPECT_EQ(to_markdown(registry(), "zh"), zh);
  for (std::string_view language : {"", "fr", "ZH", "z"}) {
    EXPECT_EQ(to_markdown(registry(), language), en) << language;
  }
}

TEST(SettingsReference, leaves_out_rows_outside_the_categories) {
  Setting odd;
  odd.key = "odd";
  odd.category = "elsewhere";
  std::vector<Setting> const rows = {odd};
  EXPECT_EQ(to_markdown(rows, "en"), "");
  EXPECT_EQ(to_markdown({}, "en"), "");
  EXPECT_EQ(registry_to_json({}), nlohmann::json::array());

  // Values outside the enumerations print "?".
  odd.kind = static_cast<config::settings::Kind>(99);
  odd.surface = static_cast<config::settings::Surface>(99);
  odd.applies = static_cast<config::settings::Applies>(99);
  odd.category = "ai";
  auto const json = registry_to_json(std::vector<Setting>{odd});
  EXPECT_EQ(json[0]["kind"], "?");
  EXPECT_EQ(json[0]["surface"], "?");
  EXPECT_EQ(json[0]["applies"], "?");
  EXPECT_NE(to_markdown(std::vector<Setting>{odd}, "en").find("| ? |"), std::string::npos);
}

TEST(SettingsReference, json_carries_every_field_sorted) {
  auto const json = registry_to_json(registry());
  ASSERT_EQ(json.size(), config_test::SETTING_COUNT);
  auto const& first = json[0];
  std::vector<std::string> keys;
  for (auto const& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"aliases", "applies", "category", "clientConfigurable", "commandLine",
                                            "commandLineNegated", "commandLineRepeatable", "default", "key", "kind",
                                            "since", "summary", "summaryZh", "surface", "values"}));
  EXPECT_EQ(first["key"], "buildTool");
  EXPECT_EQ(first["kind"], "enumeration");
  EXPECT_EQ(first["aliases"], nlohmann::json::array());
  EXPECT_EQ(first["clientConfigurable"], true);
  EXPECT_EQ(json[6]["aliases"], nlohmann::json::array({"buildDiscovery"}));
  EXPECT_EQ(json[5]["commandLineNegated"], true);
  EXPECT_EQ(json[15]["values"], nlohmann::json::array());
  EXPECT_EQ(json[49]["surface"], "environment");
}

}  // namespace
