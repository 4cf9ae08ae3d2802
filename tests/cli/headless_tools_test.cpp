// The headless commands through the built program set up what an editor
// session sets up: the engine payload's integrity is checked before the
// workspace starts, the tools run in the login shell's environment, and the
// runs made for the workspace (the build tool's producer among them) are
// kept in its journal.
#include <nlohmann/json.hpp>

#include "tests/cli/project.h"

namespace {

using nlohmann::json;

void write_file(fs::path const& path, std::string const& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all);
}

std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A zuvo project whose zuvo is the tests' stand-in behind a wrapper that
// keeps the environment of each of its runs, and whose login shell exports
// a variable of its own before it runs what it is asked.
class HeadlessTools : public ::testing::Test {
 protected:
  HeadlessTools() : project("zuvo-small") {
    fs::path const standin = fs::path(MARNEL_FIXTURES).parent_path() / "project" / "tools" / "zuvo";
    write_file(zuvo(), "#!/bin/sh\n{ echo \"run $*\"; env; } >> '" + project.path("zuvo-runs").string() + "'\nexec '" +
                           standin.string() + "' \"$@\"\n");
    fs::create_directories(shell().parent_path());
    write_file(shell(), "#!/bin/sh\necho \"$*\" >> '" + project.path("shell-calls").string() +
                            "'\nLOGIN_SHELL_VARIABLE=from-the-login-shell\nexport LOGIN_SHELL_VARIABLE\n"
                            "exec /bin/sh -c \"$4\"\n");
  }
  fs::path zuvo() const { return project.path("zuvo"); }
  // Named as a shell the tool environment runs as a login shell.
  fs::path shell() const { return project.path("login/bash"); }

  Ran marnel(std::vector<std::string> arguments) const {
    for (std::string option : {std::string("--zuvo"), zuvo().string(), std::string("--engine"), std::string("none")})
      arguments.push_back(std::move(option));
    return project.marnel(std::move(arguments), {}, {{"SHELL", shell().string()}});
  }
  // What the producer's run saw: the wrapper's record of its emit run.
  std::string producer_environment() const {
    std::string const runs = read_file(project.path("zuvo-runs"));
    std::size_t const emit = runs.find("run emit build-database");
    return emit == std::string::npos ? std::string() : runs.substr(emit);
  }

  Project project;
};

TEST_F(HeadlessTools, query_runs_the_producer_in_the_login_shells_environment_and_records_it) {
  Ran ran = marnel({"query", "module", "--graph", "--timeout", "120", "--log-level", "debug"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(json::parse(ran.out)["modules"], json::array()) << ran.out;
  EXPECT_TRUE(contains(read_file(project.path("shell-calls")), "-l -i -c ")) << "the login shell was not read";
  std::string const seen = producer_environment();
  ASSERT_FALSE(seen.empty()) << "the producer did not run";
  EXPECT_TRUE(contains(seen, "\nLOGIN_SHELL_VARIABLE=from-the-login-shell\n")) << seen;
  EXPECT_TRUE(contains(seen, "\nZUVO_OFFLINE=1\n")) << seen;
  // The tool runner's record of the run, as it logs it.
  EXPECT_TRUE(contains(ran.err, "producer " + zuvo().string() + " finished in ")) << ran.err;
}

TEST_F(HeadlessTools, report_shows_the_producer_run_in_the_journal) {
  Ran ran = marnel({"report", "--root", project.root().string(), "--no-redact", "--settle", "120"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  json const events = json::parse(ran.out)["roots"][0]["events"];
  json environment;
  json producer;
  for (json const& event : events) {
    if (event["kind"] == "tool-environment" && environment.is_null()) environment = event["detail"];
    if (event["kind"] == "tool-run" && event["detail"]["purpose"] == "producer") producer = event["detail"];
  }
  ASSERT_TRUE(producer.is_object()) << events.dump(1);
  EXPECT_EQ(producer["program"], zuvo().string());
  EXPECT_EQ(producer["environment"], "login-shell");
  EXPECT_EQ(producer["offline"], true);
  EXPECT_EQ(producer["exitCode"], 0);
  EXPECT_EQ(environment["source"], "login-shell");
}

TEST_F(HeadlessTools, review_reads_the_login_shell_for_the_producer) {
  if (!os::env::find_executable("git")) GTEST_SKIP() << "git is not installed";
  auto git = [&](std::vector<std::string> const& arguments) {
    std::vector<std::string> line = {"-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    Ran ran = project.run(os::env::find_executable("git")->string(), std::move(line));
    ASSERT_EQ(ran.code, 0) << ran.err;
  };
  git({"init", "-q"});
  git({"add", "zuvo.toml", "zuvo.lock", "src/main.cpp"});
  git({"commit", "-qm", "base"});
  write_file(project.root() / "src/main.cpp", "int main() { return 1; }\n");
  Ran ran = marnel({"review", "--root", project.root().string(), "--timeout", "120"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(json::parse(ran.out)["counts"]["error"], 0) << ran.out;
  EXPECT_TRUE(contains(producer_environment(), "\nLOGIN_SHELL_VARIABLE=from-the-login-shell\n"));
}

// A payload whose clangd no longer matches its manifest is refused before
// it runs: the command says why and answers what needs no engine.
TEST(HeadlessPayload, a_damaged_payload_is_said_and_never_run) {
  Project project("queries");
  project.write_database("queries");
  fs::path const payload = project.path("payload");
  fs::create_directories(payload);
  std::string const clangd = "#!/bin/sh\ntouch '" + project.path("clangd-ran").string() + "'\nexit 1\n";
  write_file(payload / "clangd", clangd + "\n");  // one byte more than the manifest says
  std::ofstream(payload / "payload.json")
      << json{{"payload-version", 3},
              {"clangd", {{"path", "clangd"}, {"version", "22.1.8"}}},
              {"files", {{"clangd", {{"size", clangd.size()}, {"sha256", std::string(64, '0')}}}}}}
             .dump();
  Ran ran = project.in_session({"query", "module", "geo", "--payload", payload.string()});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(json::parse(ran.out)["name"], "geo") << ran.out;
  EXPECT_TRUE(contains(
      ran.err, std::format("payload integrity: clangd is {} bytes, expected {}", clangd.size() + 1, clangd.size())))
      << ran.err;
  EXPECT_FALSE(fs::exists(project.path("clangd-ran")));
}

}  // namespace
