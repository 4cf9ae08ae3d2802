#include "engine/clangd/hazards.h"

#include <gtest/gtest.h>

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

TEST(DiskHazard, module_names_ending_in_a_dot) {
  HazardContext context;
  context.dot_names = true;
  EXPECT_EQ(disk_hazard("int x;\n  export module m.  \nint y;\n", {}, context),
            "it has `export module m.`, a module name ending in '.', which clangd 23.1 spins on (UP-01)");
  EXPECT_FALSE(disk_hazard("export module m;\n", {}, context));
  context.dot_names = false;
  EXPECT_FALSE(disk_hazard("export module m.\n", {}, context));
}

TEST(DiskHazard, imports_the_engine_database_has_no_unit_for) {
  GuardTime const t0{};
  std::map<std::string, GuardTime, std::less<>> planned{{"planned", t0}};
  std::set<std::string, std::less<>> never{"gone"};
  std::vector<std::string> known{"known"};
  HazardContext context;
  context.unit_stand_ins = true;
  context.database_published = true;
  context.files_opened = true;
  context.first_opened_at = t0 - 1s;
  context.unit_planned_at = &planned;
  context.unprovided_imports = &never;
  context.file_imports = &known;
  struct Case {
    char const* text;
    GuardTime now;
    std::optional<std::string> reason;
  };
  for (Case const& c : {
           Case{"import std;\nimport std.compat;\n", t0, std::nullopt},
           Case{"import gone;\nimport known;\n", t0, std::nullopt},
           Case{"import missing;\n", t0, "it imports missing, which the engine database has no unit for yet (UP-02)"},
           Case{"import planned;\n", t0 + 2s,
                "it imports planned, whose unit clangd has not read from the engine database yet (UP-02)"},
           Case{"import planned;\n", t0 + 6s, std::nullopt},
       })
    EXPECT_EQ(disk_hazard(c.text, c.now, context), c.reason) << c.text;
  // A file found unsafe before is judged on its text, not its database entry.
  context.pending = true;
  EXPECT_TRUE(disk_hazard("import known;\n", t0, context));
  // A clangd that opened its first file after the unit came has read it.
  context.first_opened_at = t0 + 1s;
  EXPECT_FALSE(disk_hazard("import planned;\n", t0 + 2s, context));
  // An import on a branch the file's command skips is none.
  context.pending = false;
  context.first_opened_at = t0 - 1s;
  constexpr char const* CONDITIONAL = "#ifdef WITH_MODULE\nimport missing;\n#else\n#include \"m.h\"\n#endif\n";
  project::MacroEnvironment macros = project::macros_of_command(std::vector<std::string>{"clang++", "-c", "m.cpp"});
  context.macros = &macros;
  EXPECT_FALSE(disk_hazard(CONDITIONAL, t0, context));
  macros = project::macros_of_command(std::vector<std::string>{"clang++", "-DWITH_MODULE", "-c", "m.cpp"});
  EXPECT_TRUE(disk_hazard(CONDITIONAL, t0, context));
  // Without a command either branch may be compiled.
  context.macros = nullptr;
  EXPECT_TRUE(disk_hazard(CONDITIONAL, t0, context));
  // Before any engine database, nothing can be missing from it.
  context.database_published = false;
  EXPECT_FALSE(disk_hazard("import missing;\n", t0, context));
}

}  // namespace
}  // namespace engine::clangd
