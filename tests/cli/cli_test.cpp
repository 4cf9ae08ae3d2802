// The program entry: the command tree as declared, and the built marnel
// program run as a process for its exit codes and output.
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <format>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/project_version.h"

#include "config/reference.h"
#include "config/settings.h"
#include "tests/config/registry_counts.h"

// Runs the built marnel program as a child process and compares its exit code, standard output and
// standard error with expected text, then checks the declared command tree in-process without
// running any command. The process tests go through run_marnel, which forks, connects the child's
// streams to pipes, drains them and returns a Result. Most are tables of rows looped over under a
// SCOPED_TRACE that names the failing row. CacheDirectory adds a scratch folder and a fixed
// environment for the cache refusal tests. The CommandTree tests use Parsed, which feeds words to
// the tree and keeps the parse result.
extern char** environ;

namespace {

struct Result {
  // Stays -1 when the pipes cannot be created or the child ends by a signal. No exit status is
  // negative, so such a run fails every comparison with an expected code.
  int code = -1;
  std::string out;
  std::string err;
};

// Where the program's standard output goes: a pipe the test reads, or one
// of the places no output can be written to.
enum class Output { pipe, full_device, closed, closed_pipe };

// Runs the built program with the given arguments and, when given, exactly
// the given environment; standard input is empty.
Result run_marnel(std::vector<std::string> const& args,
                  std::optional<std::vector<std::string>> const& environment = std::nullopt,
                  Output output = Output::pipe) {
  // All argument and environment memory is laid out before the fork, so the child only has to make
  // system calls between fork and execve.
  std::vector<std::string> words = {MARNEL_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers reach into the strings of words, so words must not grow or change from here until
  // execve has read them. The same holds for env_words and envp.
  for (auto& w : words) argv.push_back(w.data());
  // execve finds the end of both lists by a null pointer, not by a count.
  argv.push_back(nullptr);
  // Without an environment this is an empty list that goes unused, since the execve call below
  // tests the optional itself.
  std::vector<std::string> env_words = environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_words) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2], in[2], unread[2];
  // A failed pipe gives the default Result, whose code of -1 makes the calling test fail instead
  // of crash.
  if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0 || pipe(unread) != 0) return {};
  close(unread[0]);  // before the start, so the program's first write already finds no reader
  pid_t const pid = fork();
  if (pid == 0) {
    // Only the write end of this pipe matters to the child: nothing is ever written to it, so once
    // all copies of in[1] are closed the program reads end of input at once.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (output == Output::full_device) {
      int const full = open("/dev/full", O_WRONLY);
      dup2(full, 1);
      close(full);
    } else if (output == Output::closed) {
      close(1);
    } else if (output == Output::closed_pipe) {
      dup2(unread[1], 1);
    }
    // The copies on 0, 1 and 2 survive this; the originals must go. A child still holding in[1]
    // would keep its own standard input open and never see it end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], unread[1]}) close(fd);
    // argv[0] is used as a path, with no search of PATH. A given but empty environment counts as
    // given: the program then starts with no variables at all, while an absent one hands on those
    // of the test process.
    execve(argv[0], argv.data(), environment ? envp.data() : environ);
    // Reached only if execve fails. _exit leaves without running the exit handlers or flushing the
    // buffers copied from the test process, and the 127 shows up as the code of the Result.
    _exit(127);
  }
  // The parent must drop its write ends of out and err, or read would never report end of file, as
  // the parent itself would still count as a writer. Closing in[1] ends the child's standard
  // input.
  for (int fd : {in[0], in[1], out[1], err[1], unread[1]}) close(fd);
  Result result;
  // Both streams are watched together. Reading one to its end first could stall the child as soon
  // as the pipe of the other filled up.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the streams not yet at their end; each is taken off once, when its descriptor is closed
  // and set to -1.
  int open_streams = 2;
  while (open_streams > 0) {
    // The limit of 10 seconds is for one wait, not for the whole run: every piece of output starts
    // it anew. On a timeout or an error the loop ends with what has been collected so far.
    if (poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished stream stays in the array harmlessly.
      // Testing for any event, not just POLLIN, matters because a closed pipe may report only
      // POLLHUP, and read must still be called to see the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t const n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // Output longer than the buffer arrives over several rounds, and the length is passed on
        // so that zero bytes are kept too.
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file and real errors both finish the stream. A read interrupted by a signal does
        // not; it is tried again in the next round.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  // Collects the exit status, which also keeps the finished child from lingering as a zombie.
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(MarnelProgram, exit_codes_and_messages) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // PARSE_ERROR and NEGATIVE below are the same value, EXIT_NEGATIVE. The exit code alone
  // therefore does not tell a refused command line from a negative answer; the text on standard
  // error does.
  constexpr int OK = cli::EXIT_OK;
  constexpr int PARSE_ERROR = cli::EXIT_NEGATIVE;
  constexpr int UNABLE = cli::EXIT_UNABLE;
  constexpr int NEGATIVE = cli::EXIT_NEGATIVE;
  // The usage line of a level with commands, and of one without.
  auto const usage_of = [](std::string_view level) {
    return std::format("Usage: {} [OPTIONS] [COMMAND]; {} --help lists the commands\n", level, level);
  };
  std::string const usage = usage_of("marnel");
  auto const leaf_usage = [](std::string_view level, std::string_view arguments = "") {
    return std::format("Usage: {} [OPTIONS]{}; {} --help lists its options\n", level, arguments, level);
  };
  std::string const version = std::string(base::build::PROJECT_VERSION);
  // The child inherits the working directory, so its relative paths resolve against this one.
  // "no-such.cpp" is reported as this path plus "/no-such.cpp", and "." as this path with nothing
  // after it.
  std::string const here = std::filesystem::current_path().string();
  // The engine named is the one the payload ships (scripts/build-clangd).
  std::string const version_line = std::format("marnel {} (linux-x64; S1 0.2.0; clangd 22.1.8-marnel.9)\n", version);
  // Texts are compared whole, so a changed wording or newline has to be changed here as well. In
  // these rows an unknown option, a missing value and a missing argument give the error line
  // alone; an unknown command, an unexpected word and a refused value add the usage line of the
  // level they stand in. The UNABLE rows begin with the name of the command that could not do its
  // work.
  std::vector<Case> const cases = {
      {{"--version"}, OK, version + "\n", ""},
      {{"version"}, OK, version_line, ""},
      {{"version", "--log-level", "debug"}, OK, version_line, ""},
      {{"settings", "--format", "JSON"}, UNABLE, "", "settings: unknown format JSON; use markdown or json\n"},
      {{"settings", "--format", "yaml"}, UNABLE, "", "settings: unknown format yaml; use markdown or json\n"},
      {{"--bogus"}, PARSE_ERROR, "", "Error: unknown option: --bogus\n"},
      {{"--trace-server", "off"}, PARSE_ERROR, "", "Error: unknown option: --trace-server\n"},
      {{"settings", "--lang"}, PARSE_ERROR, "", "Error: option --lang requires a value\n"},
      {{"--clientProcessId"}, PARSE_ERROR, "", "Error: option --clientProcessId requires a value\n"},
      {{"serve", "--grant"}, PARSE_ERROR, "", "Error: option --grant requires a value\n"},
      {{"check"}, PARSE_ERROR, "", "Error: required argument 'file' missing\n"},
      {{"print-environment"}, PARSE_ERROR, "", "Error: required argument 'marker' missing\n"},
      {{"report", "--root"}, PARSE_ERROR, "", "Error: option --root requires a value\n"},
      {{"daemon"}, UNABLE, "", "daemon: run, start, status or stop (marnel daemon --help)\n"},
      {{"daemon", "restart"}, PARSE_ERROR, "", "Error: unknown command: restart\n" + usage_of("marnel daemon")},
      {{"query"},
       UNABLE,
       "",
       "query: name what to query: symbol, refs, calls, outline or module (marnel query --help)\n"},
      {{"check", "--log-level", "debug", "no-such.cpp"}, UNABLE, "", "check: no such file: " + here + "/no-such.cpp\n"},
      {{"check", "."}, UNABLE, "", "check: no such file: " + here + "\n"},
      {{"check", ""}, UNABLE, "", "check: no such file: \n"},
      {{"model", "--root", MARNEL_PROGRAM},
       UNABLE,
       "",
       std::string("model: no such directory: ") + MARNEL_PROGRAM + "\n"},
      {{"model", "--root", "no-such-dir"}, UNABLE, "", "model: no such directory: " + here + "/no-such-dir\n"},
      // A word that names no command is not taken for the serve command.
      {{"frobnicate"}, PARSE_ERROR, "", "Error: unknown command: frobnicate\n" + usage},
      {{"--log-level", "debug", "chek", "main.cpp"}, PARSE_ERROR, "", "Error: unknown command: chek\n" + usage},
      // Nor does it hand the command line on to a command named after it,
      // and a word no command or argument takes is refused where it stands.
      {{"dameon", "status"}, PARSE_ERROR, "", "Error: unknown command: dameon\n" + usage},
      {{"foo", "status"}, PARSE_ERROR, "", "Error: unknown command: foo\n" + usage},
      {{"frob", "check", "f"}, PARSE_ERROR, "", "Error: unknown command: frob\n" + usage},
      {{"--"}, PARSE_ERROR, "", "Error: unexpected argument: --\n" + usage},
      {{"--", "serve"}, PARSE_ERROR, "", "Error: unexpected argument: --\n" + usage},
      {{"daemon", "frob", "status"}, PARSE_ERROR, "", "Error: unknown command: frob\n" + usage_of("marnel daemon")},
      {{"mcp", "frob"}, PARSE_ERROR, "", "Error: unexpected argument: frob\n" + leaf_usage("marnel mcp")},
      {{"serve", "extra-word"},
       PARSE_ERROR,
       "",
       "Error: unexpected argument: extra-word\n" + leaf_usage("marnel serve")},
      {{"version", "--", "x"}, PARSE_ERROR, "", "Error: unexpected argument: --\n" + leaf_usage("marnel version")},
      {{"check", "a.cpp", "b.cpp"},
       PARSE_ERROR,
       "",
       "Error: unexpected argument: b.cpp\n" + leaf_usage("marnel check", " <file>")},
      {{"print-environment", "m", "n"},
       PARSE_ERROR,
       "",
       "Error: unexpected argument: n\n" + leaf_usage("marnel print-environment", " <marker>")},
      {{"query", "module", "a", "b"},
       PARSE_ERROR,
       "",
       "Error: unexpected argument: b\n" + leaf_usage("marnel query module", " [<name>]")},
      {{"daemon", "status", "--root", "no-such-dir", "x"},
       PARSE_ERROR,
       "",
       "Error: unexpected argument: x\n" + leaf_usage("marnel daemon status")},
      {{"--log-level", "debug", "daemon", "stop", "--root", "no-such-dir"},
       NEGATIVE,
       "",
       "no daemon serves " + here + "/no-such-dir\n"},
      {{"diagnostics", "--no-fresh"}, PARSE_ERROR, "", "Error: required argument 'file' missing\n"},
      {{"mcp", "--daemon", "--model-source", "bogus"},
       PARSE_ERROR,
       "",
       "Error: option --model-source takes one of none, agent, mcp-sampling, client, gateway, not 'bogus'\n" +
           leaf_usage("marnel mcp")},
  };
  for (Case const& c : cases) {
    // The checks are the same source lines for each row, so the arguments in the trace are what
    // tells which row failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result const r = run_marnel(c.args);
    // EXPECT and not ASSERT: one mismatch still lets the other two fields and the remaining rows
    // be checked.
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A value its option cannot read is refused before anything runs, naming
// the option, with the usage of the level it stands in; never read as the
// option's default.
TEST(MarnelProgram, refuses_option_values_that_do_not_parse) {
  auto const leaf_usage = [](std::string_view level, std::string_view arguments = "") {
    return std::format("Usage: {} [OPTIONS]{}; {} --help lists its options\n", level, arguments, level);
  };
  // A bad value given before any command is reported at the root level, whose usage line speaks of
  // commands and not of options.
  std::string const root_usage = "Usage: marnel [OPTIONS] [COMMAND]; marnel --help lists the commands\n";
  struct Case {
    std::vector<std::string> args;
    // Held without the leading "Error: " and the newline, which the loop puts around it.
    std::string error;
    std::string usage;
  };
  std::string const number = "a non-negative whole number";
  // The rows cover a value as its own word and one joined by "=". A separate word such as "-5" is
  // taken as the value although it starts with a dash, or the message would be that a value is
  // missing. "99999999999" consists of digits only and is refused for its size, and "1.5" shows
  // that fractions are not whole numbers.
  std::vector<Case> const cases = {
      {{"report", "--settle", "abc"}, "option --settle takes " + number + ", not 'abc'", leaf_usage("marnel report")},
      {{"report", "--settle=10s"}, "option --settle takes " + number + ", not '10s'", leaf_usage("marnel report")},
      {{"report", "--settle", ""}, "option --settle takes " + number + ", not ''", leaf_usage("marnel report")},
      {{"report", "--settle", "99999999999"},
       "option --settle takes " + number + ", not '99999999999'",
       leaf_usage("marnel report")},
      {{"mcp", "--tool-timeout", "x"}, "option --tool-timeout takes " + number + ", not 'x'", leaf_usage("marnel mcp")},
      // Seconds and counts are never negative.
      {{"report", "--settle", "-5"}, "option --settle takes " + number + ", not '-5'", leaf_usage("marnel report")},
      {{"mcp", "--tool-timeout=-1"}, "option --tool-timeout takes " + number + ", not '-1'", leaf_usage("marnel mcp")},
      {{"daemon", "run", "--idle-minutes", "-3"},
       "option --idle-minutes takes " + number + ", not '-3'",
       leaf_usage("marnel daemon run")},
      {{"query", "refs", "f", "--timeout", "-1"},
       "option --timeout takes " + number + ", not '-1'",
       leaf_usage("marnel query refs", " [<name>]")},
      {{"review", "--budget", "-2"},
       "option --budget takes " + number + ", not '-2'",
       leaf_usage("marnel review", " [<file>...]")},
      {{"mcp", "--model-budget", "8k"},
       "option --model-budget takes " + number + ", not '8k'",
       leaf_usage("marnel mcp")},
      {{"mcp", "--model-source", "bogus"},
       "option --model-source takes one of none, agent, mcp-sampling, client, gateway, not 'bogus'",
       leaf_usage("marnel mcp")},
      {{"daemon", "run", "--idle-minutes", "5m"},
       "option --idle-minutes takes " + number + ", not '5m'",
       leaf_usage("marnel daemon run")},
      {{"daemon", "start", "--tool-timeout", "1.5"},
       "option --tool-timeout takes " + number + ", not '1.5'",
       leaf_usage("marnel daemon start")},
      {{"query", "symbol", "f", "--timeout", "soon"},
       "option --timeout takes " + number + ", not 'soon'",
       leaf_usage("marnel query symbol", " [<name>]")},
      {{"query", "refs", "f", "--max", "all"},
       "option --max takes " + number + ", not 'all'",
       leaf_usage("marnel query refs", " [<name>]")},
      {{"query", "symbol", "--at", "a.cpp"},
       "option --at takes FILE:LINE:COLUMN, not 'a.cpp'",
       leaf_usage("marnel query symbol", " [<name>]")},
      {{"query", "symbol", "f", "--kind", "functoin"},
       "option --kind takes one of file, module, namespace, package, class, method, property, field, constructor, "
       "enum, interface, function, variable, constant, string, number, boolean, array, object, key, null, "
       "enum-member, struct, event, operator, type-parameter, not 'functoin'",
       leaf_usage("marnel query symbol", " [<name>]")},
      {{"query", "module", "m", "--max-tokens", "2000tokens"},
       "option --max-tokens takes " + number + ", not '2000tokens'",
       leaf_usage("marnel query module", " [<name>]")},
      {{"verify", "--budget", "many"},
       "option --budget takes " + number + ", not 'many'",
       leaf_usage("marnel verify", " [<file>...]")},
      {{"verify", "--replace-lines", "-"},
       "option --replace-lines takes " + number + ", not '-'",
       leaf_usage("marnel verify", " [<file>...]")},
      {{"review", "--budget", "x"},
       "option --budget takes " + number + ", not 'x'",
       leaf_usage("marnel review", " [<file>...]")},
      {{"status", "--format", "yaml"},
       "option --format takes one of text, json, not 'yaml'",
       leaf_usage("marnel status")},
      {{"cache", "--format", "JSON"},
       "option --format takes one of text, json, not 'JSON'",
       leaf_usage("marnel cache")},
      {{"settings", "--lang", "fr"},
       "option --lang takes one of en, zh-CN, zh, not 'fr'",
       leaf_usage("marnel settings")},
      // The settings' own options, at any level.
      {{"--log-level", "loud", "version"},
       "option --log-level takes one of debug, info, warning, error, not 'loud'",
       root_usage},
      {{"report", "--request-timeout", "1m"},
       "option --request-timeout takes a non-negative number of seconds, not '1m'",
       leaf_usage("marnel report")},
      {{"report", "--cache-max-bytes", "lots"},
       "option --cache-max-bytes takes a size (digits, K/M/G suffix, or unlimited), not 'lots'",
       leaf_usage("marnel report")},
      {{"--engine", "gcc"}, "option --engine takes one of clangd, none, not 'gcc'", root_usage},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Result const r = run_marnel(c.args);
    EXPECT_EQ(r.code, cli::EXIT_NEGATIVE);
    // Nothing on standard output: for `report` this shows that no report was made with some other
    // value in place of the refused one.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n" + c.usage);
  }
  // Values that do parse still run: a settle of 0 waits for nothing.
  Result const ran = run_marnel({"--engine", "none", "report", "--settle", "0", "--root", MARNEL_FIXTURES});
  // Both streams are attached to a failure, since an exit code alone would not say what went
  // wrong.
  EXPECT_EQ(ran.code, cli::EXIT_OK) << ran.out << ran.err;
}

// A cache directory someone else could have written (open to other users,
// or another user's) is refused by every command that reads one, with one
// line saying why and status 1, never an abort; what lies in it stays as it
// was, and the commands that read no cache still run.
class CacheDirectory : public testing::Test {
 protected:
  void SetUp() override {
    // The folder's name depends only on the process, so tests of this fixture that run in one
    // process share it, and an earlier run with the same process id may have left one. Clearing it
    // first gives each test an empty start.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "proj");
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // any program run looks for it.
    std::ofstream(dir / "proj" / "a.cpp") << "int a;\n";
  }
  // GoogleTest calls this after a failed ASSERT or a skip as well, so the folder goes away in
  // those cases too.
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The list replaces the whole environment, so the only cache setting the program sees is the
  // given one. HOME points into the scratch folder, away from the files of the user running the
  // tests.
  std::vector<std::string> env_with(std::filesystem::path const& cache) const {
    return {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin", "MARNEL_CACHE_DIR=" + cache.string()};
  }
  // A folder holding one file the program reads back, with the given mode.
  std::filesystem::path folder(std::string const& name, std::filesystem::perms mode) const {
    std::filesystem::path const path = dir / name;
    std::filesystem::create_directories(path);
    std::ofstream(path / "payload-integrity.json") << "{}";
    // The mode is set in a step of its own because the one a new folder gets is cut by the umask:
    // with 022, a wish for 0777 would end as 0755 and the folder would not be open to others at
    // all.
    std::filesystem::permissions(path, mode);
    return path;
  }
  // The cache has to come from folder(), as the check at the end expects exactly the one file
  // placed there.
  void expect_refused(std::filesystem::path const& cache, std::string_view why) const {
    std::string const root = (dir / "proj").string();
    // Each of these has to meet the cache directory on its way. The ones without --root run in the
    // test's own working directory.
    std::vector<std::vector<std::string>> const commands = {
        {"--engine", "none", "query", "outline", "a.cpp", "--root", root},
        {"--engine", "none", "report", "--settle", "0", "--root", root},
        {"--engine", "none", "serve"},
        {"status", "--root", root},
        {"cache"},
        {"--engine", "none", "mcp", "--root", root},
    };
    // Only the start of standard error is compared, so the program may say more after the reason.
    // The path is part of the message and must be spelled as it was in the environment.
    std::string const message = std::format("marnel: the cache directory {} {}", cache.string(), why);
    for (auto const& args : commands) {
      SCOPED_TRACE(testing::PrintToString(args));
      Result const r = run_marnel(args, env_with(cache));
      // A program ended by abort would come back as -1 here, which separates a refusal from a
      // crash.
      EXPECT_EQ(r.code, cli::EXIT_NEGATIVE) << r.err;
      EXPECT_TRUE(r.err.starts_with(message)) << r.err;
      EXPECT_EQ(r.out, "");
    }
    // Listed after all the commands have run, so a log, lock or index that one of them created
    // would show up as an extra name. With a single entry expected, the unspecified order of the
    // iterator does not matter.
    std::vector<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(cache)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"payload-integrity.json"});
    // The same folder and the same environment as in the refused runs, so what makes the
    // difference is the command alone.
    EXPECT_EQ(run_marnel({"version"}, env_with(cache)).code, cli::EXIT_OK);
    EXPECT_EQ(run_marnel({"settings", "--format", "json"}, env_with(cache)).code, cli::EXIT_OK);
  }

  // The process id keeps test processes running side by side out of each other's folders. The
  // initializer runs for each fixture object, before SetUp uses the path.
  std::filesystem::path const dir = std::filesystem::temp_directory_path() / std::format("marnel-cache-{}", getpid());
};

TEST_F(CacheDirectory, one_other_users_may_write_in_is_refused) {
  using std::filesystem::perms;
  // In octal the modes are 0777, 1777 and 0702. The sticky bit only limits who may delete or
  // rename entries; others can still create files, so it does not make the folder acceptable. The
  // last mode shows that write permission for others is enough, without read or search.
  for (auto const& [name, mode] : {std::pair{"open", perms::all}, std::pair{"sticky", perms::all | perms::sticky_bit},
                                   std::pair{"others-write", perms::owner_all | perms::others_write}}) {
    SCOPED_TRACE(name);
    expect_refused(folder(name, mode), "can be written by other users");
  }
  // A private folder of one's own serves.
  Result const ok =
      run_marnel({"status", "--root", (dir / "proj").string()}, env_with(folder("mine", perms::owner_all)));
  // `status` is also among the commands refused above, so its success here comes from the mode
  // 0700 and not from the command.
  EXPECT_EQ(ok.code, cli::EXIT_OK) << ok.err;
}

TEST_F(CacheDirectory, one_of_another_user_is_refused) {
  // Checked before the folder is made. The test is then reported as skipped, which differs from
  // passed.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  // The mode is 0700, so the rule about other users' write permission cannot be what refuses it;
  // ownership is the only reason left.
  std::filesystem::path const theirs = folder("theirs", std::filesystem::perms::owner_all);
  // An ASSERT, because with a failed chown the folder would still be one's own and the refusals
  // below would be looked for in vain. Root can still list the folder afterwards, which
  // expect_refused relies on.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  expect_refused(theirs, "belongs to another user");
}

// `report` starts a headless workspace, waits at most --settle seconds and
// prints the report, redacted unless --no-redact; with --bundle it writes
// the bundle and prints only where it went.
TEST(MarnelProgram, report_prints_the_report_or_writes_a_bundle) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  fs::path const dir = fs::temp_directory_path() / std::format("marnel-report-{}", getpid());
  // The last folder name is an unusual word, so finding it in the output can only mean that the
  // home path came through.
  fs::path const home = dir / "home" / "quillan-test";
  std::string const root = (home / "proj").string();
  fs::create_directories(root);
  // USER is set to a word that is not part of the home folder's name. Each can thus be searched
  // for by itself, and hiding one does not hide the other.
  std::vector<std::string> const env = {"HOME=" + home.string(), "USER=quillant", "PATH=/usr/bin:/bin",
                                        "MARNEL_CACHE_DIR=" + (dir / "cache").string()};
  // Settling for 0 seconds and running without an engine keep these runs short.
  std::vector<std::string> const base = {"--engine", "none", "report", "--root", root, "--settle", "0"};
  // Appends to a fresh copy of base, so the options of one call do not carry over into the next.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return run_marnel(args, env);
  };

  Result const redacted = with({});
  // Has to stop the test on failure, since json::parse throws on output that is not JSON. The runs
  // below are guarded in the same way.
  ASSERT_EQ(redacted.code, 0) << redacted.err;
  json const report = json::parse(redacted.out);
  EXPECT_EQ(report["client"], (json{{"name", "marnel report"}}));
  // The home part of the path is replaced by "~", so home/proj becomes "~/proj". The rest of the
  // path stays readable.
  EXPECT_EQ(report["roots"][0]["root"], "~/proj");
  // What the headless workspace knows of itself, redacted with the rest.
  json const& workspace = report["roots"][0];
  for (char const* member : {"about", "startup", "startups", "requests", "toolEnvironment", "toolRuns"})
    EXPECT_TRUE(workspace.contains(member)) << member;
  EXPECT_EQ(workspace["about"]["engine"]["name"], "none");
  // Two members tell the start of the workspace; they have to agree to the letter.
  EXPECT_EQ(workspace["about"]["startedAt"], workspace["startup"]["began"]);
  EXPECT_TRUE(workspace["startups"].is_array());
  EXPECT_EQ(workspace["toolEnvironment"]["mode"], "auto");
  // Searches the raw text and not single members, so a name left in any field, key or message is
  // found.
  EXPECT_EQ(redacted.out.find("quillan-test"), std::string::npos);
  EXPECT_EQ(redacted.out.find("quillant"), std::string::npos);

  Result const kept = with({"--no-redact"});
  ASSERT_EQ(kept.code, 0);
  // The same root as above, now written out in full, so the shortening was the work of the
  // redaction and not of the report.
  EXPECT_EQ(json::parse(kept.out)["roots"][0]["root"], root);
  Result const dumps = with({"--include-dumps"});
  ASSERT_EQ(dumps.code, 0);
  // Asking for dumps does not switch the redaction off.
  EXPECT_EQ(json::parse(dumps.out)["roots"][0]["root"], "~/proj");

  // The folder "x" is never created, so the file system could not follow "x/..". The program has
  // to shorten the path by its text, to out.zip directly in dir, and the next checks expect that
  // short form.
  Result const bundle = with({"--bundle", (dir / "x" / ".." / "out.zip").string()});
  ASSERT_EQ(bundle.code, 0) << bundle.err;
  json const printed = json::parse(bundle.out);
  EXPECT_EQ(printed["bundle"], (dir / "out.zip").string());
  // The size told has to be that of the finished file, so it must be taken after the last byte is
  // written.
  EXPECT_EQ(printed["bytes"], fs::file_size(dir / "out.zip"));
  EXPECT_TRUE(printed["redactions"].is_object());
  // With the three members checked above this is everything, so the report itself is not printed
  // along with a bundle.
  EXPECT_EQ(printed.size(), 3u);

  // The target is the path these runs use as their cache directory, so no bundle file can be put
  // in its place.
  Result const refused = with({"--bundle", (dir / "cache").string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("report: the diagnostic bundle could not be written to "), std::string::npos)
      << refused.err;
  // A failure still prints JSON to standard output, so a script can parse the output in both cases
  // and look for the "error" member. The readable message goes to standard error.
  EXPECT_TRUE(json::parse(refused.out).contains("error"));
  fs::remove_all(dir);
}

// The serve action with an editor that closes its input at once: the
// session ends with 1 (no shutdown came), writes nothing to standard output,
// and logs into a fresh file of the cache folder from the first line on.
TEST(MarnelProgram, serves_until_the_input_closes) {
  std::filesystem::path const cache =
      std::filesystem::temp_directory_path() / ("marnel-cli-serve-" + std::to_string(getpid()));
  // The cache folder is the only variable the program gets, so it has to serve without HOME or
  // PATH.
  std::vector<std::string> const environment = {"MARNEL_CACHE_DIR=" + cache.string()};
  struct Case {
    std::vector<std::string> args;
    // Whether the line naming the log file is expected on standard error.
    bool log_file_line;
  };
  // The rows without a command word show that serving is what the program does by default. With
  // the level at warning the line about the log file is left out.
  std::vector<Case> const cases = {
      {{}, true},
      {{"--stdio", "--clientProcessId", "1234", "--log-level", "debug"}, true},
      {{"serve", "--grant", "/x", "--grant", "/y"}, true},
      {{"serve", "--log-level", "warning"}, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // run_marnel gives an empty standard input, which plays the editor that closes at once.
    Result const r = run_marnel(c.args, environment);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Compares two truths, so a line that appears unasked fails just as a missing one does. The
    // text stops at the logs folder, because the name of the file in it is not known beforehand.
    EXPECT_EQ(r.err.find("] log file " + (cache / "logs").string()) != std::string::npos, c.log_file_line);
  }
  // The overload with an error code does not throw, so trouble while cleaning up does not fail the
  // test.
  std::error_code ec;
  std::filesystem::remove_all(cache, ec);
}

TEST(MarnelProgram, prints_the_settings_references) {
  auto const rows = config::settings::registry();
  // The expected page is built by the library in this process, and the program has to print the
  // same plus one newline. This compares the command with the library; only the headings checked
  // further down pin the content itself.
  std::string const english = config::settings::to_markdown(rows, "en") + "\n";
  std::string const chinese = config::settings::to_markdown(rows, "zh-CN") + "\n";
  // The rows also show that "zh" gives the same page as "zh-CN", that markdown in English is the
  // default, and that --untrusted does not change the page.
  std::vector<std::pair<std::vector<std::string>, std::string>> const markdown = {
      {{"settings"}, english},
      {{"--log-level", "debug", "settings", "--untrusted"}, english},
      {{"settings", "--lang", "zh-CN"}, chinese},
      {{"settings", "--format", "markdown", "--lang", "zh"}, chinese},
  };
  for (auto const& [args, expected] : markdown) {
    SCOPED_TRACE(testing::PrintToString(args));
    Result const r = run_marnel(args);
    EXPECT_EQ(r.code, cli::EXIT_OK);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(english.starts_with("### Project and build tools\n"));
  EXPECT_TRUE(chinese.starts_with("### 项目与构建工具\n"));

  Result const r = run_marnel({"settings", "--format", "json", "--lang", "zh-CN"});
  EXPECT_EQ(r.code, cli::EXIT_OK);
  // Exactly one newline after the closing bracket; two would pass the first test and fail the
  // second.
  ASSERT_TRUE(r.out.ends_with("]\n") && !r.out.ends_with("\n\n"));
  EXPECT_NE(r.out.find("\n  {\n    \"aliases\": []"), std::string::npos);  // two-space indent
  EXPECT_NE(r.out.find("项目构建工具的运行方式"), std::string::npos);      // UTF-8, not escaped
  auto const json = nlohmann::json::parse(r.out);
  ASSERT_TRUE(json.is_array());
  // An ASSERT before the first record is read below, and a guard against a setting that never
  // reaches the output.
  ASSERT_EQ(json.size(), config_test::SETTING_COUNT);
  EXPECT_EQ(json[0]["key"], "buildTool");
  int spelled = 0;
  // Adds 1 for each record whose commandLine is not empty, so the sum is the number of settings
  // that can be given as an option.
  for (auto const& record : json) spelled += record["commandLine"].get<std::string>().empty() ? 0 : 1;
  EXPECT_EQ(spelled, config_test::SPELLED_ON_THE_COMMAND_LINE);
  // Compares parsed values, which do not show indentation or escapes; that is why those are looked
  // for in the raw text above.
  EXPECT_EQ(json, config::settings::registry_to_json(rows));
}

TEST(MarnelProgram, prints_exactly_its_environment_between_markers) {
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> args;
    std::string out;
  };
  // The first row shows that a variable is split at its first "=", leaving "x=y" as the value of
  // B. The second is given as Z, A, E and comes back sorted by name, with the valueless E kept;
  // its "--" lets a marker that starts with a dash pass as an argument. In the last row the string
  // is written in two parts because "\xffb" would be read as one escape.
  std::vector<Case> const cases = {
      {{"A=1", "B=x=y"}, {"print-environment", "M"}, "M\n{\"A\":\"1\",\"B\":\"x=y\"}\nM\n"},
      {{"Z=last", "A=first", "E="},
       {"print-environment", "--", "-m-"},
       "-m-\n{\"A\":\"first\",\"E\":\"\",\"Z\":\"last\"}\n-m-\n"},
      {{}, {"print-environment", ""}, "\n{}\n\n"},
      {{"U=caf\xc3\xa9"}, {"print-environment", "M"}, "M\n{\"U\":\"caf\xc3\xa9\"}\nM\n"},
      // A value that is not UTF-8 would reach tools changed: nothing is reported.
      {{"U=caf\xc3\xa9",
        "BAD=a\xff"
        "b"},
       {"print-environment", "M"},
       ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.environment));
    // Passing the vector makes the optional hold a value even if the vector is empty, so no
    // variable of the test process gets into the output.
    Result const r = run_marnel(c.args, c.environment);
    // Holds for the row that prints nothing too, so a caller has to look for the markers and
    // cannot go by the exit code.
    EXPECT_EQ(r.code, cli::EXIT_OK);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(MarnelProgram, help_pages_show_the_tree) {
  Result const root = run_marnel({"--help"});
  EXPECT_EQ(root.code, cli::EXIT_OK);
  EXPECT_TRUE(root.out.starts_with(std::format("marnel {}\n\nCompiler-agnostic C++ modules language server\n\nUSAGE:\n",
                                               base::build::PROJECT_VERSION)));
  std::vector<std::string> listed;
  std::size_t const at = root.out.find("\nSUBCOMMANDS:\n");
  // Has to stop here: adding 14 to npos would wrap around and cut the text at a meaningless place.
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of the heading searched for: 11 letters, a colon and two newlines. The rest
  // starts at the first command line.
  std::string rest = root.out.substr(at + 14);
  // Reads every line to the end of the page as a command, so the list has to be its last section;
  // a line shorter than four characters would make substr throw.
  for (std::size_t start = 0, end; (end = rest.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string const line = rest.substr(start, end - start);
    // Names start after an indent of four and end at the next space. For "    run          Serve"
    // the space is found at 7, and 7 - 4 = 3 characters give "run".
    listed.push_back(line.substr(4, line.find(' ', 4) - 4));
  }
  // The order counts as well as the names, so a new command has to be entered here at the place
  // where the help shows it.
  EXPECT_EQ(listed, (std::vector<std::string>{"serve", "check", "print-environment", "report", "model", "mcp", "daemon",
                                              "query", "diagnostics", "verify", "impact", "review", "cache", "settings",
                                              "status", "version"}));

  Result const daemon = run_marnel({"daemon", "--help"});
  EXPECT_EQ(daemon.code, cli::EXIT_OK);
  // The page of a command starts with an empty line and its description, without the version line
  // that opens the root page.
  EXPECT_TRUE(
      daemon.out.starts_with("\nThe workspace daemon that MCP connections share: run, start, status, stop\n\nUSAGE:\n  "
                             "  marnel daemon [OPTIONS]\n"));
  EXPECT_NE(daemon.out.find("    run          Serve as the workspace daemon in the foreground\n"), std::string::npos);
  // Every format the review writes.
  Result const review = run_marnel({"review", "--help"});
  EXPECT_EQ(review.code, cli::EXIT_OK);
  EXPECT_NE(review.out.find("json (default) | text | sarif | markdown | lsp"), std::string::npos) << review.out;
  Result const check = run_marnel({"check", "-h"});
  EXPECT_EQ(check.code, cli::EXIT_OK);
  EXPECT_NE(check.out.find("    marnel check <file>\n"), std::string::npos);
}

// Parses a command line with the program's own tree.
struct Parsed {
  // Members are initialized in the order they are declared, and tree is built from handled and
  // code, so both have to stay above it.
  bool handled = false;
  int code = 0;
  cmdline::App tree = cli::command_tree(handled, code);
  std::expected<cmdline::detail::ParsedArgs, cmdline::detail::ParseError> result;

  // Takes the words by value because it puts the program name in front of them.
  explicit Parsed(std::vector<std::string> words) {
    // Parsing expects the program name as the first word. It is inserted before any pointer is
    // taken, as inserting moves the strings.
    words.insert(words.begin(), "marnel");
    std::vector<char const*> argv;
    for (auto const& w : words) argv.push_back(w.c_str());
    result = tree.parse(static_cast<int>(argv.size()), argv.data());
  }
  // Only valid after a successful parse: result is dereferenced without a check, so a test has to
  // assert has_value() first. The reference points into this object and must not outlive it.
  cmdline::detail::ParsedArgs const& innermost() const {
    // Goes down one subcommand at a time until there is none: for "daemon start" from the root to
    // daemon and then to start.
    cmdline::detail::ParsedArgs const* level = &*result;
    while (auto child = level->subcommand()) level = &child->get();
    return *level;
  }
};

TEST(CommandTree, declares_every_option_of_every_command) {
  // These lines are only parsed, so files and folders such as "r" need not exist, but values with
  // a fixed form have to be valid: "a:1:2" for --at, "class" for --kind. An option added to a
  // command is covered only once it stands in one of these lines.
  std::vector<std::vector<std::string>> const lines = {
      {"report", "--root", "r", "--settle", "0", "--bundle", "b.zip", "--hide-project-paths", "--no-source-excerpts",
       "--include-dumps", "--no-redact"},
      {"model", "--root", "r", "--export", "engine"},
      {"mcp", "--root", "r", "--tool-timeout", "5", "--daemon", "--model-source", "gateway", "--model-gateway", "g",
       "--model-name", "n", "--model-budget", "9", "--model-exclude", "a"},
      {"daemon", "run", "--root", "r", "--tool-timeout", "5", "--idle-minutes", "1", "--model-source", "none",
       "--model-gateway", "g", "--model-name", "n", "--model-budget", "9", "--model-exclude", "a"},
      {"daemon", "start", "--idle-minutes", "1", "--model-exclude", "a"},
      {"daemon", "status", "--root", "r"},
      {"daemon", "stop", "--root", "r"},
      {"query",  "symbol", "n",        "--at", "a:1:2",  "--id", "i",         "--max", "3",        "--fresh",
       "--kind", "class",  "--module", "m",    "--root", "r",    "--timeout", "1",     "--format", "text"},
      {"query", "refs", "n", "--no-declaration"},
      {"query", "calls", "n", "--callees"},
      {"query", "outline", "f"},
      {"query", "module", "m", "--file", "f", "--graph", "--interface", "--max-tokens", "5"},
      {"query", "context", "f"},
      {"diagnostics", "f", "g", "--no-fresh", "--root", "r", "--timeout", "1", "--format", "json"},
      {"verify", "f", "g",           "--changed", "--base",          "b", "--budget",     "3", "--snippet", "f:1",
       "--code", "c", "--code-file", "c",         "--replace-lines", "1", "--toolchains", "t", "--root",    "r"},
      {"impact", "f", "g", "--base", "b", "--budget", "3", "--toolchains", "t", "--timeout", "1"},
      {"review", "f", "g", "--base", "b", "--output", "o", "--model", "agent", "--model-gateway", "g", "--model-name",
       "n", "--model-budget", "9", "--model-exclude", "a", "--explain-context"},
      {"cache", "--clean", "all", "--prune", "--instances", "--older-than", "7d", "--max-size", "4G", "--dry-run",
       "--prompt", "agent", "--modules", "--format", "json"},
      {"status", "--root", "r", "--format", "json"},
      {"settings", "--format", "json", "--lang", "en"},
  };
  for (auto const& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    Parsed parsed(line);
    // The message is evaluated only if the check fails, which is the only case in which error()
    // may be read.
    EXPECT_TRUE(parsed.result.has_value()) << parsed.result.error().message;
  }
  // Daemon and query children keep their own options: none leaks upward.
  EXPECT_FALSE(Parsed({"daemon", "status", "--idle-minutes", "1"}).result.has_value());
  // The outline needs its file, while the line with "f" above parses.
  EXPECT_FALSE(Parsed({"query", "outline"}).result.has_value());
}

TEST(CommandTree, setting_options_are_global_at_every_depth) {
  // Options stand before the command, after it, and twice at one level, so the checks below can
  // tell how values from different places are combined.
  Parsed const parsed({"--log-level", "debug", "--grant", "/a", "daemon", "start", "--grant", "rw:/b", "--no-discover",
                       "--build-discovery-providers", "zuvo", "--build-discovery-providers", "cmake"});
  // innermost() may only be called on a successful parse.
  ASSERT_TRUE(parsed.result.has_value());
  config::settings::Settings settings(config::settings::registry());
  // Only the level of `start` is handed over, yet --log-level and the first --grant were written
  // before `daemon`. Values given further out must therefore be found from the innermost level.
  settings.apply_command_line(parsed.innermost());
  // Grants add up across the levels, the outer one first: "/a" from the root, then "rw:/b" from
  // `start`.
  EXPECT_EQ(settings.value("grants").text, "/a,rw:/b");
  // --no-discover carries no value; its presence turns the setting to "false".
  EXPECT_EQ(settings.value("discoverCompilers").text, "false");
  EXPECT_EQ(settings.value("logLevel").text, "debug");
  // Unlike the grants, a repeated provider option replaces the one before it, so "zuvo" is gone
  // and the last value stays.
  EXPECT_EQ(settings.value("buildDiscovery.providers").text, "cmake");
  // None of the values was turned down while being applied; parsing alone would not show that.
  EXPECT_TRUE(settings.problems.empty());

  // Counts the options that the root declares as global, which are the ones accepted at any depth.
  // A new global option changes the sum and has to be counted in below.
  std::size_t global = 0;
  for (auto const& option : parsed.tree.options()) global += option.global ? 1 : 0;
  EXPECT_EQ(global, 36u);  // 34 settings, --stdio and --clientProcessId
}

}  // namespace
