// Command strings split as a shell or the Windows command line would, and
// response files expanded.
#include "project/compdb.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/base/test_support.h"

namespace {

using Words = std::vector<std::string>;
using project::CommandSyntax;

TEST(SplitCommand, posix_rules) {
  struct Case {
    const char* text;
    Words words;
  };
  const Case cases[] = {
      {"g++  -c\ta.cpp\n", {"g++", "-c", "a.cpp"}},
      {R"(-DX=\"y\" 'a b' "c \" \$ \x" a\ b)", {"-DX=\"y\"", "a b", "c \" $ \\x", "a b"}},
      {R"('' "" x'y'"z")", {"", "", "xyz"}},
      {R"(end\)", {"end\\"}},
      {R"(open "never closed)", {"open", "never closed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(project::split_command(c.text, CommandSyntax::posix), c.words) << c.text;
}

TEST(SplitCommand, windows_rules) {
  struct Case {
    const char* text;
    Words words;
  };
  const Case cases[] = {
      {R"(cl /I "C:\Program Files\x" a.cpp)", {"cl", "/I", "C:\\Program Files\\x", "a.cpp"}},
      {R"("a ""quoted"" word" "")", {"a \"quoted\" word", ""}},
      {R"(\\\"x \\"y z" C:\dir\)", {"\\\"x", "\\y z", "C:\\dir\\"}},
  };
  for (const Case& c : cases) EXPECT_EQ(project::split_command(c.text, CommandSyntax::windows), c.words) << c.text;
}

TEST(ResponseFiles, expand_in_place_relative_to_the_directory) {
  base_test::TempDir dir;
  std::ofstream(dir.path() / "outer.rsp") << "-DA '@inner.rsp' -I\"inc dir\"";
  std::ofstream(dir.path() / "inner.rsp") << "-DB";
  std::ofstream(dir.path() / "self.rsp") << "@self.rsp";
  Words arguments{"clang++", "@outer.rsp", "@missing.rsp", "@", "@self.rsp", "a.cpp"};
  Words expanded = project::expand_response_files(arguments, dir.str(), CommandSyntax::posix);
  EXPECT_EQ(expanded, (Words{"clang++", "-DA", "-DB", "-Iinc dir", "@missing.rsp", "@", "@self.rsp", "a.cpp"}));
}

} // namespace
