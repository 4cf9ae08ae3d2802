// Module structure read from source text, and what it means for a unit.
#include "project/scan.h"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

struct Case {
  const char* text;
  spec::Role role;
  const char* provides;
  Names required;
};

TEST(ScanSource, declarations_imports_and_their_meaning) {
  const Case cases[] = {
      {"export module a.b;\nimport c;\nexport import d:e;\n", spec::Role::module_interface, "a.b", {"c", "d:e"}},
      {"export module a:p;\n", spec::Role::module_partition_interface, "a:p", {}},
      {"module a:q;\nimport :p;\n", spec::Role::module_partition_implementation, "a:q", {"a:p"}},
      // An implementation unit needs its interface; a partition import names
      // a partition of its own module.
      {"module a;\nimport :p;\nimport b;\n", spec::Role::module_implementation, "", {"a", "a:p", "b"}},
      {"module;\n#include <x.h>\nexport module m;\nmodule :private;\n", spec::Role::module_interface, "m", {}},
      {"// export module no;\n/* import no; */\nconst char* s = \"import no;\";\nimport <vector>;\nimport \"h.h\";\n"
       "int x; import late;\nimport std;\n",
       spec::Role::non_module, "", {"std"}},
      {"auto r = R\"x(\nimport no;\n)x\";\nimport yes;\n", spec::Role::non_module, "", {"yes"}},
      {"#if A\nimport c;\n#endif\n", spec::Role::unknown, "", {"c"}},
      {"#ifdef B\nexport module m;\n#endif\n", spec::Role::unknown, "m", {}},
      {"\xEF\xBB\xBFimport a;\nimport b\n", spec::Role::non_module, "", {"a", "b"}},
  };
  for (const Case& c : cases) {
    project::ScanResult scan = project::scan_source(c.text, false);
    EXPECT_EQ(project::role_of(scan), c.role) << c.text;
    EXPECT_EQ(project::provided_name(scan), c.provides) << c.text;
    EXPECT_EQ(project::required_names(scan), c.required) << c.text;
  }
}

TEST(ScanSource, flags_and_positions) {
  auto scan = project::scan_source("#define X\nexport module\n  a . b;\nimport x\nint y; # z\n", true);
  ASSERT_TRUE(scan.declaration);
  EXPECT_EQ(scan.declaration->name, "a.b");
  EXPECT_EQ(scan.declaration->range.start, (base::Position{2, 2}));
  EXPECT_EQ(scan.declaration->range.end, (base::Position{2, 7}));
  EXPECT_EQ(scan.unterminated_imports.size(), 1u);
  EXPECT_FALSE(scan.imports_well_formed);
  EXPECT_FALSE(scan.hashes_at_line_start);
  EXPECT_EQ(scan.directives, "#define X\n");

  EXPECT_FALSE(project::scan_source("export module ;\n", false).declaration_well_formed);
  auto twice = project::scan_source("export module a;\nexport module b;\n", false);
  EXPECT_EQ(twice.declaration->name, "a");
  EXPECT_TRUE(twice.conditional);
}

TEST(ScanSource, module_names_and_languages) {
  for (const char* good : {"a", "a.b", "a_1.b2:c.d", "\xC3\xA9t\xC3\xA9"}) EXPECT_TRUE(project::is_module_name(good)) << good;
  for (const char* bad : {"", "a..b", ".a", "a.", "1a", "a:", ":a", "a:b:c", "a-b"}) {
    EXPECT_FALSE(project::is_module_name(bad)) << bad;
  }
  EXPECT_TRUE(project::clang_names_language("x.C"));
  EXPECT_TRUE(project::clang_names_language("dir/x.cppm"));
  EXPECT_FALSE(project::clang_names_language("x.ixx"));
  EXPECT_FALSE(project::clang_names_language("x.CPPM"));
}

} // namespace
