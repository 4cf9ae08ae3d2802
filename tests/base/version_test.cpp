// Version constants, series and the plugin mismatch message.
#include "base/version.h"
#include "base/project_version.h"
#include "base/series.h"

#include <gtest/gtest.h>

namespace {

TEST(Version, constants) {
  EXPECT_EQ(base::VERSION, base::build::PROJECT_VERSION);
  EXPECT_TRUE(base::is_dotted_triple(base::VERSION));
  // The version and mark scripts/build-clangd builds the shipped clangd with.
  EXPECT_EQ(base::CLANGD_VERSION, "22.1.8-marnel.9");
  EXPECT_EQ(base::MINIMUM_ZUVO_VERSION, "2026.9.15.1");
  EXPECT_EQ(base::llvm_base_version(base::CLANGD_VERSION), "22.1.8");
}

TEST(Version, llvm_base_version_only_from_this_builds_form) {
  for (std::string_view whole :
       {"", "short", "23.1.0", "23.1.0-marnel.", "23.1.0-marnel.13a", "23.1-marnel.13", "23.1.0-other.13", "-marnel.1"})
    EXPECT_EQ(base::llvm_base_version(whole), whole);
  EXPECT_EQ(base::llvm_base_version("1.2.3-marnel.0"), "1.2.3");
}

TEST(Version, series_of) {
  struct Case {
    std::string_view version;
    std::optional<std::string> series;
  };
  Case const cases[] = {
      {"0.25.0", "0.25"},        {"0.25.0-rc.1+build.7", "0.25"},
      {"10.3.7", "10.3"},        {"007.01.2", "007.01"},
      {"1.2.3+x-y", "1.2"},      {"1.2", std::nullopt},
      {"x1.2.3", std::nullopt},  {"1..3", std::nullopt},
      {"1.2.3.4", std::nullopt}, {"", std::nullopt},
      {"dev", std::nullopt},     {"-1.2.3", std::nullopt},
  };
  for (Case const& c : cases) EXPECT_EQ(base::series_of(c.version), c.series) << c.version;
}

TEST(Version, plugin_series_problem) {
  EXPECT_EQ(base::plugin_series_problem("demo", "0.25.9-beta", "0.25.0"), std::nullopt);
  EXPECT_EQ(base::plugin_series_problem("demo", "dev", "0.25.0"), std::nullopt);
  EXPECT_EQ(base::plugin_series_problem("demo", "0.24.3", "nightly"), std::nullopt);
  EXPECT_EQ(base::plugin_series_problem("demo", "0.24.3", "0.25.0"),
            "this server is marnel 0.25.0 (series 0.25); the demo plugin 0.24.3 works with "
            "series 0.24. Install a server of series 0.24 (pelgo install marnel@0.24), or the "
            "plugin of series 0.25");
  auto unnamed = base::plugin_series_problem("", "1.0.0", "0.25.0");
  ASSERT_TRUE(unnamed);
  EXPECT_NE(unnamed->find("the editor plugin 1.0.0"), std::string::npos);
}

}  // namespace
