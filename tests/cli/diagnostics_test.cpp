// The diagnostics command through the built program on the diagnostics
// fixture with clangd-22: its lines, its JSON and the exit codes that CI jobs
// read (1 for errors, 2 for files not checked in time, 0 otherwise).
#include <nlohmann/json.hpp>

#include "cli/query_print.h"
#include "tests/cli/project.h"

namespace {

using nlohmann::json;

class DiagnosticsCommand : public ::testing::Test {
 protected:
  DiagnosticsCommand() : project("diagnostics") { project.write_database("diagnostics"); }

  Ran diagnostics(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "diagnostics");
    for (std::string const& option : {std::string("--clangd"), clangd_22()}) arguments.push_back(option);
    return project.in_session(std::move(arguments));
  }

  Project project;
};

TEST_F(DiagnosticsCommand, prints_the_files_diagnostics_and_exits_by_them) {
  if (!has_clangd_22()) GTEST_SKIP() << "clang++-22 or clangd-22 is not installed";

  Ran answer = diagnostics({"bad.cpp", "good.cpp"});
  ASSERT_EQ(answer.code, 1) << answer.err;
  json report = json::parse(answer.out);
  EXPECT_EQ(report["counts"], (json{{"error", 1}, {"warning", 1}, {"information", 0}, {"hint", 0}}));
  ASSERT_EQ(report["files"].size(), 2u);
  EXPECT_EQ(report["files"][0]["file"], "bad.cpp");
  EXPECT_EQ(report["files"][0]["complete"], true);
  EXPECT_EQ(report["files"][1], (json{{"file", "good.cpp"}, {"complete", true}, {"diagnostics", json::array()}}));
  std::string const source = report["semanticSource"];
  EXPECT_TRUE(source.starts_with("build toolchain clang 22.")) << source;

  // A code in brackets where the diagnostic has one; the last line counts.
  Ran text = diagnostics({"bad.cpp", "good.cpp", "--format", "text"});
  EXPECT_EQ(text.code, 1) << text.err;
  EXPECT_EQ(text.out,
            "bad.cpp:4:7: warning: Unused variable 'unused' [-Wunused-variable]\n"
            "bad.cpp:8:26: error: Use of undeclared identifier 'missing' [undeclared_var_use]\n"
            "1 errors, 1 warnings (" +
                source + ")\n");

  Ran clean = diagnostics({"good.cpp", "--format", "text"});
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_EQ(clean.out, "0 errors, 0 warnings (" + source + ")\n");

  // Without the wait nothing has been published yet: not an error, but not
  // a clean answer either.
  Ran unchecked = diagnostics({"good.cpp", "--no-fresh", "--format", "text"});
  EXPECT_EQ(unchecked.code, 2) << unchecked.err;
  EXPECT_EQ(unchecked.out,
            "good.cpp: incomplete: the core engine has not published diagnostics for this file yet\n"
            "0 errors, 0 warnings (" +
                source + ")\n");

  Ran missing = diagnostics({"gone.cpp", "--format", "text"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(last_line(missing.err),
            "invalid-arguments: no such file: " + (project.root() / "gone.cpp").string() + "\n");
}

// A project g++ builds with -Wpedantic -Werror: what only clang's pedantic
// set warns about (__COUNTER__, a comma pasted before an empty __VA_ARGS__,
// an unnamed struct in an anonymous union) is no error of the project's.
TEST(DiagnosticsOfGccProject, only_what_its_own_compiler_gives) {
  if (!has_clangd_22() || !os::env::find_executable("g++")) GTEST_SKIP() << "clangd-22 or g++ is not installed";
  Project project("gcc-pedantic");
  project.write_database("gcc-pedantic");
  auto diagnostics = [&](char const* file) {
    return project.in_session({"diagnostics", file, "--format", "text", "--clangd", clangd_22()});
  };

  Ran clean = diagnostics("clean.cpp");
  EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
  EXPECT_TRUE(clean.out.starts_with("0 errors, 0 warnings (build toolchain gcc ")) << clean.out;

  Ran unused = diagnostics("unused.cpp");
  EXPECT_EQ(unused.code, 1) << unused.err;
  EXPECT_TRUE(
      unused.out.starts_with("unused.cpp:6:7: error: Unused variable 'unused' [-Wunused-variable]\n"
                             "1 errors, 0 warnings ("))
      << unused.out;
}

TEST(DiagnosticsStatus, errors_come_before_files_not_checked) {
  struct Case {
    char const* answer;
    int code;
  };
  Case const cases[] = {
      {R"({"counts": {"error": 1}, "files": [{"complete": false}, {"complete": true}]})", 1},
      {R"({"counts": {"error": 0, "warning": 3}, "files": [{"complete": true}, {"complete": false}]})", 2},
      {R"({"counts": {"error": 0, "warning": 3}, "files": [{"complete": true}, {}]})", 0},
      {R"({"files": [{"complete": false}]})", 2},
      {R"({})", 0},
  };
  for (Case const& c : cases) EXPECT_EQ(cli::diagnostics_status(json::parse(c.answer)), c.code) << c.answer;
}

}  // namespace
