// Conditionals the scanner follows: imports and module declarations on lines
// the build skips are none, and only undecided conditions leave them
// conditional.
#include "project/conditions.h"
#include "project/scan.h"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

// The imports a scan keeps, those it marks conditional after a "?".
Names imports_of(project::ScanResult const& scan) {
  Names out;
  for (project::ImportDeclaration const& i : scan.imports) out.push_back((i.conditional ? "?" : "") + i.name);
  return out;
}

constexpr std::string_view STD_OR_INCLUDE =
    "module;\n#ifndef PROJECT_IMPORT_STD\n#include <vector>\n#endif\nexport module m;\n"
    "#ifdef PROJECT_IMPORT_STD\nimport std;\n#else\nimport fallback;\n#endif\n";

constexpr std::string_view FIRST_LINE_MODULE =
    "#ifdef WITH_MODULE\nimport m;\n#else\n#include \"m.h\"\n#endif\nimport lib;\n";
constexpr std::string_view FIRST_LINE_STD = "#ifdef WITH_MODULE\nimport std;\n#else\n#include <string>\n#endif\n";

TEST(Conditions, imports_on_skipped_lines_are_not_imports) {
  struct Case {
    std::string_view text;
    std::vector<std::string> command;  // empty: no command known
    Names imports;
  };
  Case const cases[] = {
      // The pattern of libraries that offer the standard module: the command decides it.
      {STD_OR_INCLUDE, {"-std=c++23"}, {"fallback"}},
      {STD_OR_INCLUDE, {"-DPROJECT_IMPORT_STD"}, {"std"}},
      {STD_OR_INCLUDE, {"/DPROJECT_IMPORT_STD=1"}, {"std"}},
      {STD_OR_INCLUDE, {"-D", "PROJECT_IMPORT_STD", "-U", "PROJECT_IMPORT_STD"}, {"fallback"}},
      // No command: the name could come from it, so both stay, conditional.
      {STD_OR_INCLUDE, {}, {"?std", "?fallback"}},
      // The conditional block is the file's first line: the command decides it
      // as anywhere else, and the import on the skipped branch is none.
      {FIRST_LINE_MODULE, {"-std=c++23"}, {"lib"}},
      {FIRST_LINE_MODULE, {"-std=c++23", "-DWITH_MODULE"}, {"m", "lib"}},
      {FIRST_LINE_MODULE, {}, {"?m", "lib"}},
      {FIRST_LINE_STD, {"-std=c++23", "-stdlib=libc++"}, {}},
      {FIRST_LINE_STD, {"-DWITH_MODULE=1"}, {"std"}},
      {"\xef\xbb\xbf"
       "#ifdef WITH_MODULE\nimport m;\n#endif\n",
       {"-O2"},
       {}},
      // A response file may define anything.
      {STD_OR_INCLUDE, {"@flags.rsp"}, {"?std", "?fallback"}},
      // Constants and the file's own definitions decide without a command.
      {"#if 0\nimport a;\n#elif 1\nimport b;\n#else\nimport c;\n#endif\n", {}, {"b"}},
      {"#define USE 1\n#if USE && !defined(OTHER_THING)\nimport a;\n#endif\n", {"-O2"}, {"a"}},
      {"#define F(x) x\n#ifdef F\nimport a;\n#endif\n#undef F\n#ifdef F\nimport b;\n#endif\n", {}, {"a"}},
      // A definition under an undecided condition is itself undecided.
      {"#ifdef X\n#define Y\n#endif\n#ifdef Y\nimport a;\n#endif\n", {}, {"?a"}},
      // Values, arithmetic, nesting and short-circuits over unknowns.
      {"#if LEVEL >= 2\nimport a;\n#endif\n", {"-DLEVEL=3"}, {"a"}},
      {"#if LEVEL >= 2\nimport a;\n#endif\n", {"-DLEVEL=1"}, {}},
      {"#if 0 && __has_include(<x>)\nimport a;\n#endif\n#if 1 || __cpp_modules\nimport b;\n#endif\n", {}, {"b"}},
      {"#if 0\n#if 1\nimport a;\n#endif\n#else\nimport b;\n#endif\n", {}, {"b"}},
      // What the compiler predefines is not known: undecided.
      {"#if __cplusplus > 202002L\nimport a;\n#endif\n", {"-std=c++23"}, {"?a"}},
      {"#if __has_include(<version>)\nimport a;\n#endif\n", {"-std=c++23"}, {"?a"}},
      {"#if defined(A\nimport a;\n#endif\n", {"-std=c++23"}, {"?a"}},
      // A "//" or "/*" in a quoted header name is no comment: the rest of the
      // condition still counts.
      {"#if __has_include(\"a//b.h\") || defined(A)\nimport a;\n#endif\n", {"-DA"}, {"a"}},
      {"#if __has_include(\"a/*b.h\") || defined(A)\nimport a;\n#endif\nimport b;\n", {"-DA"}, {"a", "b"}},
  };
  for (Case const& c : cases) {
    auto env = project::macros_of_command(c.command);
    project::ScanResult scan = project::scan_source(c.text, false, c.command.empty() ? nullptr : &env);
    EXPECT_EQ(imports_of(scan), c.imports) << c.text << " with " << c.command.size() << " arguments";
  }
}

TEST(Conditions, a_decided_module_declaration_gives_the_unit_its_role) {
  constexpr std::string_view GUARDED = "#ifndef M_GUARD\n#define M_GUARD\nexport module m;\nimport a;\n#endif\n";
  auto env = project::macros_of_command(std::vector<std::string>{"-std=c++23"});
  project::ScanResult known = project::scan_source(GUARDED, false, &env);
  ASSERT_TRUE(known.declaration);
  EXPECT_FALSE(known.conditional);
  EXPECT_EQ(project::role_of(known), spec::Role::module_interface);
  EXPECT_EQ(project::required_names(known), Names{"a"});
  // Without a command the guard could be defined by it.
  EXPECT_EQ(project::role_of(project::scan_source(GUARDED, false)), spec::Role::unknown);

  // A skipped declaration, even a malformed one, leaves no trace.
  project::ScanResult skipped =
      project::scan_source("#if 0\nexport module broken\nimport x\n#endif\nimport b;\n", false);
  EXPECT_FALSE(skipped.declaration);
  EXPECT_TRUE(skipped.declaration_well_formed && skipped.imports_well_formed);
  EXPECT_TRUE(skipped.unterminated_imports.empty());
  EXPECT_EQ(imports_of(skipped), Names{"b"});
  EXPECT_EQ(project::role_of(skipped), spec::Role::non_module);
}

TEST(Conditions, macros_of_a_command_in_both_spellings) {
  auto env = project::macros_of_command(
      std::vector<std::string>{"-DA", "-D", "B=2", "/DC=x y", "-DF(x)=x", "-UD", "/U", "E", "-Ifoo"});
  EXPECT_TRUE(env.complete);
  EXPECT_EQ(env.macros.at("A"), (project::MacroValue{"1", false}));
  EXPECT_EQ(env.macros.at("B"), (project::MacroValue{"2", false}));
  EXPECT_EQ(env.macros.at("C"), (project::MacroValue{"x y", false}));
  EXPECT_TRUE(env.macros.at("F")->function_like);
  EXPECT_FALSE(env.macros.at("D"));
  EXPECT_FALSE(env.macros.at("E"));
  EXPECT_EQ(env.macros.size(), 6u);
}

}  // namespace
