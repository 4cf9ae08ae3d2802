// The module tables the engine keeps of the plan it applied: which units
// each module has, what is imported with no unit, and when a module's
// providing file last changed.
#include "engine/clangd/plantables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/engine/clangd/engine_entry.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

GuardTime const T0{};

using test::entry;

TEST(PlanTables, a_plan_gives_each_module_its_units_and_names_imports_without_one) {
  normalize::EnginePlan plan;
  plan.entries = {entry("/p/m.cppm", "m", "m", {"m:part", "gone", "told"}), entry("/p/part.cppm", "m:part", "m"),
                  entry("/p/m.cpp", "", "m", {"m"}), entry("/p/main.cpp", "", "", {"m"})};
  plan.modules = {{"m", {"m:part"}, "/p/prime/m.cpp"}, {"m:part", {}, ""}};
  normalize::PlanIssue issue;
  issue.module = "told";  // a plan issue already says why
  plan.issues = {issue};
  PlanTables tables;
  tables.take(plan, {{"m", "/p/m.cppm"}, {"m:part", "/p/part.cppm"}}, {{"m", "clang++ m"}}, false, T0);

  EXPECT_EQ(tables.missing_imports, std::set<std::string>{"gone"});
  ASSERT_EQ(tables.units_by_module.at("m").size(), 2u);
  EXPECT_EQ(tables.units_by_module.at("m")[0].path, "/p/part.cppm");
  EXPECT_TRUE(tables.units_by_module.at("m")[0].partition);
  EXPECT_EQ(tables.units_by_module.at("m")[1].path, "/p/m.cpp");
  EXPECT_FALSE(tables.units_by_module.at("m")[1].partition);
  EXPECT_EQ(tables.interface_modules, (std::map<std::string, std::string>{{"/p/m.cppm", "m"}, {"/p/part.cppm", "m"}}));
  EXPECT_EQ(tables.unit_modules.size(), 3u);  // main.cpp belongs to no module
  EXPECT_EQ(tables.unit_imports.at("/p/main.cpp"), std::vector<std::string>{"m"});
  EXPECT_EQ(tables.module_imports.at("m"), std::vector<std::string>{"m:part"});
  ModuleTables const view = tables.module_tables();
  EXPECT_EQ(view.commands->at("m"), "clang++ m");
}

TEST(PlanTables, a_module_unit_change_is_dated_when_its_provider_moves_and_forgotten_with_the_module) {
  normalize::EnginePlan plan;
  PlanTables tables;
  tables.take(plan, {{"a", "/p/a.cppm"}, {"b", "/p/b.cppm"}}, {}, true, T0);
  EXPECT_EQ(tables.module_unit_changes, (std::map<std::string, GuardTime>{{"a", T0}, {"b", T0}}));
  // The same files (case folded) are no change; b moves, a goes.
  tables.take(plan, {{"b", "/p/B2.cppm"}, {"c", "/p/c.cppm"}}, {}, true, T0 + 5s);
  tables.take(plan, {{"b", "/p/b2.CPPM"}, {"c", "/p/C.cppm"}}, {}, true, T0 + 9s);
  EXPECT_EQ(tables.module_unit_changes, (std::map<std::string, GuardTime>{{"b", T0 + 5s}, {"c", T0 + 5s}}));
  tables.clear();
  EXPECT_TRUE(tables.module_unit_changes.empty());
  EXPECT_TRUE(tables.module_sources.empty());
}

// The identity of what a file imports: empty without imports, the same for
// the same closure, and another when a module of the closure is edited, when
// the closure grows, or when a module has no interface unit.
TEST(PlanTables, the_closure_identity_follows_the_imported_modules_and_their_interfaces) {
  std::string const dir = ::testing::TempDir() + "closure-identity";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a.cppm") << "export module a;\n";
  std::ofstream(dir + "/b.cppm") << "export module b;\nimport a;\n";
  auto tables_of = [&](std::vector<std::string> b_imports, bool a_has_unit) {
    PlanTables tables;
    tables.unit_imports = {{dir + "/main.cpp", {"b"}}};
    tables.module_imports = {{"b", b_imports}, {"a", {}}};
    tables.module_sources = {{"b", dir + "/b.cppm"}};
    if (a_has_unit) tables.module_sources["a"] = dir + "/a.cppm";
    return tables;
  };
  PlanTables const tables = tables_of({"a"}, true);
  std::string const main = dir + "/main.cpp";
  std::string const first = tables.closure_identity(main);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(tables.closure_identity(dir + "/other.cpp"), "");  // imports nothing
  EXPECT_EQ(tables_of({"a"}, true).closure_identity(main), first);
  EXPECT_NE(tables_of({}, true).closure_identity(main), first);      // a left the closure
  EXPECT_NE(tables_of({"a"}, false).closure_identity(main), first);  // a has no interface unit
  std::ofstream(dir + "/a.cppm") << "export module a;\nexport int f();\n";
  EXPECT_NE(tables.closure_identity(main), first);  // an interface of the closure changed
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace engine::clangd
