#include "engine/clangd/workarounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/version.h"
#include "engine/clangd/engine.h"
#include "project/scan_edit.h"
#include "tests/project/edit_cases.h"

namespace engine::clangd {
namespace {

TEST(Workarounds, version_decides_what_is_needed) {
  struct Case {
    char const* version;
    bool needed;
  };
  for (Case c : {Case{"23.1.0", true},
                 {"23.1.0-rc1", true},
                 {"24.1.0", true},
                 {"", true},
                 {"22.1.8", true},
                 {"23.1.1", false},
                 {"23.1.2", false},
                 {"23.1.0-marnel.13", false}})
    EXPECT_EQ(needs("WA-CLANGD-005", c.version), c.needed) << c.version;
  EXPECT_FALSE(needs("WA-CLANGD-999", ""));
  EXPECT_EQ(active_workarounds("22.1.8").size(), 13u);
  EXPECT_EQ(active_workarounds("24.1.0").size(), 14u);
  EXPECT_TRUE(maintained_engine("23.1.2-marnel.1"));
  for (char const* v : {"23.2.0-marnel.1", "23.1-marnel.1", "23.1.0"}) EXPECT_FALSE(maintained_engine(v)) << v;
  // The changed 22.1.8 build is recognised but carries no backported fix.
  EXPECT_TRUE(changed_engine("22.1.8-marnel.1"));
  EXPECT_TRUE(changed_engine("23.1.0-marnel.13"));
  for (char const* v : {"22.1.8", "22.1.8-marnel.", "22.1-marnel.1"}) EXPECT_FALSE(changed_engine(v)) << v;
  EXPECT_FALSE(maintained_engine("22.1.8-marnel.1"));
  EXPECT_EQ(active_workarounds("22.1.8-marnel.1"), active_workarounds("22.1.8"));
}

TEST(Workarounds, every_row_has_a_decision_for_the_22_series) {
  ASSERT_EQ(clangd22_decisions().size(), workarounds().size());
  for (Workaround const& row : workarounds()) {
    auto decision = std::ranges::find(clangd22_decisions(), row.id, &SeriesDecision::id);
    ASSERT_NE(decision, clangd22_decisions().end()) << row.id;
    EXPECT_FALSE(decision->why.empty());
    EXPECT_EQ(needs(row, "22.1.8"), decision->applies) << row.id;
  }
  EXPECT_FALSE(traits_for_version("22.1.8", {}, {}).unit_hints);
  EXPECT_TRUE(traits_for_version("23.1.0", {}, {}).unit_hints);
  EXPECT_FALSE(series_22("22"));
}

// An engine started on its series' stand-in goes on only when its version
// wants the same workarounds and command line.
TEST(Workarounds, a_series_stand_in_agrees_with_the_versions_of_its_series) {
  struct Case {
    std::string_view series;
    std::string_view version;
    bool same;
  };
  Case const cases[] = {
      {"22", "22.1.8", true}, {"22", "22.1.0", true},           {"22", "21.1.8", false},
      {"21", "21.1.8", true}, {"22", "22.1.8-marnel.5", false},  // a changed build takes options of its own
      {"23", "23.1.0", true}, {"23", "23.1.1", false},          {"22", "", false},
  };
  for (Case const& c : cases)
    EXPECT_EQ(same_engine_options(series_stand_in(c.series), c.version, {}, {}), c.same)
        << c.series << " " << c.version;
}

TEST(Workarounds, verified_features_retire_only_their_own_row) {
  std::vector<std::string> features{"module-directive-recovery"};
  EXPECT_TRUE(fixed_by_verified_features("WA-CLANGD-001", features));
  EXPECT_FALSE(fixed_by_verified_features("WA-CLANGD-006", features));
  EXPECT_FALSE(traits_for_version("", {}, features).dot_name_rewrite);

  std::vector<std::string> off{"WA-CLANGD-013", "wa-clangd-001"};
  EngineTraits traits = traits_for_version("22.1.8", off, {});
  EXPECT_TRUE(traits.stand_in_units);
  EXPECT_FALSE(traits.own_import_stand_ins);
  EXPECT_TRUE(traits.dot_name_rewrite);  // the lower-case id turns nothing off
  EXPECT_FALSE(traits.tested);
  EXPECT_EQ(traits.llvm_base, "22.1.8");
  EXPECT_TRUE(traits_for_version("23.1.0", {}, {}).tested);
  // The payload's own changed build is no stranger.
  EXPECT_TRUE(traits_for_version(base::CLANGD_VERSION, {}, {}).tested);
  EXPECT_FALSE(traits_for_version("22.1.8-marnel.0", {}, {}).tested);
  EXPECT_FALSE(traits_for_version("23.1.0-marnel.13", {}, {}).msvc_aligned_allocation);
}

TEST(Workarounds, only_a_changed_build_finds_uses_across_modules) {
  for (char const* version : {"22.1.8-marnel.1", "23.1.0-marnel.13"})
    EXPECT_TRUE(traits_for_version(version, {}, {}).finds_uses_across_modules) << version;
  for (char const* version : {"22.1.8", "23.1.0", ""})
    EXPECT_FALSE(traits_for_version(version, {}, {}).finds_uses_across_modules) << version;
}

TEST(Workarounds, module_names_ending_in_a_dot_get_their_semicolon) {
  struct Case {
    char const* text;
    char const* rewritten;  // empty: left alone
  };
  for (Case c : {Case{"import std.", "import std.;"},
                 {"import a.   // note", "import a.;   // note"},
                 {"export import a.b.", "export import a.b.;"},
                 {"module m.", "module m.;"},
                 {"import :part.", "import :part.;"},
                 {"import a.\r\nint x;", "import a.;\r\nint x;"},
                 {"import a.b", ""},
                 {"import a.;", ""},
                 {"import a. x", ""},
                 {"importx a.", ""},
                 {"module;", ""},
                 {"/* start\n*/ import a.", ""},
                 // A comment or a literal ends where C++ ends it: a "/*" in a
                 // literal opens nothing, a "//" in one hides no "/*" after it,
                 // and a line that a splice, a comment or a raw string carries
                 // on declares nothing.
                 {"auto s = \"/*\";\nimport a.", "auto s = \"/*\";\nimport a.;"},
                 {"auto c = '/*';\nimport a.", "auto c = '/*';\nimport a.;"},
                 {"auto s = \"//\"; /* open\nimport a.\n*/", ""},
                 {"// note \\\nimport a.", ""},
                 {"auto s = R\"(\nimport a.\n)\";", ""}}) {
    Sanitized s = sanitize_module_names(c.text);
    EXPECT_EQ(s.text, c.rewritten) << c.text;
    EXPECT_EQ(s.changed(), *c.rewritten != '\0') << c.text;
  }
  Sanitized s = sanitize_module_names("import std.");
  ASSERT_EQ(s.insertions.size(), 1u);
  // The ';' goes in after the eleven characters of the line.
  EXPECT_EQ(s.insertions[0], (Insertion{0, 11}));
  EXPECT_EQ(to_original(s.insertions, {0, 12}), (TextPosition{0, 11}));
  EXPECT_EQ(to_original(s.insertions, {0, 11}), (TextPosition{0, 11}));
  EXPECT_EQ(to_original(s.insertions, {1, 11}), (TextPosition{1, 11}));
}

TEST(Workarounds, diagnostic_readers) {
  EXPECT_EQ(directive_missing_semicolon("a\nb\nimport foo   // x\n\n\nint y;", 5), (LineRange{2, 9, 10}));
  EXPECT_FALSE(directive_missing_semicolon("a\nb\nimport foo;\n\n\nint y;", 5));
  EXPECT_FALSE(directive_missing_semicolon("a\nb\nint x = 1;\n\n\nint y;", 5));
  // A "//" in a header name's quotes starts no comment.
  EXPECT_FALSE(directive_missing_semicolon("import \"dir//x.h\";\n\nint y;", 2));

  EXPECT_TRUE(const_correctness_on_non_const_view(
      "variable 'v' of type 'std::ranges::filter_view<std::ranges::ref_view<std::vector<int>>, (lambda)>' can be "
      "declared 'const'"));
  EXPECT_TRUE(const_correctness_on_non_const_view(
      "variable 'v' of type 'std::ranges::take_view<std::ranges::filter_view<std::ranges::ref_view<V>, L>>' can be "
      "declared 'const'"));
  EXPECT_FALSE(const_correctness_on_non_const_view(
      "variable 'v' of type 'std::ranges::ref_view<std::vector<int>>' can be declared 'const'"));
  EXPECT_FALSE(const_correctness_on_non_const_view("variable 'v' of type 'std::vector<int>' can be declared 'const'"));
  EXPECT_TRUE(const_correctness_on_non_const_view(
      "variable 'v' of type 'auto' (aka 'std::ranges::split_view<R, P>') can be declared 'const'"));

  EXPECT_EQ(module_not_found_name("module 'foo.bar' not found"), "foo.bar");
  EXPECT_EQ(module_not_found_name("Module 'x' not found"), "x");
  EXPECT_FALSE(module_not_found_name("module '' not found"));
}

// A keystroke judged to keep every module line lets the editor's change go to
// clangd as it is; that is sound only if the rewrite of the new text would
// be the same as before it: none, for a text that needed none.
TEST(SanitizeModuleNames, AnEditThatKeepsTheModuleLinesNeedsNoRewrite) {
  std::vector<std::string> sources = edit_cases::sources();
  sources.push_back("export module a.;\nimport b.c.; // x\nint f() { return 1; }\n");
  for (std::string const& source : sources) {
    project::ScanResult const scan = project::scan_source(source, false);
    Sanitized const before = sanitize_module_names(source);
    edit_cases::for_each_edit(source, [&](edit_cases::Edit const& e) {
      if (!project::edit_keeps_scan(e.after, {e.offset, e.line, e.removed, e.inserted}, scan)) return;
      Sanitized const after = sanitize_module_names(e.after);
      ASSERT_EQ(after.changed(), before.changed()) << "edit at " << e.offset << " in:\n" << source;
      if (!before.changed()) ASSERT_TRUE(after.text.empty());
    });
  }
}

}  // namespace
}  // namespace engine::clangd
