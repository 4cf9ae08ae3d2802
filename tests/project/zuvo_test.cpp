// The zuvo provider: manifests, versions and installations, the last build's
// compile database, the producer road over the stand-in, and explanations.
#include "project/zuvo.h"

#include <gtest/gtest.h>

#include "tests/project/provider_support.h"

namespace {

using provider_test::write;
using Words = std::vector<std::string>;

TEST(ZuvoManifest, package_name) {
  struct Case {
    char const* text;
    char const* name;
  };
  Case const cases[] = {
      {"[package]\nname = \"demo\"\n", "demo"},
      {"[package]\nname='demo'", "demo"},
      {"name = \"top\"\n[package]\nversion = \"1\"\n", ""},
      {"[ package ]\nname = \"x\"\n", ""},
      {"[package]\nname = demo\nname = \"open\nnamespace = \"n\"\nname = \"later\"\n", "later"},
      {"[other]\nname = \"x\"\n[package]\n", ""},
  };
  for (Case const& c : cases) EXPECT_EQ(project::zuvo_package_name(c.text), c.name) << c.text;
}

TEST(ZuvoVersions, numeric_component_order) {
  EXPECT_TRUE(project::zuvo_version_less("2026.9.15.1", "2026.10.0"));
  EXPECT_FALSE(project::zuvo_version_less("2026.10.0", "2026.9.15.1"));
  EXPECT_FALSE(project::zuvo_version_less("1.0", "1"));
  EXPECT_FALSE(project::zuvo_version_less("1", "1.0"));
  EXPECT_FALSE(project::zuvo_version_less("1.2-dev", "1.2"));
  EXPECT_FALSE(project::zuvo_version_less("1.2", "1.2-dev"));
  EXPECT_FALSE(project::zuvo_version_less("1.12345678901234567891", "1.12345678901234567892"));
}

TEST(ZuvoVersions, other_installations_newest_first_per_store) {
  base_test::TempDir home;
  for (char const* version : {"2026.9.1", "2026.10.2", "2026.10.10"}) {
    write(home.path() / ".pelgo/data/drumals/zelk-x-zuvo" / version / "bin/zuvo", "");
  }
  std::filesystem::create_directories(home.path() / ".pelgo/data/drumals/zelk-x-zuvo/2027.1.0");  // no executable
  write(home.path() / ".zuvo/registry/data/drumals/zelk-x-zuvo/2026.10.10/bin/zuvo", "");
  std::string store = home.str() + "/.pelgo/data/drumals/zelk-x-zuvo/";
  EXPECT_EQ(project::other_zuvo_executables(store + "2026.10.2/bin/zuvo", home.str()),
            (Words{store + "2026.10.10/bin/zuvo", store + "2026.9.1/bin/zuvo",
                   home.str() + "/.zuvo/registry/data/drumals/zelk-x-zuvo/2026.10.10/bin/zuvo"}));
  EXPECT_TRUE(project::other_zuvo_executables("", home.str() + "/missing").empty());
}

TEST(ZuvoFallback, last_result_record_then_root_database) {
  base_test::TempDir dir;
  auto const& root = dir.path();
  EXPECT_EQ(project::zuvo_fallback_database(dir.str()), "");
  std::filesystem::create_directories(root / "compile_commands.json");
  EXPECT_EQ(project::zuvo_fallback_database(dir.str()), "");
  std::filesystem::remove(root / "compile_commands.json");
  write(root / "compile_commands.json", "[]");
  write(root / "target/.last-result.json", R"({"kind": "zuvo.last-result", "data": {"result": "target/r.json"}})");
  write(root / "target/r.json", R"({"kind": "zuvo.result", "data": {"compileDatabase": "target/debug/cc.json"}})");
  EXPECT_EQ(project::zuvo_fallback_database(dir.str()), dir.str() + "/compile_commands.json");  // named file missing
  write(root / "target/debug/cc.json", "[]");
  EXPECT_EQ(project::zuvo_fallback_database(dir.str()), dir.str() + "/target/debug/cc.json");
  write(root / "target/.last-result.json", std::string(4194305, ' '));
  EXPECT_EQ(project::zuvo_fallback_database(dir.str()), dir.str() + "/compile_commands.json");
}

TEST(ZuvoFallback, standard_library_units_from_the_build_record) {
  base_test::TempDir dir;
  auto const& root = dir.path();
  write(root / "out/build.ninja",
        "rule stage_file\nbuild pcm.cache/std.pcm : stage_file " + dir.str() + "/store/std/pcm/std.pcm | implicit\n");
  write(root / "store/std/std-module.json", R"({"schema": 1, "std_module_source": "std.cppm",
    "std_build_commands": ["clang++ -c other.cpp",
      "cd /b && env A=1 B=2 clang++ -std=c++23 --precompile -o pcm.cache/std.pcm -fmodule-file=x=y.pcm std.cppm 2>&1"],
    "std_compat_source": "", "std_compat_build_commands": []})");
  std::vector<project::CompileCommand> commands{
      {dir.str(), dir.str() + "/main.cpp", "", {"clang++", "-fmodule-file=std=out/pcm.cache/std.pcm", "main.cpp"}}};
  auto units = project::zuvo_standard_units(commands);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].directory, "/b");
  EXPECT_EQ(units[0].file, "std.cppm");
  EXPECT_EQ(units[0].arguments, (Words{"clang++", "-std=c++23", "std.cppm"}));
  write(root / "store/std/std-module.json", R"({"schema": 2})");
  EXPECT_TRUE(project::zuvo_standard_units(commands).empty());
}

TEST(ZuvoExplanation, one_line_cut_at_a_character_boundary) {
  os::process::bounded_output output;
  output.output = "  first   line \n\n second\n";
  EXPECT_EQ(project::explanation(output), "first line; second");
  output.error = std::string(400, 'x');
  EXPECT_EQ(project::explanation(output), std::string(400, 'x'));
  output.error = std::string(401, 'x');
  EXPECT_EQ(project::explanation(output), std::string(400, 'x') + "...");
  output.error = std::string(399, 'x') + "\xC3\xA9" + "tail";  // é straddles byte 400
  EXPECT_EQ(project::explanation(output), std::string(399, 'x') + "...");
}

// Each project set's toolchain target and probed target are held against
// the requested one; sets outside the project and the build program's own
// are not project sets.
TEST(ZuvoTarget, each_project_set_is_held_against_the_requested_target) {
  base_test::TempDir dir;
  std::string const root = dir.str();
  project::Detection detection;
  detection.root = root;
  auto set = [&](std::string name, std::string toolchain, std::string directory, std::string configuration = {}) {
    spec::Set out;
    out.name = std::move(name);
    out.toolchain = std::move(toolchain);
    out.configuration = std::move(configuration);
    spec::TranslationUnit unit;
    unit.source = "main.cpp";
    unit.work_directory = std::move(directory);
    out.translation_units.push_back(std::move(unit));
    return out;
  };
  auto database = [&](std::vector<spec::Set> sets, std::string facts_target = {}) {
    project::InferredDatabase out;
    for (auto [id, target] : {std::pair{"arm", "aarch64-unknown-linux-gnu"},
                              std::pair{"x86", "x86_64-unknown-linux-gnu"}, std::pair{"blank", ""}}) {
      spec::Toolchain toolchain;
      toolchain.target = target;
      out.database.toolchains.emplace_back(id, toolchain);
    }
    if (!facts_target.empty()) out.facts["x86"].target = std::move(facts_target);
    out.database.sets = std::move(sets);
    return out;
  };
  using Issues = std::vector<std::pair<std::string, std::string>>;
  std::string const no_sets = "the producer described no identifiable project sets for the requested target";
  struct Case {
    char const* name;
    project::InferredDatabase database;
    std::string requested;
    bool fallback;
    bool run_build_tools;
    Issues issues;
  };
  std::vector<Case> cases;
  cases.push_back({"no requested target", database({set("app", "arm", root + "/src")}), "", false, true, {}});
  cases.push_back(
      {"matching", database({set("app", "x86", root + "/src")}), "x86_64-unknown-linux-gnu", false, true, {}});
  cases.push_back({"set uses another",
                   database({set("app", "arm", root + "/src")}),
                   "x86_64-unknown-linux-gnu",
                   false,
                   true,
                   {{"zuvo-target-mismatch",
                     "requested target x86_64-unknown-linux-gnu but project set app uses aarch64-unknown-linux-gnu"}}});
  cases.push_back({"commands resolve to another",
                   database({set("app", "x86", root + "/src")}, "aarch64-unknown-linux-gnu"),
                   "x86_64-unknown-linux-gnu",
                   false,
                   true,
                   {{"zuvo-target-mismatch",
                     "requested target x86_64-unknown-linux-gnu but compiler commands for "
                     "project set app resolve to aarch64-unknown-linux-gnu"}}});
  cases.push_back(
      {"no target named",
       database({set("app", "blank", root), set("lib", "none", root + "/lib")}),
       "x86_64-unknown-linux-gnu",
       false,
       true,
       {{"zuvo-target-unverified", "the producer did not identify the effective target of a project set"},
        {"zuvo-target-unverified", "the producer did not identify the effective target of a project set"}}});
  cases.push_back({"only the build program and another project",
                   database({set("build", "arm", root + "/src", "build-program"), set("dep", "arm", "/elsewhere")}),
                   "x86_64-unknown-linux-gnu",
                   false,
                   true,
                   {{"zuvo-target-unverified", no_sets}}});
  cases.push_back({"fallback not applied",
                   database({set("app", "arm", root + "/src")}),
                   "x86_64-unknown-linux-gnu",
                   true,
                   false,
                   {{"zuvo-target-unapplied",
                     "requested target x86_64-unknown-linux-gnu but project set app uses aarch64-unknown-linux-gnu"}}});
  cases.push_back({"fallback of a run",
                   database({}),
                   "x86_64-unknown-linux-gnu",
                   true,
                   true,
                   {{"zuvo-target-unverified", no_sets}}});
  for (Case& c : cases) {
    project::ProviderContext context;
    context.run_build_tools = c.run_build_tools;
    context.target_selection.requested_target = c.requested;
    project::check_requested_target(c.database, detection, context, c.fallback);
    EXPECT_EQ(c.database.issues, c.issues) << c.name;
  }
}

class ZuvoStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.str();
    write(dir_.path() / "zuvo.toml", "[package]\nname = \"demo\"\n");
    write(dir_.path() / "zuvo.lock", "");
    write(dir_.path() / "src/main.cpp", "int main() {}\n");
    context_ = provider_test::trusted_context("");
    context_.zuvo_executable = std::string(MARNEL_PROJECT_TOOLS) + "/zuvo";
  }
  void mode(std::string_view mode) { write(dir_.path() / ".zuvo-standin", mode); }
  Words calls() const {
    std::ifstream in(dir_.path() / ".zuvo-standin-log");
    Words lines;
    // Without the version the stand-in logs first.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }
  project::Answer describe() { return provider_.describe(*provider_.detect(root_), context_); }

  base_test::TempDir dir_;
  std::string root_;
  project::ProviderContext context_;
  project::ZuvoProvider provider_;
};

TEST_F(ZuvoStandIn, negotiates_once_within_the_memo_and_again_when_the_lock_changes) {
  project::Answer first = describe();
  ASSERT_EQ(first.status, project::AnswerStatus::described) << first.code << ": " << first.message;
  EXPECT_EQ(context_.producer_version, "2026.9.15.1");
  ASSERT_EQ(first.database->database.sets.size(), 1u);
  EXPECT_EQ(first.database->watch, Words{"zuvo.toml"});
  ASSERT_EQ(describe().status, project::AnswerStatus::described);
  Words protocol = {"--protocol-version"};
  Words const emit = {"emit build-database --format json"};
  EXPECT_EQ(calls(), (Words{"--protocol-version", emit[0], emit[0]}));
  write(dir_.path() / "zuvo.lock", "changed\n");
  ASSERT_EQ(describe().status, project::AnswerStatus::described);
  EXPECT_EQ(calls(), (Words{"--protocol-version", emit[0], emit[0], "--protocol-version", emit[0]}));
}

TEST_F(ZuvoStandIn, an_offline_emit_that_must_download_says_so) {
  mode("needs-download");
  project::Answer answer = describe();
  EXPECT_EQ(answer.status, project::AnswerStatus::needs_download);
  EXPECT_EQ(answer.code, "producer-needs-download");
  EXPECT_EQ(answer.message, "offline mode: package fmt 10.2.1 is not in the local store");
}

// A zuvo that cannot emit a build database is asked to configure the project,
// which writes compile_commands.json there; with the build tool off nothing
// runs.
TEST_F(ZuvoStandIn, the_configure_fallback_describes_what_emit_cannot) {
  struct Case {
    char const* mode;
    Words calls;
    char const* named;
  };
  Case const cases[] = {
      {"write-project", {"--protocol-version", "build --configure-only"}, "zuvo 2026.9.15.1"},
      {"old", {"--protocol-version", "build --configure-only"}, "this zuvo"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(dir_.path() / "compile_commands.json");
    std::filesystem::remove(dir_.path() / ".zuvo-standin-log");
    mode(c.mode);
    project::Answer answer = describe();
    ASSERT_EQ(answer.status, project::AnswerStatus::described) << answer.code << ": " << answer.message;
    EXPECT_EQ(calls(), c.calls);
    ASSERT_EQ(answer.database->notices.size(), 1u);
    EXPECT_EQ(answer.database->notices[0].first, "producer-writes-project");
    EXPECT_TRUE(answer.database->notices[0].second.starts_with(std::string(c.named) + " has no emit build-database"))
        << answer.database->notices[0].second;
    EXPECT_EQ(answer.database->database.generator->version, "zuvo compile_commands.json");
  }

  std::filesystem::remove(dir_.path() / "compile_commands.json");
  std::filesystem::remove(dir_.path() / ".zuvo-standin-log");
  context_.run_build_tools = false;
  project::Answer answer = describe();
  EXPECT_EQ(answer.message, "marnel.buildTool is off, so zuvo was not run");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "compile_commands.json"));
}

TEST_F(ZuvoStandIn, a_newer_installation_describes_what_the_found_one_cannot) {
  mode("no-kind");
  base_test::TempDir home;
  auto newer = home.path() / ".pelgo/data/drumals/zelk-x-zuvo/2026.10.0/bin/zuvo";
  write(newer,
        "#!/bin/sh\nZUVO_STANDIN_VERSION=2026.10.0 exec '" + std::string(MARNEL_PROJECT_TOOLS) + "/zuvo' \"$@\"\n");
  std::filesystem::permissions(newer, std::filesystem::perms::owner_all);
  os::env::detail::ScopedVariables variables{{"HOME", home.str()}};
  project::Answer answer = describe();
  ASSERT_EQ(answer.status, project::AnswerStatus::described) << answer.code << ": " << answer.message;
  EXPECT_EQ(context_.producer, newer.generic_string());
  EXPECT_EQ(context_.producer_version, "2026.10.0");
  ASSERT_EQ(answer.database->notices.size(), 1u);
  EXPECT_EQ(answer.database->notices[0],
            (std::pair<std::string, std::string>{"producer-negotiated",
                                                 "described by zuvo 2026.10.0 (the project pins zuvo 2026.9.15.1)"}));
}

TEST_F(ZuvoStandIn, an_untrusted_workspace_runs_nothing_and_reads_the_root_database) {
  context_.trusted = false;
  bool probed = false;
  context_.probe = [&](std::string_view, std::span<std::string const>) -> std::optional<toolchain::ToolchainFacts> {
    probed = true;
    return std::nullopt;
  };
  EXPECT_EQ(describe().message, "the workspace is not trusted, so zuvo was not run");
  write(dir_.path() / "compile_commands.json",
        R"([{"directory": ")" + root_ + R"(", "file": "src/main.cpp", "command": "clang++-22 -c src/main.cpp"}])");
  project::Answer answer = describe();
  ASSERT_EQ(answer.status, project::AnswerStatus::described) << answer.code << ": " << answer.message;
  EXPECT_EQ(answer.database->database.generator->name, "marnel");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(probed);  // the compiler the project names is not run either
}

TEST_F(ZuvoStandIn, an_explicit_target_mode_without_a_target_fails_first) {
  context_.target_selection.mode = "explicit";
  EXPECT_EQ(describe().code, "zuvo-target-invalid");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
