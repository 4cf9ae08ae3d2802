// Command strings split as a shell or the Windows command line would, and
// response files expanded.
#include "project/compdb.h"

#include <algorithm>
#include <filesystem>
#include <format>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/base/test_support.h"
#include "zuvolibs/os/env.h"

namespace {

using Words = std::vector<std::string>;
using project::CommandSyntax;

// Pins down where the two quote kinds and the backslash differ. Outside quotes a backslash is
// dropped and the next character taken literally; in double quotes it escapes a quote, while
// before x it stays; in single quotes it is ordinary text.
TEST(SplitCommand, posix_rules) {
  struct Case {
    char const* text;
    Words words;
  };
  // Empty quotes still make a word, and touching pieces join, so x'y'"z" gives xyz. Input that
  // ends early is accepted: a last backslash is kept and an unclosed quote runs to the end. Form
  // feed and vertical tab do not separate words, so a splitter built on isspace would fail the
  // last case.
  Case const cases[] = {
      {"g++  -c\ta.cpp\n", {"g++", "-c", "a.cpp"}},
      {R"(-DX=\"y\" 'a b' "c \" \$ \x" a\ b)", {"-DX=\"y\"", "a b", "c \" $ \\x", "a b"}},
      {R"('' "" x'y'"z")", {"", "", "xyz"}},
      {R"(end\)", {"end\\"}},
      {R"(open "never closed)", {"open", "never closed"}},
      {R"(a\ b "c\"d" 'e\f')", {"a b", "c\"d", "e\\f"}},
      {"a\fb\vc", {"a\fb\vc"}},
  };
  for (Case const& c : cases) EXPECT_EQ(project::split_command(c.text, CommandSyntax::posix), c.words) << c.text;
}

TEST(SplitCommand, windows_rules) {
  struct Case {
    char const* text;
    Words words;
  };
  Case const cases[] = {
      {R"(cl /I "C:\Program Files\x" a.cpp)", {"cl", "/I", "C:\\Program Files\\x", "a.cpp"}},
      {R"("a ""quoted"" word" "")", {"a \"quoted\" word", ""}},
      {R"(\\\"x \\"y z" C:\dir\)", {"\\\"x", "\\y z", "C:\\dir\\"}},
  };
  for (Case const& c : cases) EXPECT_EQ(project::split_command(c.text, CommandSyntax::windows), c.words) << c.text;
}

TEST(ResponseFiles, expand_in_place_relative_to_the_directory) {
  base_test::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // expansion reads the file.
  std::ofstream(dir.path() / "outer.rsp") << "-DA '@inner.rsp' -I\"inc dir\"";
  std::ofstream(dir.path() / "inner.rsp") << "-DB";
  std::ofstream(dir.path() / "self.rsp") << "@self.rsp";
  // The reference to outer.rsp is replaced where it stands by its words, and the quoted @inner.rsp
  // among them is expanded in turn because quotes are removed first. A lone @ names no file and
  // passes through without a refusal.
  Words arguments{"clang++", "@outer.rsp", "@", "a.cpp"};
  Words const folders{dir.str()};
  std::vector<project::RefusedResponseFile> refused;
  Words expanded = project::expand_response_files(arguments, dir.str(), CommandSyntax::posix, folders, &refused);
  EXPECT_EQ(expanded, (Words{"clang++", "-DA", "-DB", "-Iinc dir", "@", "a.cpp"}));
  EXPECT_TRUE(refused.empty());
}

// A response file or configuration that is not read, for whatever reason,
// is refused: the compiler would read it itself.
TEST(ResponseFiles, every_file_left_unread_is_refused) {
  base_test::TempDir dir;
  // Refusals are compared as text, so the base is resolved first; a temporary folder reached
  // through a link could otherwise be spelled differently in the reported paths.
  std::string const base = std::filesystem::canonical(dir.path()).generic_string();
  std::string const project = base + "/p";
  std::filesystem::create_directories(project + "/sub");
  std::ofstream(project + "/self.rsp") << "@self.rsp";
  // Each reading yields eight more references, so this file meets both the depth limit and the
  // total budget, whereas self.rsp, with one reference per level, meets only the depth limit.
  std::ofstream(project + "/fan.rsp") << "@fan.rsp @fan.rsp @fan.rsp @fan.rsp @fan.rsp @fan.rsp @fan.rsp @fan.rsp";
  std::ofstream(project + "/tool.cfg") << "-DFROM_CONFIG";
  std::ofstream(base + "/outside.cfg") << "-DOUTSIDE";
  // Built from the limits themselves, so changing them does not break the test; the shift turns
  // bytes into MiB.
  std::string const budget = std::format("the command's response files pass their budget of {} MiB or {} words",
                                         project::RESPONSE_FILE_BYTES >> 20, project::RESPONSE_FILE_WORDS);
  std::string const outside = "it lies outside the project and its build trees";
  struct Case {
    Words arguments;
    std::vector<project::RefusedResponseFile> refused;  // the first of each
  };
  // Relative names resolve against the project, so ../outside.cfg is reported as a path directly
  // under the base. Both spellings of an option, with = and with a separate word, are covered. The
  // case with no refusals shows that a configuration inside the project, a folder inside it and an
  // empty folder value are accepted.
  std::vector<Case> const cases = {
      {{"@self.rsp"}, {{project + "/self.rsp", "it is nested more than eight response files deep"}}},
      {{"@fan.rsp"},
       {{project + "/fan.rsp", "it is nested more than eight response files deep"}, {project + "/fan.rsp", budget}}},
      {{"@missing.rsp"},
       {{project + "/missing.rsp", std::format("it cannot be read (reading {}/missing.rsp: not found)", project)}}},
      {{"@sub"}, {{project + "/sub", std::format("it cannot be read (reading {}/sub: is a directory)", project)}}},
      {{"--config", "tool.cfg", "--config=" + project + "/tool.cfg", "--config-system-dir=", "--config-user-dir",
        "sub"},
       {}},
      {{"--config", "../outside.cfg"}, {{base + "/outside.cfg", outside, "the configuration file"}}},
      {{"--config=missing.cfg"},
       {{project + "/missing.cfg", std::format("it cannot be read (reading {}/missing.cfg: not found)", project),
         "the configuration file"}}},
      {{"--config-user-dir=" + base}, {{base, outside, "the configuration folder"}}},
      {{"--config-system-dir", "/etc"},
       {{"/etc", "it is the system's configuration /etc", "the configuration folder"}}},
  };
  for (Case const& c : cases) {
    Words arguments{"clang++"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    std::vector<project::RefusedResponseFile> refused;
    Words const expanded =
        project::expand_response_files(arguments, project, CommandSyntax::posix, Words{project}, &refused);
    auto shown = [](project::RefusedResponseFile const& one) {
      return std::format("{} {}: {}", one.what, one.path, one.why);
    };
    std::vector<std::string> firsts;
    std::vector<std::string> expected;
    // Keeps the first refusal for each reason, since the fan repeats the same ones many times.
    // Vector elements are contiguous, so a lower address means an earlier refusal; the lambda has
    // to take its element by reference, or it would compare the address of a copy.
    for (auto const& one : refused)
      if (std::ranges::none_of(refused, [&](auto const& f) { return &f < &one && f.why == one.why; }))
        firsts.push_back(shown(one));
    for (auto const& one : c.refused) expected.push_back(shown(one));
    EXPECT_EQ(firsts, expected) << c.arguments.front();
    // What was not read stays as written.
    if (!c.refused.empty() && c.arguments.front().starts_with('@'))
      EXPECT_TRUE(std::ranges::contains(expanded, c.arguments.front())) << c.arguments.front();
  }
}

TEST(ResponseFiles, a_file_naming_itself_many_times_stays_within_the_total_bound) {
  base_test::TempDir dir;
  std::ofstream(dir.path() / "fan.rsp") << "@fan.rsp @fan.rsp @fan.rsp @fan.rsp @fan.rsp @fan.rsp @fan.rsp @fan.rsp";
  Words arguments{"clang++", "@fan.rsp"};
  // Eight levels of eight would be 16 million words.
  Words const folders{dir.str()};
  std::vector<project::RefusedResponseFile> refused;
  Words expanded = project::expand_response_files(arguments, dir.str(), CommandSyntax::posix, folders, &refused);
  // The upper bound allows a few words past the budget, and the lower one shows that expansion
  // really ran instead of being refused at the first reference.
  EXPECT_LE(expanded.size(), project::RESPONSE_FILE_WORDS + 64);
  EXPECT_GT(expanded.size(), 1000u);
  EXPECT_EQ(expanded.front(), "clang++");
  EXPECT_FALSE(refused.empty());
}

// A hostile repository's command names the user's secrets as response
// files, directly, through a link inside the project, or from a response
// file of its own.
TEST(ResponseFiles, are_read_only_inside_the_project) {
  base_test::TempDir dir;
  std::filesystem::path const base = std::filesystem::canonical(dir.path());
  std::filesystem::path const home = base / "home";
  std::filesystem::path const project = home / "proj";
  std::filesystem::create_directories(home / ".aws");
  std::filesystem::create_directories(project);
  std::ofstream(home / ".aws" / "credentials") << "[default]\naws_secret_access_key = awsSecret91\n";
  std::ofstream(home / ".netrc") << "machine example.org login ann password netrcPw92\n";
  std::ofstream(base / "outside.rsp") << "-DOUTSIDE=outsideWord93";
  std::filesystem::create_symlink(base / "outside.rsp", project / "link.rsp");
  std::ofstream(project / "own.rsp") << "-DOWN @" + (base / "outside.rsp").generic_string();
  // HOME points at the temporary home, so the folder given in the second case is the user's home.
  os::env::detail::ScopedVariables env{{"HOME", home.generic_string()}};

  std::string const credentials = "@" + (home / ".aws" / "credentials").generic_string();
  std::string const netrc = "@" + (home / ".netrc").generic_string();
  std::string const outside = "@" + (base / "outside.rsp").generic_string();
  Words const arguments{"clang++", credentials, netrc, "@link.rsp", "@own.rsp", "-c", "a.cpp"};
  std::string const in_project = "it lies outside the project and its build trees";
  std::string const through_link =
      std::format("it resolves to {}: {}", (base / "outside.rsp").generic_string(), in_project);
  // Refusals follow argument order. With the project allowed, own.rsp is read: -DOWN takes its
  // place and its nested reference becomes the fourth refusal. In the other two cases own.rsp
  // itself is the fourth, and the reason for link.rsp no longer says where it resolves to.
  const struct {
    Words folders;
    Words expanded;
    std::vector<std::string> whys;
  } cases[] = {
      // The project alone: everything outside it stays as written.
      {{project.generic_string()},
       {"clang++", credentials, netrc, "@link.rsp", "-DOWN", outside, "-c", "a.cpp"},
       {in_project, in_project, through_link, in_project}},
      // A workspace opened at the home opens nothing of it.
      {{home.generic_string()}, arguments, {in_project, in_project, in_project, in_project}},
      // No folder given: nothing is read.
      {{}, arguments, {in_project, in_project, in_project, in_project}},
  };
  for (auto const& c : cases) {
    std::vector<project::RefusedResponseFile> refused;
    Words const expanded =
        project::expand_response_files(arguments, project.generic_string(), CommandSyntax::posix, c.folders, &refused);
    EXPECT_EQ(expanded, c.expanded);
    std::vector<std::string> whys;
    for (auto const& one : refused) whys.push_back(one.why);
    EXPECT_EQ(whys, c.whys);
    // The link is judged where it leads.
    ASSERT_GE(refused.size(), 3u);
    // Index 2 is @link.rsp, the third reference in the arguments, in all three cases.
    EXPECT_EQ(refused[2].path, (base / "outside.rsp").generic_string());
  }
}

TEST(CompileCommands, entries_become_records_and_unusable_ones_are_dropped) {
  // Four of the eight elements survive: a, b, c and g. An arguments value that is not an array
  // falls back to the command, but an empty array drops the entry even though it has one. An empty
  // or non-string directory also drops it.
  auto json = nlohmann::json::parse(R"([
    {"directory": "/w/p/build/..", "file": "src/a.cpp", "command": "clang++ -c 'src/a b.cpp'", "output": "a.o"},
    {"directory": "/w/p", "file": "/abs/./b.cpp", "arguments": ["g++", 7, "-c", "b.cpp"], "command": "ignored"},
    {"directory": "/w/p", "file": "c.cpp", "arguments": "not an array", "command": "cc c.cpp"},
    {"directory": "/w/p", "file": "d.cpp", "arguments": [], "command": "cc d.cpp"},
    {"directory": "", "file": "e.cpp", "command": "cc e.cpp"},
    {"directory": 3, "file": "f.cpp", "command": "cc f.cpp"},
    {"directory": "/w/p", "file": "g.cpp", "output": ["x"], "command": "cc g.cpp"},
    "not an object"
  ])");
  auto commands = project::parse_compile_commands(json, CommandSyntax::posix);
  ASSERT_TRUE(commands);
  ASSERT_EQ(commands->size(), 4u);
  // The directory is normalized from /w/p/build/.. to /w/p before the relative file is joined to
  // it. The words of the command are left as written, relative path included.
  EXPECT_EQ((*commands)[0],
            (project::CompileCommand{"/w/p", "/w/p/src/a.cpp", "a.o", {"clang++", "-c", "src/a b.cpp"}}));
  // An absolute file ignores the directory but is still normalized.
  EXPECT_EQ((*commands)[1].file, "/abs/b.cpp");
  // The number 7 is skipped without losing the entry, and a usable array wins over the command.
  EXPECT_EQ((*commands)[1].arguments, (Words{"g++", "-c", "b.cpp"}));
  EXPECT_EQ((*commands)[2].arguments, (Words{"cc", "c.cpp"}));
  EXPECT_EQ((*commands)[3].file, "/w/p/g.cpp");
  // An output of the wrong type only becomes empty; the record stays.
  EXPECT_EQ((*commands)[3].output, "");
}

TEST(CompileCommands, read_errors_name_their_cause) {
  base_test::TempDir dir;
  std::ofstream(dir.path() / "bad.json") << "[{,";
  std::ofstream(dir.path() / "object.json") << "{}";
  std::ofstream(dir.path() / "empty.json") << "[]";
  std::string bad = (dir.path() / "bad.json").string();
  // Malformed text, a wrong top-level type and an unreadable file are separate failures: the first
  // names the file, the second says what was expected, the third carries the code of the read
  // itself.
  EXPECT_EQ(project::read_compile_commands(bad).error().code, "compdb-invalid");
  EXPECT_EQ(project::read_compile_commands(bad).error().message, bad + " is not valid JSON");
  EXPECT_EQ(project::read_compile_commands((dir.path() / "object.json").string()).error().message,
            "compile_commands.json is not an array");
  EXPECT_EQ(project::read_compile_commands((dir.path() / "missing.json").string()).error().code, "read-file");
  // An empty array is a success with no records, not an error.
  EXPECT_TRUE(project::read_compile_commands((dir.path() / "empty.json").string())->empty());
}

}  // namespace
