// The shipped settings registry: its order, spellings and internal agreement.
#include "config/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "tests/config/registry_counts.h"

namespace {

using config::settings::Applies;
using config::settings::Kind;
using config::settings::registry;
using config::settings::Setting;
using config::settings::Surface;

TEST(SettingsRegistry, holds_the_shipped_rows_in_order) {
  auto const rows = registry();
  ASSERT_EQ(rows.size(), config_test::SETTING_COUNT);
  EXPECT_EQ(rows.front().key, "buildTool");
  EXPECT_EQ(rows.back().key, "MARNEL_CACHE_DIR");
  EXPECT_EQ(registry().data(), rows.data());

  std::map<Kind, int> kinds;
  std::map<Surface, int> surfaces;
  std::map<Applies, int> applies;
  std::map<std::string, int> categories;
  int spelled = 0;
  int offered = 0;
  std::set<std::string> keys;
  for (Setting const& s : rows) {
    EXPECT_TRUE(keys.insert(s.key).second) << "duplicate " << s.key;
    ++kinds[s.kind];
    ++surfaces[s.surface];
    ++applies[s.applies];
    ++categories[s.category];
    offered += s.clientConfigurable ? 1 : 0;
    if (!s.commandLine.empty()) {
      ++spelled;
      EXPECT_TRUE(s.commandLine.starts_with("--")) << s.key;
      EXPECT_EQ(s.surface, Surface::server) << s.key;
    }
    EXPECT_EQ(s.commandLineNegated, s.key == "discoverCompilers") << s.key;
    EXPECT_EQ(s.commandLineRepeatable, s.key == "grants" || s.key == "disableWorkaround") << s.key;
    EXPECT_FALSE(s.summary.empty()) << s.key;
    EXPECT_FALSE(s.summaryZh.empty()) << s.key;
    // Summaries go into Markdown table cells as they stand.
    EXPECT_EQ(s.summary.find_first_of("|\n"), std::string::npos) << s.key;
    EXPECT_EQ(s.summaryZh.find_first_of("|\n"), std::string::npos) << s.key;
    if (s.kind == Kind::enumeration && s.key != "MARNEL_LOG_LEVEL") {
      EXPECT_NE(std::ranges::find(s.values, s.default_value), s.values.end()) << s.key;
    }
  }
  EXPECT_EQ(spelled, config_test::SPELLED_ON_THE_COMMAND_LINE);
  EXPECT_EQ(offered, config_test::CLIENT_SETTABLE);
  EXPECT_EQ(kinds, (std::map<Kind, int>{{Kind::boolean, 10},
                                        {Kind::enumeration, 18},
                                        {Kind::string, 5},
                                        {Kind::path, 6},
                                        {Kind::seconds, 3},
                                        {Kind::list, 3},
                                        {Kind::bytes, 3},
                                        {Kind::count, 2}}));
  EXPECT_EQ(surfaces, (std::map<Surface, int>{{Surface::server, 41}, {Surface::client, 6}, {Surface::environment, 3}}));
  EXPECT_EQ(applies,
            (std::map<Applies, int>{{Applies::restart, 32}, {Applies::reload, 11}, {Applies::immediately, 7}}));
  EXPECT_EQ(categories,
            (std::map<std::string, int>{
                {"build", 10}, {"engines", 11}, {"editor", 11}, {"diagnostics", 4}, {"ai", 2}, {"paths", 12}}));
}

TEST(SettingsRegistry, lists_carry_known_items_only_where_they_have_them) {
  for (Setting const& s : registry()) {
    if (s.kind != Kind::list) continue;
    if (s.key == "buildDiscovery.providers") {
      EXPECT_EQ(s.values.size(), 5u);
      EXPECT_EQ(s.default_value, "zuvo,cmake,xmake,meson,compile-commands");
    } else {
      EXPECT_TRUE(s.values.empty()) << s.key;
      EXPECT_TRUE(s.default_value.empty()) << s.key;
    }
  }
}

}  // namespace
