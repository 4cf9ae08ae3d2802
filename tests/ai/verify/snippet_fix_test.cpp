// Snippet and fix verification over the stand-in compiler: the refusals and
// their messages, where the candidate lines go, which diagnostics are the
// candidate's, files no engine checks, and the session's text afterwards.
#include <filesystem>

#include "ai/verify/changes.h"
#include "tests/ai/verify/support.h"

namespace verify_test {
namespace {

using ai::verify::SnippetOptions;

class SnippetTest : public VerifyTest {};

TEST_F(SnippetTest, refuses_lines_outside_the_file_and_leaves_its_text) {
  write("a.cpp", "int a;\nint b;\nint c;\n");
  auto& view = start();
  struct Case {
    std::int32_t line;
    std::int32_t replace;
    std::string message;  // empty: accepted
  };
  std::vector<Case> cases = {
      {4, 0, ""},
      {5, 0, "line 5 is outside a.cpp (1 to 4)"},
      {0, 0, "line 0 is outside a.cpp (1 to 4)"},
      {2, 3, "replaceLines goes past the end of the file"},
      {2, 2, ""},
      {1, -1, "replaceLines goes past the end of the file"},
      {2, 2147483647, "replaceLines goes past the end of the file"},
  };
  for (auto const& item : cases) {
    auto result = ai::verify::verify_snippet(view, {"a.cpp", item.line, item.replace, "int d;"}, soon());
    if (item.message.empty()) {
      EXPECT_TRUE(result) << item.line << " " << (result ? "" : result.error().message);
    } else {
      ASSERT_FALSE(result) << item.line;
      EXPECT_EQ(result.error().message, item.message);
    }
    EXPECT_TRUE(session_matches_disk("a.cpp"));
  }
  auto missing = ai::verify::verify_snippet(view, {"gone.cpp", 1, 0, "x"}, soon());
  EXPECT_EQ(missing.error().message, "no such file: gone.cpp");
  auto outside = ai::verify::verify_snippet(view, {"../cache/x.cpp", 1, 0, "x"}, soon());
  EXPECT_EQ(outside.error().message, "../cache/x.cpp is outside the workspace");
}

TEST_F(SnippetTest, reports_what_the_candidate_brings_and_drops_it_again) {
  write("a.cpp", "int a;\nERROR already there\nint c;\n");
  std::vector<std::string> seen;
  rule = [&](std::string const& path, std::string_view text) {
    seen.emplace_back(text);
    json out = marked_lines(path, text);
    // A candidate that declares `d` twice is also warned about at the end.
    if (text.find("int d; int d;") != std::string_view::npos) out.push_back(diagnostic(4, "shadowed at the end", 2));
    return out;
  };
  auto& view = start();

  // Before line 1: the error already there moves to line 3 and keeps its key.
  auto warned = ai::verify::verify_snippet(view, {"a.cpp", 1, 0, "WARN fresh\n"}, soon());
  ASSERT_TRUE(warned) << warned.error().message;
  EXPECT_EQ(warned->verdict, "pass");
  EXPECT_EQ(warned->end_line, 1);
  ASSERT_EQ(warned->in_snippet.size(), 1u);
  EXPECT_EQ(warned->in_snippet[0].message, "fresh");
  EXPECT_TRUE(warned->introduced.empty());
  EXPECT_EQ(warned->counts.at("warning"), 1);
  EXPECT_EQ(seen.back(), "int a;\nERROR already there\nint c;\n");  // reverted
  EXPECT_TRUE(session_matches_disk("a.cpp"));

  // Replacing line 3 with two lines, one of them repeating the old error.
  auto errors = ai::verify::verify_snippet(view, {"a.cpp", 3, 1, "ERROR already there\nint d; int d;\n"}, soon());
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->verdict, "errors");
  EXPECT_EQ(std::pair(errors->line, errors->end_line), std::pair(3, 4));
  EXPECT_EQ(errors->in_snippet.size(), 2u);  // the repeated error and the warning at line 4
  EXPECT_TRUE(errors->introduced.empty());
  EXPECT_TRUE(session_matches_disk("a.cpp"));
  json written = ai::verify::to_json(*errors);
  EXPECT_EQ(written["endLine"], 4);
  EXPECT_FALSE(written.contains("reason"));

  // An empty code inserts one empty line.
  auto empty = ai::verify::verify_snippet(view, {"a.cpp", 2, 0, ""}, soon());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->end_line, 2);
  EXPECT_EQ(seen[seen.size() - 2], "int a;\n\nERROR already there\nint c;\n");
}

TEST_F(SnippetTest, gives_back_unsaved_text_that_was_there_before) {
  write("a.cpp", "int a;\n");
  auto& view = start();
  ASSERT_TRUE(kernel->change(root + "/a.cpp", "int unsaved;\n"));
  auto result = ai::verify::verify_snippet(view, {"a.cpp", 1, 0, "int b;"}, soon());
  ASSERT_TRUE(result);
  EXPECT_EQ(kernel->text(root + "/a.cpp"), "int unsaved;\n");
}

TEST_F(SnippetTest, without_an_engine_is_incomplete_with_its_reason) {
  write("a.cpp", "int a;\n");
  write("notes.txt", "some notes\n", false);
  {
    auto& view = start();
    auto text = ai::verify::verify_snippet(view, {"notes.txt", 1, 0, "int x;"}, soon());
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->verdict, "incomplete");
    EXPECT_EQ(text->reason, "no engine checks this file: it is not C++");
    EXPECT_EQ(ai::verify::to_json(*text)["reason"], "no engine checks this file: it is not C++");
    EXPECT_TRUE(session_matches_disk("notes.txt"));
  }
  stop_kernel();
  auto& view = start(false);
  auto none = ai::verify::verify_snippet(view, {"a.cpp", 1, 0, "int x;"}, soon());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->verdict, "incomplete");
  EXPECT_FALSE(none->complete);
  EXPECT_TRUE(session_matches_disk("a.cpp"));
}

TEST_F(SnippetTest, an_engine_that_does_not_catch_up_is_incomplete) {
  write("a.cpp", "int a;\n");
  auto& view = start();
  ASSERT_TRUE(ai::verify::verify_snippet(view, {"a.cpp", 1, 0, "int b;"}, soon()));  // opened and published
  core->silent = true;
  auto late = ai::verify::verify_snippet(view, {"a.cpp", 1, 0, "int b;"}, soon(300ms));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->complete);
  EXPECT_EQ(late->verdict, "incomplete");
  EXPECT_EQ(late->reason, "the core engine's diagnostics are for an earlier version of the file");
}

class FixTest : public VerifyTest {
 protected:
  static json edit(std::string file, json members) {
    members["file"] = std::move(file);
    return members;
  }
};

TEST_F(FixTest, applies_edits_from_the_bottom_up_and_drops_the_overlays) {
  write("a.cpp", "l1\nl2\nl3\nl4\r\nl5\n");
  std::vector<std::string> seen;
  rule = [&](std::string const& path, std::string_view text) {
    seen.emplace_back(text);
    return marked_lines(path, text);
  };
  auto& view = start();
  json fix{{"edits",
            {edit("a.cpp", {{"line", 1}, {"column", 1}, {"endLine", 1}, {"endColumn", 3}, {"newText", "one"}}),
             edit("a.cpp", {{"line", 4}, {"column", 99}, {"newText", "!"}}), edit("a.cpp", {{"newText", "top\n"}}),
             edit("a.cpp", {{"line", 6}, {"column", 1}, {"newText", "end\n"}})}}};
  auto result = ai::verify::verify_fix(view, fix, soon());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->passed);
  EXPECT_TRUE(result->complete);
  EXPECT_TRUE(std::ranges::find(seen, "top\none\nl2\nl3\nl4!\r\nl5\nend\n") != seen.end());
  EXPECT_TRUE(session_matches_disk("a.cpp"));

  auto past = ai::verify::verify_fix(view, json{{"edits", {edit("a.cpp", {{"line", 7}, {"newText", "x"}})}}}, soon());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "an edit of a.cpp is outside the file");
  auto backwards = ai::verify::verify_fix(
      view, json{{"edits", {edit("a.cpp", {{"line", 2}, {"endLine", 1}, {"newText", "x"}})}}}, soon());
  EXPECT_EQ(backwards.error().message, "an edit of a.cpp is outside the file");
  EXPECT_TRUE(session_matches_disk("a.cpp"));
}

TEST_F(FixTest, counts_only_the_errors_it_introduces) {
  write("a.cpp", "int a;\nERROR kept\n");
  write("b.cpp", "int b;\n");
  auto& view = start();
  // The error already in a.cpp moves into b.cpp: not introduced. Two new
  // errors and a warning are added.
  json fix{{"edits",
            {edit("a.cpp", {{"line", 2}, {"column", 1}, {"endLine", 2}, {"endColumn", 11}, {"newText", "int moved;"}}),
             edit("b.cpp", {{"line", 1}, {"newText", "ERROR kept\nERROR one\nERROR two\nWARN w\n"}})}}};
  auto result = ai::verify::verify_fix(view, fix, soon());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->passed);
  EXPECT_EQ(result->reason, "the fix introduces 2 error(s)");
  ASSERT_EQ(result->introduced.size(), 2u);
  EXPECT_EQ(result->introduced[0].message, "one");
  EXPECT_TRUE(session_matches_disk("a.cpp"));
  EXPECT_TRUE(session_matches_disk("b.cpp"));

  auto warning = ai::verify::verify_fix(view, json{{"edits", {edit("b.cpp", {{"newText", "WARN only\n"}})}}}, soon());
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->passed);
}

TEST_F(FixTest, refuses_fixes_it_cannot_apply) {
  write("a.cpp", "int a;\n");
  auto& view = start();
  struct Case {
    json fix;
    std::string message;
  };
  json many = json::array();
  for (int i = 0; i <= 64; ++i) many.push_back(edit(std::format("f{}.cpp", i), {{"newText", "x"}}));
  std::vector<Case> cases = {
      {json::array(), "a fix has no edits"},
      {json{{"edits", json::array()}}, "a fix has no edits"},
      {json{{"edits", "a.cpp"}}, "a fix has no edits"},
      {json{{"edits", {json{{"newText", "x"}}}}}, "an edit names no file"},
      {json{{"edits", {42}}}, "an edit names no file"},
      {json{{"edits", {edit("gone.cpp", {})}}}, "no such file: gone.cpp"},
      {json{{"edits", {edit("/etc/hostname", {})}}}, "/etc/hostname is outside the workspace"},
      {json{{"edits", many}}, "a fix edits 65 files, and at most 64 are checked together"},
  };
  for (auto const& item : cases) {
    auto result = ai::verify::verify_fix(view, item.fix, soon());
    ASSERT_FALSE(result) << item.fix.dump();
    EXPECT_EQ(result.error().message, item.message);
  }
  EXPECT_TRUE(kernel->overlays().empty());
}

TEST_F(FixTest, a_fix_no_engine_checks_does_not_pass) {
  write("a.cpp", "int a;\n");
  auto& view = start(false);
  auto result = ai::verify::verify_fix(view, json{{"edits", {edit("a.cpp", {{"newText", "int b;\n"}})}}}, soon());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->passed);
  EXPECT_EQ(result->reason, "no engine checks this file: the workspace runs without a core engine");
  EXPECT_TRUE(session_matches_disk("a.cpp"));
}

}  // namespace
}  // namespace verify_test
