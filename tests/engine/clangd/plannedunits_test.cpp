// Each unit's module and imports, from a plan or, before any plan, from a
// scan of the database's files; and when each module's unit first came.
#include "engine/clangd/plannedunits.h"

#include <gtest/gtest.h>

#include "tests/engine/clangd/engine_entry.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

GuardTime const T0{};

std::string key(std::string_view path) { return std::string(path); }

using test::entry;

normalize::EnginePlan plan_with(std::vector<normalize::EngineEntry> entries, std::vector<std::string> modules,
                                std::vector<std::string> stand_ins = {}) {
  normalize::EnginePlan plan;
  plan.entries = std::move(entries);
  for (std::string& name : modules) plan.modules.push_back({std::move(name), {}, ""});
  plan.stand_ins = std::move(stand_ins);
  return plan;
}

TEST(PlannedUnits, a_plan_tells_each_units_module_and_when_each_modules_unit_first_came) {
  PlannedUnits units;
  EXPECT_FALSE(units.published());
  units.take(plan_with({entry("/p/m.cppm", "m", "m", {"n"}), entry("/p/m.cpp", "", "m", {"m"}),
                        entry("/p/part.cppm", "m:part", "m"), entry("/p/main.cpp", "", "", {"m", "gone"})},
                       {"m", "m:part"}, {"n"}),
             key, T0);
  EXPECT_TRUE(units.published());
  EXPECT_TRUE(units.from_plan());
  ASSERT_NE(units.module_of("/p/m.cpp"), nullptr);
  EXPECT_EQ(*units.module_of("/p/m.cpp"), "m");
  EXPECT_EQ(units.module_of("/p/main.cpp"), nullptr);
  EXPECT_TRUE(units.is_interface("/p/part.cppm"));
  EXPECT_FALSE(units.is_interface("/p/m.cpp"));
  EXPECT_EQ(units.implementation_units().at("m"), std::vector<std::string>{"/p/m.cpp"});
  ASSERT_NE(units.imports_of("/p/main.cpp"), nullptr);
  EXPECT_EQ(units.imports_of("/p/part.cppm"), nullptr);  // imports nothing
  // What each unit's command defines decides its conditionals.
  ASSERT_NE(units.macros_of("/p/part.cppm"), nullptr);
  EXPECT_TRUE(units.macros_of("/p/part.cppm")->complete);
  EXPECT_EQ(units.macros_of("/p/other.cpp"), nullptr);
  // The stand-in counts as a unit; an import nothing provides does not.
  EXPECT_EQ(units.unprovided(), (std::set<std::string, std::less<>>{"gone"}));
  EXPECT_EQ(units.planned_at().at("n"), T0);

  // The next plan keeps when m came; the new module came now, the dropped one is forgotten.
  units.take(plan_with({entry("/p/m.cppm", "m", "m"), entry("/p/o.cppm", "o", "o")}, {"m", "o"}), key, T0 + 5s);
  EXPECT_EQ(units.planned_at().at("m"), T0);
  EXPECT_EQ(units.planned_at().at("o"), T0 + 5s);
  EXPECT_FALSE(units.planned_at().contains("n"));
  EXPECT_EQ(units.module_of("/p/m.cpp"), nullptr);

  // With the cache: what plans told goes, the modules of files stay.
  units.forget();
  EXPECT_FALSE(units.published());
  EXPECT_TRUE(units.planned_at().empty());
  EXPECT_NE(units.module_of("/p/o.cppm"), nullptr);
}

TEST(PlannedUnits, a_scan_of_the_database_tells_until_a_plan_does) {
  std::vector<std::string> const paths = {"/p/m.cppm", "/p/m.cpp", "/p/part.cpp", "/p/main.cpp"};
  std::vector<project::ScanResult> const scans = {
      project::scan_source("export module m;\n", false), project::scan_source("module m;\n", false),
      project::scan_source("module m:part;\n", false), project::scan_source("import m;\n", false)};
  PlannedUnits units;
  std::vector<project::MacroEnvironment> macros(1, project::macros_of_command(std::vector<std::string>{"-DM=1"}));
  EXPECT_TRUE(units.take_scan(paths, scans, macros, key));
  // The command's macros of each file scanned, for its text to be read again.
  ASSERT_NE(units.macros_of("/p/m.cppm"), nullptr);
  EXPECT_TRUE(units.macros_of("/p/m.cppm")->macros.contains("M"));
  EXPECT_EQ(units.macros_of("/p/m.cpp"), nullptr);
  EXPECT_FALSE(units.published());
  EXPECT_TRUE(units.is_interface("/p/m.cppm"));
  // An implementation partition is no implementation unit of the module.
  EXPECT_EQ(units.implementation_units().at("m"), std::vector<std::string>{"/p/m.cpp"});
  ASSERT_NE(units.imports_of("/p/main.cpp"), nullptr);
  EXPECT_EQ(*units.imports_of("/p/main.cpp"), std::vector<std::string>{"m"});

  units.take(plan_with({entry("/p/o.cpp", "", "o")}, {"o"}), key, T0);
  EXPECT_FALSE(units.take_scan(paths, scans, {}, key));
  EXPECT_EQ(units.module_of("/p/m.cpp"), nullptr);  // the plan's word stands
  EXPECT_NE(units.module_of("/p/o.cpp"), nullptr);
}

}  // namespace
}  // namespace engine::clangd
