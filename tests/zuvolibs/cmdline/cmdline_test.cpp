// The command-line builder and parser: declaration, level-by-level parsing
// with global options, help pages, error reporting and running one action.
#include "zuvolibs/cmdline/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cmdline::App;
using cmdline::detail::ParsedArgs;

// A small tree shaped like the program's: a global flag, a global value,
// a repeatable global, a local option, a subcommand with a required
// argument, one whose argument takes many texts and one with a nested level.
App sample() {
  App root("tool");
  root.version("1.2.3").description("A sample tool");
  root.option("verbose").help("Talk more").global(true);
  root.option("level").takes_value(true).global(true).help("A level");
  root.option("grant").takes_value(true).multiple(true).global(true).help("Grants");
  root.option("local").takes_value(true).help("Root only");
  root.option("").short_name('x').help("Short only");
  root.option("name").short_name('n').takes_value(true).help("Named");
  App check("check");
  check.description("Check a file");
  check.option("root").takes_value(true).help("Root");
  check.arg("file").required(true);
  root.subcommand(std::move(check));
  App many("many");
  many.arg("file").multiple(true);
  root.subcommand(std::move(many));
  App group("group");
  group.subcommand(App("inner"));
  root.subcommand(std::move(group));
  return root;
}

struct Argv {
  std::vector<std::string> words;
  std::vector<char const*> pointers;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    words.insert(words.begin(), "prog");
    for (auto const& word : words) pointers.push_back(word.c_str());
  }
  int argc() const { return static_cast<int>(pointers.size()); }
  char const* const* argv() const { return pointers.data(); }
};

auto parse(App const& app, std::vector<std::string> words) {
  Argv argv(std::move(words));
  return app.parse(argv.argc(), argv.argv());
}

// The innermost selected level, where the global values land.
ParsedArgs const& innermost(ParsedArgs const& args) {
  ParsedArgs const* level = &args;
  while (auto child = level->subcommand()) level = &child->get();
  return *level;
}

TEST(CmdlineDeclaration, builders_add_once_and_only_when_bound) {
  App app("a");
  app.option("flag");
  {
    cmdline::OptBuilder unbound(nullptr, "ghost");
  }
  {
    cmdline::ArgBuilder unbound(nullptr, "ghost");
  }
  app.arg("file").help("h").required(true);
  ASSERT_EQ(app.options().size(), 1u);
  EXPECT_EQ(app.options()[0].long_name, "flag");
  EXPECT_FALSE(app.options()[0].takes_value);
  ASSERT_EQ(app.args().size(), 1u);
  EXPECT_TRUE(app.args()[0].required);

  // A moved builder adds through its new owner only.
  {
    auto first = app.option("moved");
    auto second = std::move(first);
    second.takes_value(true);
  }
  ASSERT_EQ(app.options().size(), 2u);
  EXPECT_TRUE(app.options()[1].takes_value);
}

TEST(CmdlineDeclaration, matching_never_takes_empty_names_or_the_zero_letter) {
  cmdline::detail::Option nameless;
  cmdline::detail::Option both;
  both.short_name = 'v';
  both.long_name = "verbose";
  EXPECT_FALSE(nameless.matches_long(""));
  EXPECT_FALSE(nameless.matches_short('\0'));
  EXPECT_FALSE(both.matches_long(""));
  EXPECT_FALSE(both.matches_long("Verbose"));
  EXPECT_TRUE(both.matches_long("verbose"));
  EXPECT_TRUE(both.matches_short('v'));
  EXPECT_FALSE(both.matches_short('\0'));
}

TEST(CmdlineDeclaration, action_is_replaced_and_subcommands_are_moved_in) {
  int ran = 0;
  App root("r");
  root.action([&](ParsedArgs const&) { ran = 1; });
  root.action([&](ParsedArgs const&) { ran = 2; });
  App child("c");
  child.description("before");
  root.subcommand(std::move(child));
  child = App("changed");  // the caller's variable no longer reaches the tree
  EXPECT_EQ(root.run(1, Argv({}).argv()), 0);
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(root.subcommands().size(), 1u);
  EXPECT_EQ(root.subcommands()[0].name(), "c");
  EXPECT_EQ(root.subcommands()[0].description(), "before");
}

struct Accepted {
  std::vector<std::string> words;
  std::string key;  // option looked up in the innermost level
  int count;
  std::vector<std::string> values;
  std::vector<std::string> positionals;  // of the innermost level
};

TEST(CmdlineParse, records_options_and_positionals) {
  App const app = sample();
  std::vector<Accepted> const cases = {
      {{"--verbose", "--verbose"}, "verbose", 2, {}, {}},
      {{"--verbose=ignored"}, "verbose", 1, {}, {}},
      {{"--level", "a", "--level=b"}, "level", 1, {"b"}, {}},
      {{"--level="}, "level", 1, {""}, {}},
      {{"--grant", "a", "--grant", "b"}, "grant", 0, {"a", "b"}, {}},
      {{"--local", "--help"}, "local", 1, {"--help"}, {}},
      {{"-n", "-x"}, "name", 1, {"-x"}, {}},
      {{"-x"}, "x", 1, {}, {}},
      {{"many", "-abc", "-", "ab"}, "verbose", 0, {}, {"-abc", "-", "ab"}},
      {{"many", "--", "--help", "check"}, "verbose", 0, {}, {"--help", "check"}},
      {{"check", "--", "-f.cpp"}, "verbose", 0, {}, {"-f.cpp"}},
      {{"many"}, "verbose", 0, {}, {}},
      {{"--grant", "a", "check", "f.cpp", "--grant", "b"}, "grant", 0, {"a", "b"}, {"f.cpp"}},
      {{"--level", "a", "check", "f.cpp", "--level", "b"}, "level", 1, {"b"}, {"f.cpp"}},
      {{"many", "--verbose", "f.cpp", "extra"}, "verbose", 1, {}, {"f.cpp", "extra"}},
      {{"group", "inner", "--level", "deep"}, "level", 1, {"deep"}, {}},
  };
  for (Accepted const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto parsed = parse(app, c.words);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    ParsedArgs const& level = innermost(*parsed);
    auto const entry = level.option_or_empty(c.key);
    EXPECT_EQ(entry.count, c.count);
    EXPECT_EQ(entry.values, c.values);
    EXPECT_EQ(level.positionals, c.positionals);
  }
}

TEST(CmdlineParse, refuses_with_the_exact_message) {
  App const app = sample();
  std::vector<std::pair<std::vector<std::string>, std::string>> const cases = {
      {{"--nope"}, "unknown option: --nope"},
      {{"--nope=1"}, "unknown option: --nope"},
      {{"-q"}, "unknown option: -q"},
      {{"-5"}, "unknown option: -5"},
      {{"--="}, "unknown option: --"},
      {{"--level"}, "option --level requires a value"},
      {{"-n"}, "option -n requires a value"},
      {{"check"}, "required argument 'file' missing"},
      {{"check", "--local", "x", "f"}, "unknown option: --local"},
      {{"group", "--version"}, "unknown option: --version"},
      // A word that names no command, or that no argument takes, is never
      // passed over to reach the next word.
      {{"stray"}, "unknown command: stray"},
      {{"stray", "check", "f"}, "unknown command: stray"},
      {{"--verbose", "chek", "f"}, "unknown command: chek"},
      {{"group", "nope", "inner"}, "unknown command: nope"},
      {{"group", "inner", "extra"}, "unexpected argument: extra"},
      {{"check", "f", "extra"}, "unexpected argument: extra"},
      {{"check", "--", "f", "--help"}, "unexpected argument: --help"},
      {{"-"}, "unknown command: -"},
      {{"--"}, "unexpected argument: --"},
      {{"--", "check", "f"}, "unexpected argument: --"},
      {{"group", "--"}, "unexpected argument: --"},
  };
  for (auto const& [words, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    auto parsed = parse(app, words);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().is_error());
    EXPECT_EQ(parsed.error().message, message);
  }
}

// A value its check refuses is an error where it stands, in every spelling
// of the option and at every level a global option reaches; values the
// check takes are recorded as given.
TEST(CmdlineParse, refuses_values_their_check_refuses) {
  App app("prog");
  app.option("level").takes_value(true).global(true).check(cmdline::one_of({"low", "high"}));
  app.option("count").short_name('c').takes_value(true).check(cmdline::whole_number());
  App sub("sub");
  sub.option("wait").takes_value(true).check(cmdline::whole_number());
  app.subcommand(std::move(sub));
  std::vector<std::pair<std::vector<std::string>, std::string>> const refused = {
      {{"--count", "abc"}, "option --count takes a non-negative whole number, not 'abc'"},
      {{"--count=12x"}, "option --count takes a non-negative whole number, not '12x'"},
      {{"--count="}, "option --count takes a non-negative whole number, not ''"},
      {{"-c", " 7"}, "option -c takes a non-negative whole number, not ' 7'"},
      {{"-c", "+7"}, "option -c takes a non-negative whole number, not '+7'"},
      {{"-c", "2147483648"}, "option -c takes a non-negative whole number, not '2147483648'"},
      // Seconds, counts and budgets are never negative.
      {{"-c", "-1"}, "option -c takes a non-negative whole number, not '-1'"},
      {{"--count=-0"}, "option --count takes a non-negative whole number, not '-0'"},
      {{"sub", "--wait", "-5"}, "option --wait takes a non-negative whole number, not '-5'"},
      {{"--level", "LOW"}, "option --level takes one of low, high, not 'LOW'"},
      {{"sub", "--level", "mid"}, "option --level takes one of low, high, not 'mid'"},
      {{"sub", "--wait", "1.5"}, "option --wait takes a non-negative whole number, not '1.5'"},
  };
  for (auto const& [words, message] : refused) {
    SCOPED_TRACE(testing::PrintToString(words));
    auto parsed = parse(app, words);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().is_error());
    EXPECT_EQ(parsed.error().message, message);
    EXPECT_EQ(parsed.error().usage.empty(), false);
  }
  auto parsed = parse(app, {"-c", "2147483647", "--level=high", "sub", "--wait", "0"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->value("count"), "2147483647");
  EXPECT_EQ(innermost(*parsed).value("level"), "high");
  EXPECT_EQ(innermost(*parsed).value("wait"), "0");
}

TEST(CmdlineParse, subcommand_words_split_the_levels) {
  App app("r");
  app.arg("first");
  App sub("sub");
  sub.arg("rest");
  app.subcommand(std::move(sub));
  auto parsed = parse(app, {"before", "sub", "after"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->positionals, std::vector<std::string>{"before"});
  EXPECT_EQ(parsed->value("first"), "before");
  ASSERT_TRUE(parsed->has_subcommand());
  EXPECT_EQ(parsed->subcommand_name(), "sub");
  EXPECT_EQ(parsed->subcommand()->get().positionals, std::vector<std::string>{"after"});

  // Global keys reach the upper levels with their counts but not their values.
  App const tree = sample();
  auto nested = parse(tree, {"--level", "a", "check", "f"});
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->option_or_empty("level").count, 1);
  EXPECT_TRUE(nested->option_or_empty("level").values.empty());
  EXPECT_EQ(nested->subcommand()->get().value("level"), "a");
}

TEST(CmdlineParse, reads_values_flags_and_positional_arguments) {
  App app("r");
  app.option("flag");
  app.option("file").takes_value(true);
  app.arg("file");
  app.arg("optional");
  app.arg("defaulted").default_value("d");
  auto given = parse(app, {"--flag", "one"});
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->value("flag"), "");  // a given flag reads as the empty text
  EXPECT_TRUE(given->is_flag_set("flag"));
  EXPECT_EQ(given->value("file"), "one");  // no such option given: the positional
  EXPECT_EQ(given->value("optional"), std::nullopt);
  EXPECT_EQ(given->value("defaulted"), "d");
  EXPECT_EQ(given->value("missing"), std::nullopt);
  EXPECT_FALSE(given->is_flag_set("missing"));
  EXPECT_EQ(given->positional_names, (std::vector<std::string>{"file", "optional", "defaulted"}));

  auto full = parse(app, {"a", "b", "c", "--file", "opt"});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->value("file"), "opt");  // the option wins over the positional
  EXPECT_EQ(full->value("defaulted"), "c");
  EXPECT_EQ(full->positionals.size(), 3u);
  // A text more than the arguments take is refused; the usage line spells them.
  auto extra = parse(app, {"a", "b", "c", "d"});
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().message, "unexpected argument: d");
  EXPECT_EQ(extra.error().usage, "Usage: r [OPTIONS] [<file>] [<optional>] [<defaulted>]; r --help lists its options");
  App many("m");
  many.arg("first").required(true);
  many.arg("rest").multiple(true);
  EXPECT_EQ(many.usage_line("x m"), "Usage: x m [OPTIONS] <first> [<rest>...]; x m --help lists its options");
  auto spread = parse(many, {"a", "b", "c"});
  ASSERT_TRUE(spread.has_value());
  EXPECT_EQ(spread->value("rest"), "b");
  EXPECT_EQ(spread->positionals, (std::vector<std::string>{"a", "b", "c"}));

  // A result filled in field by field reads its arguments by position.
  ParsedArgs filled;
  filled.positionals = {"x.cpp"};
  filled.positional_names = {"file", "other"};
  filled.options["flag"].count = 1;
  EXPECT_EQ(filled.value("file"), "x.cpp");
  EXPECT_EQ(filled.value("other"), std::nullopt);
  EXPECT_EQ(filled.value("flag"), "");
}

TEST(CmdlineHelp, prints_the_page_of_the_level_reached) {
  App const app = sample();
  testing::internal::CaptureStdout();
  auto parsed = parse(app, {"check", "-h", "--unknown"});
  std::string const page = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind, cmdline::detail::ParseError::Kind::help);
  EXPECT_EQ(page,
            "\nCheck a file\n\n"
            "USAGE:\n"
            "    tool check [OPTIONS]\n"
            "    tool check <file>\n"
            "\nOPTIONS:\n"
            "    --root               Root\n");

  testing::internal::CaptureStdout();
  app.print_help("");
  std::string const root = testing::internal::GetCapturedStdout();
  EXPECT_EQ(root,
            "tool 1.2.3\n"
            "\nA sample tool\n\n"
            "USAGE:\n"
            "    tool [OPTIONS]\n"
            "\nOPTIONS:\n"
            "    --verbose            Talk more\n"
            "    --level              A level\n"
            "    --grant              Grants\n"
            "    --local              Root only\n"
            "    -x,                  Short only\n"
            "    -n, --name           Named\n"
            "\nSUBCOMMANDS:\n"
            "    check        Check a file\n"
            "    many         \n"
            "    group        \n");

  App wide("w");
  wide.option("a-very-long-option-name").value_name("V").help("h");
  testing::internal::CaptureStdout();
  wide.print_help("w");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "USAGE:\n    w [OPTIONS]\n\nOPTIONS:\n    --a-very-long-option-name <V> h\n");
}

TEST(CmdlineRun, forms_exit_codes_and_runs_one_level) {
  std::vector<std::string> ran;
  App app = sample();
  app.action([&](ParsedArgs const&) { ran.push_back("root"); });
  App leaf("leaf");
  leaf.action([&](ParsedArgs const& args) { ran.push_back("leaf:" + args.value("level").value_or("-")); });
  app.subcommand(std::move(leaf));

  // Errors go to standard error, where a caller that reads the output
  // does not take them for it; help and version to standard output.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;
    std::vector<std::string> ran;
  };
  std::vector<Case> const cases = {
      {{}, 0, "", "", {"root"}},
      {{"--version"}, 0, "1.2.3\n", "", {}},
      {{"leaf", "--level", "2"}, 0, "", "", {"leaf:2"}},
      {{"--bogus"}, 1, "", "Error: unknown option: --bogus\n", {}},
      {{"check"}, 1, "", "Error: required argument 'file' missing\n", {}},
      // A stray word is refused with the usage line of its level.
      {{"stray", "leaf"},
       1,
       "",
       "Error: unknown command: stray\nUsage: tool [OPTIONS] [COMMAND]; tool --help lists the commands\n",
       {}},
      {{"check", "a", "b"},
       1,
       "",
       "Error: unexpected argument: b\nUsage: tool check [OPTIONS] <file>; tool check --help lists its options\n",
       {}},
      {{"many", "--"}, 0, "", "", {}},
      {{"leaf", "--"},
       1,
       "",
       "Error: unexpected argument: --\nUsage: tool leaf [OPTIONS]; tool leaf --help lists its options\n",
       {}},
      {{"group", "inner"}, 0, "", "", {}},  // a node without an action runs nothing
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    ran.clear();
    Argv argv(c.words);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int const code = app.run(argv.argc(), argv.argv());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(ran, c.ran);
  }
}

}  // namespace
