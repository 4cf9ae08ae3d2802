// The payload: manifest reading, engine resolution, integrity and kits.
#include "engine/payload.h"
#include "tools/toolrun.h"

#include <filesystem>
#include <format>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "tests/base/test_support.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"

namespace {

void write(std::filesystem::path const& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string message_of(std::string_view text) {
  auto read = engine::read_payload_manifest(text);
  return read ? std::string() : read.error().message;
}

TEST(PayloadManifest, refusals_name_what_is_wrong) {
  std::pair<std::string_view, std::string_view> const cases[] = {
      {R"({})", "payload-version 0 is not one this server reads (1 to 5)"},
      {R"({"payload-version":6})", "payload-version 6 is not one this server reads (1 to 5)"},
      {R"({"payload-version":5} x)", "payload.json does not parse as JSON"},
      {R"({"payload-version":5,"platf)", "payload.json does not parse as JSON"},
      {R"([1])", "payload.json is not a JSON object"},
      {R"({"payload-version":5})", "payload.json (version 5) has no platforms"},
      {R"({"payload-version":5,"platforms":[]})", "payload.json (version 5) has no platforms"},
      {R"({"payload-version":5,"platforms":{"linux-x64":3}})", "platforms.linux-x64 is not an object"},
  };
  for (auto [text, message] : cases) EXPECT_EQ(message_of(text), message) << text;
  // Another JSON type where a text is read refuses the manifest, never ends the process.
  auto odd = engine::read_payload_manifest(R"({"payload-version":2,"clangd":{"path":7}})");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, "payload-manifest");
}

TEST(PayloadManifest, engines_platforms_and_file_lists) {
  auto v4 = engine::read_payload_manifest(
      R"({"payload-version":4,"engines":{},"clangd":{"path":"top"},"files":{"a":{"size":3,"sha256":"ab"},"b":{"size":1},"c":"x"}})");
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->entries.size(), 1u);
  EXPECT_EQ(v4->entries[0].clangd_path, "top");
  EXPECT_EQ(v4->entries[0].platform, engine::host_platform_key());
  EXPECT_EQ(v4->entries[0].files.size(), 1u);  // b has no digest, c is no object
  EXPECT_TRUE(v4->files.empty());
  EXPECT_EQ(v4->kit_path, "kit");

  auto both = engine::read_payload_manifest(
      R"({"payload-version":3,"engines":{"clangd":{"path":"inner"}},"clangd":{"path":"top"},"kit":{}})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->entries[0].clangd_path, "inner");
  EXPECT_EQ(both->kit_path, "kit");

  auto v5 = engine::read_payload_manifest(
      R"({"payload-version":5,"clangd":{"path":"ignored"},"platforms":{"win32-x64":{"engines":{"clangd":{"path":"w"}}},"linux-x64":{"runner":"r"}}})");
  ASSERT_TRUE(v5);
  ASSERT_EQ(v5->entries.size(), 2u);
  EXPECT_EQ(v5->entries[0].platform, "linux-x64");
  EXPECT_EQ(v5->entries[0].clangd_path, "");
  EXPECT_EQ(v5->entries[1].clangd_path, "w");
  EXPECT_EQ(engine::payload_entry(*v5, "darwin-x64").error(),
            "this payload carries no engine for darwin-x64, the platform this server runs on; it carries linux-x64, "
            "win32-x64");
  auto empty = engine::read_payload_manifest(R"({"payload-version":5,"platforms":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(engine::payload_entry(*empty, "linux-x64").error(),
            "this payload carries no engine for linux-x64, the platform this server runs on; it carries none");
}

TEST(PayloadResolution, an_external_clangd_22_gives_its_version_and_context) {
  if (!std::filesystem::exists("/usr/bin/clangd-22")) GTEST_SKIP() << "clangd-22 is not installed";
  engine::PayloadPaths paths = engine::resolve_payload("", "/usr/bin/clangd-22");
  EXPECT_EQ(paths.clangd, "/usr/bin/clangd-22");
  EXPECT_EQ(paths.clangd_version, "22.1.8");
  EXPECT_EQ(engine::engine_context(paths), "external-22");
  EXPECT_EQ(paths.engine_program, "/usr/bin/clangd-22");
  EXPECT_EQ(paths.engine_version, "22.1.8");
  EXPECT_TRUE(paths.runner.empty());
  EXPECT_EQ(paths.libcxx, "22.1.8");
}

// Engines that note each run in one file before they print their version.
struct CountedEngines {
  std::filesystem::path runs;
  void install(std::filesystem::path const& engine, std::string_view version) const {
    write(engine, std::format("#!/bin/sh\necho run >> '{}'\necho 'clangd version {}'\n", runs.string(), version));
    std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  }
  int count() const {
    std::ifstream in(runs);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
};

// The version of a user's engine is kept by the file's stamp: asked once,
// and again only when the file changed.
TEST(PayloadResolution, an_external_engines_version_is_asked_again_only_when_it_changed) {
  base_test::TempDir dir;
  std::filesystem::path const engine = dir.path() / "bin/clangd";
  CountedEngines engines{dir.path() / "runs"};
  auto install = [&](std::string_view version) { engines.install(engine, version); };
  auto count = [&] { return engines.count(); };
  install("22.1.8");
  engine::PayloadRequest request;
  request.payload = dir.str();
  request.clangd = engine.string();
  request.version_cache = (dir.path() / "facts.json").string();
  EXPECT_EQ(engine::resolve_payload(request).clangd_version, "22.1.8");
  EXPECT_EQ(engine::resolve_payload(request).clangd_version, "22.1.8");
  EXPECT_EQ(count(), 1);

  install("23.10.0");  // a new build under the same name
  EXPECT_EQ(engine::resolve_payload(request).clangd_version, "23.10.0");
  EXPECT_EQ(count(), 2);
  request.version_cache.clear();
  EXPECT_EQ(engine::resolve_payload(request).clangd_version, "23.10.0");
  EXPECT_EQ(count(), 3);

  // A session without an engine never starts one to ask.
  install("24.1.0");
  request.engine = "none";
  EXPECT_EQ(engine::resolve_payload(request).clangd, engine.string());
  EXPECT_EQ(count(), 3);
}

TEST(PayloadResolution, the_series_a_program_name_gives) {
  std::pair<std::string_view, std::string_view> const cases[] = {
      {"/usr/bin/clangd-22", "22"},
      {"clangd-21", "21"},
      {"/usr/lib/llvm-22/bin/clangd", "22"},
      {"/usr/lib/llvm-22/bin/../bin/clangd", "22"},
      {"/opt/llvm-22/bin/clangd-21", "21"},  // the program's own name first
      {"/usr/bin/clangd", ""},
      {"/usr/bin/clangd-", ""},
      {"/usr/bin/clangd-22x", ""},
      {"/usr/bin/clangd-22.1", ""},
      {"/usr/bin/clangd-022", ""},
      {"/usr/lib/llvm-22/clangd", ""},
      {"/usr/lib/llvm-22/bin/clangd-tidy", ""},
      {"/usr/lib/llvm-/bin/clangd", ""},
      {"/usr/lib/llvm-22.1/bin/clangd", ""},
  };
  for (auto [program, series] : cases) EXPECT_EQ(engine::engine_series(program), series) << program;
}

// A start goes ahead on the series a name gives and asks the version
// beside it; the version it then records is read by the next start. Work that overlaps a version
// asked first starts before that run, and only where the start waits for it.
TEST(PayloadResolution, a_start_goes_ahead_of_the_version_only_where_nothing_waits_on_it) {
  base_test::TempDir dir;
  std::filesystem::path const home = dir.path() / "home";
  std::filesystem::create_directories(home);
  os::env::detail::set_for_testing("HOME", home.string());
  CountedEngines engines{dir.path() / "runs"};
  auto install = [&](std::filesystem::path const& engine) { engines.install(engine, "22.1.8"); };
  auto count = [&] { return engines.count(); };
  std::filesystem::path const engine = dir.path() / "bin/clangd-22";
  install(engine);
  engine::PayloadRequest request;
  request.payload = dir.str();
  request.clangd = engine.string();
  request.version_cache = (dir.path() / "facts.json").string();
  request.version_ahead = true;
  // The work that overlaps a version asked before the start: the runs of
  // the engine when it was called.
  std::vector<int> asking;
  request.before_asking = [&] { asking.push_back(count()); };

  engine::PayloadPaths ahead = engine::resolve_payload(request);
  EXPECT_TRUE(ahead.version_pending);
  EXPECT_EQ(ahead.series, "22");
  EXPECT_EQ(ahead.engine_version, "");
  EXPECT_EQ(engine::engine_context(ahead), "external-22");
  EXPECT_EQ(count(), 0);

  EXPECT_EQ(engine::ask_engine_version(ahead), "22.1.8");
  engine::PayloadRequest known = request;
  known.version_ahead = false;
  known.known_version = "22.1.8";
  engine::PayloadPaths answered = engine::resolve_payload(known);
  EXPECT_FALSE(answered.version_pending);
  EXPECT_EQ(answered.engine_version, "22.1.8");
  EXPECT_EQ(engine::engine_context(answered), "external-22");
  EXPECT_EQ(count(), 1);

  engine::PayloadPaths next = engine::resolve_payload(request);
  EXPECT_FALSE(next.version_pending);
  EXPECT_EQ(next.engine_version, "22.1.8");
  EXPECT_EQ(engine::engine_context(next), "external-22");
  EXPECT_EQ(count(), 1);

  // Waits as before: a name without a series, or an installed kit the
  // version would choose among.
  request.version_cache.clear();
  std::filesystem::path const plain = dir.path() / "other/clangd";
  install(plain);
  request.clangd = plain.string();
  EXPECT_TRUE(asking.empty());
  EXPECT_EQ(engine::resolve_payload(request).engine_version, "22.1.8");
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(asking, std::vector<int>{1});
  write(home / ".pelgo/data/drumals/zelk-x-marnel-kit/22.1.8/kit.json", "{}");
  request.clangd = engine.string();
  engine::PayloadPaths with_kit = engine::resolve_payload(request);
  EXPECT_FALSE(with_kit.version_pending);
  EXPECT_EQ(with_kit.engine_version, "22.1.8");
  EXPECT_EQ(count(), 3);
  os::env::detail::clear_for_testing();
}

// One build of an engine gets one cache context whichever start met it
// first: a command that asks its version before it starts clangd, or a
// session that starts clangd ahead of the version and records it after.
TEST(PayloadResolution, one_engine_build_gets_one_context_whichever_start_came_first) {
  for (bool const session_first : {false, true}) {
    SCOPED_TRACE(session_first ? "a session first" : "a command first");
    base_test::TempDir dir;
    std::filesystem::path const home = dir.path() / "home";
    std::filesystem::create_directories(home);
    os::env::detail::set_for_testing("HOME", home.string());
    CountedEngines engines{dir.path() / "runs"};
    std::filesystem::path const engine = dir.path() / "bin/clangd-22";
    engines.install(engine, "22.1.8");
    engine::PayloadRequest command;
    command.clangd = engine.string();
    command.version_cache = (dir.path() / "facts.json").string();
    engine::PayloadRequest session = command;
    session.version_ahead = true;
    // A session asks the version after it went ahead and records it.
    auto session_start = [&] {
      engine::PayloadPaths paths = engine::resolve_payload(session);
      std::string const context = engine::engine_context(paths);
      if (paths.version_pending) {
        engine::PayloadRequest known = command;
        known.known_version = engine::ask_engine_version(paths);
        EXPECT_EQ(engine::engine_context(engine::resolve_payload(known)), context);
      }
      return context;
    };
    auto command_start = [&] { return engine::engine_context(engine::resolve_payload(command)); };

    std::string const first = session_first ? session_start() : command_start();
    std::string const second = session_first ? command_start() : session_start();
    EXPECT_EQ(first, "external-22");
    EXPECT_EQ(second, first);
    EXPECT_EQ(engines.count(), 1);  // the version was asked once, and recorded
    os::env::detail::clear_for_testing();
  }
}

TEST(PayloadResolution, a_payload_without_the_hosts_platform_and_an_overridden_engine) {
  base_test::TempDir dir;
  write(dir.path() / "payload.json", R"({"payload-version":5,"platforms":{"win32-x64":{}}})");
  write(dir.path() / "clangd/bin/clangd", "not used");
  engine::PayloadRequest request;
  request.payload = dir.str();
  request.engine = "none";
  engine::PayloadPaths paths = engine::resolve_payload(request);
  EXPECT_EQ(paths.platforms, std::vector<std::string>{"win32-x64"});
  EXPECT_EQ(paths.problem,
            "this payload carries no engine for linux-x64, the platform this server runs on; it carries win32-x64");
  EXPECT_NE(paths.clangd, dir.str() + "/clangd/bin/clangd");  // the default layout is not tried

  write(dir.path() / "payload.json",
        R"({"payload-version":4,"clangd":{"path":"clangd/bin/clangd","version":"23.1.0-marnel.13"}})");
  paths = engine::resolve_payload(request);
  EXPECT_EQ(paths.problem, "engine identity is not an object");
  EXPECT_EQ(paths.clangd, dir.str() + "/clangd/bin/clangd");
  EXPECT_EQ(paths.clangd_version, "23.1.0-marnel.13");
  EXPECT_TRUE(paths.libcxx.empty());
  request.clangd = "/bin/true";  // the setting clears what the payload said
  paths = engine::resolve_payload(request);
  EXPECT_EQ(paths.problem, "");
  EXPECT_EQ(paths.clangd, "/bin/true");
  request.clangd = "true";  // a bare name is found on the search path
  paths = engine::resolve_payload(request);
  EXPECT_EQ(paths.clangd, toolrun::find_program("true").value_or("?"));
  EXPECT_TRUE(paths.clangd.starts_with("/")) << paths.clangd;
}

// A manifest that is there but cannot be read or is refused leaves the
// payload damaged: its problem is the payload's first, and neither its
// default layout nor the clangd on the search path gives the engine. A
// payload without a manifest is laid out by default.
TEST(PayloadResolution, a_manifest_that_does_not_read_is_a_problem_of_the_payload) {
  struct Case {
    char const* name;
    std::optional<std::string> manifest;  // none: a folder in its place; "-": no manifest
    std::string problem;
  };
  for (Case const& c : {
           Case{"truncated", R"({"payload-version":3,"clangd":{"path":"clangd/bin/cla)",
                "payload.json does not parse as JSON"},
           Case{"empty", "", "payload.json does not parse as JSON"},
           Case{"refused", R"({"payload-version":9})", "payload-version 9 is not one this server reads (1 to 5)"},
           Case{"unreadable", std::nullopt, "payload.json cannot be read: "},
           Case{"absent", "-", ""},
       }) {
    SCOPED_TRACE(c.name);
    base_test::TempDir dir;
    write(dir.path() / "clangd/bin/clangd", "laid out by default");
    if (!c.manifest) std::filesystem::create_directories(dir.path() / "payload.json");
    if (c.manifest && *c.manifest != "-") write(dir.path() / "payload.json", *c.manifest);
    engine::PayloadRequest request;
    request.payload = dir.str();
    request.engine = "none";
    engine::PayloadPaths paths = engine::resolve_payload(request);
    EXPECT_TRUE(paths.problem.starts_with(c.problem) && paths.problem.empty() == c.problem.empty()) << paths.problem;
    EXPECT_EQ(paths.clangd_from == engine::ClangdFrom::payload, c.problem.empty()) << paths.clangd;
    EXPECT_EQ(paths.clangd == dir.str() + "/clangd/bin/clangd", c.problem.empty()) << paths.clangd;
    auto const problems = engine::verify_payload_integrity(paths, (dir.path() / "integrity.json").string());
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty());
    } else {
      ASSERT_FALSE(problems.empty());
      EXPECT_EQ(problems.front(), std::pair(std::string("payload.json"), paths.problem));
      EXPECT_TRUE(engine::engine_from_payload(paths));
    }
  }
}

TEST(PayloadResolution, an_image_engine_expects_the_runtime_platform_in_its_identity) {
  // A wrong platform names what the identity says and what was expected.
  for (auto [platform, problem] :
       {std::pair{"linux-x64",
                  "engine version or platform identity differs (the identity says version \"23.1.0-marnel.13\" and "
                  "platform \"linux-x64\"; expected \"23.1.0-marnel.13\" and \"quarvel\", as for an engine image "
                  "that a runner starts)"},
        std::pair{"quarvel", ""}}) {
    base_test::TempDir dir;
    std::string sha(64, 'a');
    write(dir.path() / "payload.json",
          std::format(R"({{"payload-version":4,"clangd":{{"path":"clangd/bin/clangd","runner":"bin/qvrun",
      "version":"23.1.0-marnel.13","identity":{{"engine-version":"23.1.0-marnel.13","llvm-base-version":"23.1.0",
      "llvm-commit":"{0}","fork-commit":"{0}","patch-series-sha256":"{1}","platform":"{2}","sha256":"{1}",
      "features":["modules"]}}}},"files":{{"clangd/bin/clangd":{{"size":1,"sha256":"{1}"}}}}}})",
                      std::string(40, 'b'), sha, platform));
    engine::PayloadPaths paths = engine::resolve_payload(dir.str(), "");
    EXPECT_EQ(paths.runner, dir.str() + "/bin/qvrun");
    EXPECT_EQ(paths.engine_program, paths.runner);
    EXPECT_EQ(paths.clangd_image, dir.str() + "/clangd/bin/clangd");
    ASSERT_TRUE(paths.identity);
    EXPECT_EQ(paths.problem, problem) << platform;
  }
}

// What the manifest names is started and trusted, so it must lie inside the
// payload: an absolute path or one that climbs out is refused, and the
// engine is not taken from it.
TEST(PayloadResolution, an_engine_or_runner_outside_the_payload_is_refused) {
  struct Case {
    std::string_view path;
    std::string_view runner;
    std::string_view problem;
    int version = 3;
  };
  for (Case const& c : {
           // From version 4 on the missing identity is a problem too; the
           // path outside is the one told.
           Case{"../outside/clangd", "", "payload.json names the engine ../outside/clangd, outside the payload", 4},
           Case{"../outside/clangd", "", "payload.json names the engine ../outside/clangd, outside the payload"},
           Case{"/bin/true", "", "payload.json names the engine /bin/true, outside the payload"},
           Case{"clangd/../../clangd", "", "payload.json names the engine clangd/../../clangd, outside the payload"},
           Case{"clangd/bin/clangd", "../qvrun",
                "payload.json names the engine's runner ../qvrun, outside the payload"},
           Case{"clangd/bin/clangd", "/usr/bin/env",
                "payload.json names the engine's runner /usr/bin/env, outside the payload"},
           Case{"clangd/./bin/clangd", "bin/../bin/qvrun", ""},
       }) {
    base_test::TempDir dir;
    write(dir.path() / "p/clangd/bin/clangd", "engine");
    write(dir.path() / "p/bin/qvrun", "runner");
    write(dir.path() / "outside/clangd", "elsewhere");
    write(dir.path() / "p/payload.json",
          std::format(R"({{"payload-version":{},"clangd":{{"path":"{}","runner":"{}","version":"22.1.8"}}}})",
                      c.version, c.path, c.runner));
    engine::PayloadPaths paths = engine::resolve_payload(dir.str() + "/p", "");
    EXPECT_EQ(paths.problem, c.problem) << c.path << " " << c.runner;
    if (c.problem.empty()) {
      EXPECT_EQ(paths.clangd_image, dir.str() + "/p/clangd/bin/clangd");
      EXPECT_EQ(paths.engine_program, dir.str() + "/p/bin/qvrun");
    } else {
      EXPECT_TRUE(paths.runner.empty()) << paths.runner;
      EXPECT_FALSE(paths.clangd.starts_with(dir.str())) << paths.clangd;
      EXPECT_NE(paths.clangd_from, engine::ClangdFrom::payload);
    }
    // Whatever stands in for the refused engine stands on the payload's
    // check; only a clangd setting outside the payload does not.
    EXPECT_TRUE(engine::engine_from_payload(paths));
    engine::PayloadPaths own = engine::resolve_payload(dir.str() + "/p", dir.str() + "/outside/clangd");
    EXPECT_EQ(own.clangd_from, engine::ClangdFrom::setting);
    EXPECT_FALSE(engine::engine_from_payload(own)) << own.kit;
  }
}

TEST(PayloadResolution, context_names) {
  engine::PayloadPaths paths;
  EXPECT_EQ(engine::engine_context(paths), "external");
  paths.clangd_version = "1.0 (x)";
  EXPECT_EQ(engine::engine_context(paths), "external-1.0--x-");
  // The series a name gives, with or without its version; not through a
  // runner, whose image's name is not the program's.
  paths.clangd = "/opt/llvm-21/bin/clangd";
  EXPECT_EQ(engine::engine_context(paths), "external-21");
  paths.runner = "/opt/qvrun";
  EXPECT_EQ(engine::engine_context(paths), "external-1.0--x-");
  paths.identity = base::EngineIdentity{};
  paths.identity->engine_version = "23.1.0-marnel.13";
  paths.identity->platform = "quarvel";
  paths.identity->sha256 = "0123456789abcdef";
  EXPECT_EQ(engine::engine_context(paths), "clangd-23.1.0-marnel.13-quarvel-0123456789ab");
  EXPECT_EQ(engine::engine_database_directory("/nowhere"), "/nowhere/contexts/default/cdb");
}

class Integrity : public ::testing::Test {
 protected:
  void SetUp() override {
    write(dir.path() / "p/a.bin", "0123456789");
    write(dir.path() / "p/b.bin", "bbbb");
    paths.payload = dir.str() + "/p";
    cache = dir.str() + "/payload-integrity.json";
  }
  void list(std::string name, std::uint64_t size, std::string_view content) {
    base::Sha256 hasher;
    hasher.update(content);
    paths.files[std::move(name)] = {size, hasher.finish()};
  }
  base_test::TempDir dir;
  engine::PayloadPaths paths;
  std::string cache;
};

TEST_F(Integrity, problems_name_each_file_in_order) {
  paths.problem = "engine identity is not an object";
  list("a.bin", 12, "0123456789");
  list("b.bin", 4, "other");
  list("c.bin", 1, "c");
  using Problems = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(engine::verify_payload_integrity(paths, cache),
            (Problems{{"payload.json", "engine identity is not an object"},
                      {"a.bin", "is 10 bytes, expected 12"},
                      {"b.bin", "does not match the payload manifest"},
                      {"c.bin", "is missing"}}));
}

// A listed name that leads out of the payload is neither stamped nor read.
TEST_F(Integrity, a_listed_file_outside_the_payload_is_a_problem_unread) {
  write(dir.path() / "secret", "0123456789");
  list("../secret", 10, "0123456789");
  list(dir.str() + "/secret", 10, "0123456789");
  list("a.bin", 10, "0123456789");
  using Problems = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(engine::verify_payload_integrity(paths, cache),
            (Problems{{"../secret", "lies outside the payload"}, {dir.str() + "/secret", "lies outside the payload"}}));
  EXPECT_EQ(os::fs::read(os::fs::from_utf8(cache)).value_or("").find("secret"), std::string::npos);
}

// An engine is hashed block by block as it is read: every block counts,
// the last, short one too.
TEST_F(Integrity, a_file_of_many_blocks_is_hashed_whole) {
  std::string content;
  for (int i = 0; i < 3 * 65536 + 17; ++i) content += static_cast<char>(i * 7 % 251);
  write(dir.path() / "p/big.bin", content);
  list("big.bin", content.size(), content);
  EXPECT_TRUE(engine::verify_payload_integrity(paths, cache).empty());
  std::string changed = content;
  changed.back() ^= 1;
  list("big.bin", changed.size(), changed);
  using Problems = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(engine::verify_payload_integrity(paths, cache + ".other"),
            (Problems{{"big.bin", "does not match the payload manifest"}}));
}

TEST_F(Integrity, an_unchanged_payload_is_not_hashed_or_written_again) {
  list("a.bin", 10, "0123456789");
  write(cache, "{not json");
  EXPECT_TRUE(engine::verify_payload_integrity(paths, cache).empty());
  auto first = std::filesystem::last_write_time(cache);
  std::string written = [&] {
    std::ifstream in(cache);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_TRUE(written.starts_with("{\"" + dir.str() + "/p/a.bin\":{\"changed\":")) << written;
  EXPECT_TRUE(engine::verify_payload_integrity(paths, cache).empty());
  EXPECT_EQ(std::filesystem::last_write_time(cache), first);
  // No listed files: the cache is neither read nor written.
  engine::PayloadPaths bare;
  EXPECT_TRUE(engine::verify_payload_integrity(bare, dir.str() + "/never.json").empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.json"));
}

// The version of an engine and the digests share one record file: neither
// may take the other's record for its own.
TEST_F(Integrity, a_recorded_version_and_a_recorded_digest_share_the_file) {
  std::string const script = "#!/bin/sh\necho 'clangd version 22.1.8'\n";
  std::filesystem::path const engine = dir.path() / "p/clangd";
  write(engine, script);
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  list("clangd", script.size(), script);
  engine::PayloadRequest request;
  request.payload = paths.payload;
  request.clangd = engine.string();
  request.version_cache = cache;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(engine::resolve_payload(request).clangd_version, "22.1.8") << round;
    EXPECT_TRUE(engine::verify_payload_integrity(paths, cache).empty()) << round;
  }
}

TEST_F(Integrity, a_file_rewritten_with_its_old_size_and_time_is_hashed_again) {
  list("a.bin", 10, "0123456789");
  EXPECT_TRUE(engine::verify_payload_integrity(paths, cache).empty());
  auto path = dir.path() / "p/a.bin";
  auto time = std::filesystem::last_write_time(path);
  write(path, "9876543210");  // same size, in place
  std::filesystem::last_write_time(path, time);
  using Problems = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(engine::verify_payload_integrity(paths, cache),
            (Problems{{"a.bin", "does not match the payload manifest"}}));
}

TEST(Kits, target_names) {
  std::pair<std::string_view, std::string_view> const cases[] = {
      {"x86_64-pc-linux-gnu", "x86_64-linux-gnu"},
      {"aarch64-alpine-linux-musl", "aarch64-linux-musl"},
      {"arm64-apple-macosx14.0", "arm64-apple-darwin"},
      {"aarch64-apple-darwin23", "arm64-apple-darwin"},
      {"x64-windows-msvc", "x86_64-w64-mingw32"},
      {"x86_64-pc-windows-msvc", "x86_64-w64-mingw32"},
      {"amd64-pc-freebsd", "x86_64-pc-freebsd"},
      {"x86_64-quarvel", "x86_64-quarvel"},
      {"aarch64-linux-android34", "aarch64-linux-android"},
      {"", ""},
      {"-linux", "-linux"},
  };
  for (auto [triple, name] : cases) EXPECT_EQ(engine::kit_target_name(triple), name) << triple;
}

spec::Kit kit(std::string target, std::string directory) {
  spec::Kit k;
  k.target = std::move(target);
  k.directory = std::move(directory);
  return k;
}

TEST(Kits, choice_falls_back_to_the_host_then_the_runtime_kit) {
  std::vector<spec::Kit> runtime_only = {kit("x86_64-quarvel", "/rt")};
  auto choice = engine::choose_kit(runtime_only, false, "", "x86_64-pc-linux-gnu");
  EXPECT_EQ(choice.kit->directory, "/rt");
  EXPECT_EQ(choice.install, "x86_64-linux-gnu");
  std::vector<spec::Kit> host = {kit("x86_64-linux-gnu", "/host")};
  choice = engine::choose_kit(host, false, "arm64-apple-darwin", "x86_64-pc-linux-gnu");
  EXPECT_EQ(choice.kit->directory, "/host");
  EXPECT_EQ(choice.install, "arm64-apple-darwin");
  choice = engine::choose_kit({}, false, "x86_64-pc-freebsd", "x86_64-pc-linux-gnu");
  EXPECT_FALSE(choice.kit);
  EXPECT_EQ(choice.install, "x86_64-linux-gnu");
  choice = engine::choose_kit(host, true, "aarch64-linux-gnu", "x86_64-pc-linux-gnu");
  EXPECT_EQ(choice.kit->directory, "/host");  // given: chosen unchanged
  EXPECT_EQ(choice.install, "");
}

TEST(Kits, installed_versions_are_taken_in_byte_order) {
  base_test::TempDir dir;
  std::string store = dir.str() + "/store";
  write(dir.path() / "store/zelk-x-marnel-kit/18.1.8/kit.json", "{}");
  write(dir.path() / "store/zelk-x-marnel-kit/19.1.7/kit.json", "{}");
  write(dir.path() / "store/zelk-x-marnel-kit-x/9.0.0/inner/kit.json", "{}");
  write(dir.path() / "store/zelk-x-marnel-kit-x/19.1.7/kit.json", "{}");
  write(dir.path() / "store/other/1/kit.json", "{}");
  std::vector<std::string> any;
  engine::collect_installed(store, "", any);
  EXPECT_EQ(
      any, (std::vector<std::string>{store + "/zelk-x-marnel-kit/19.1.7", store + "/zelk-x-marnel-kit-x/9.0.0/inner"}));
  std::vector<std::string> exact;
  engine::collect_installed(store, "18.1.8", exact);
  EXPECT_EQ(exact, std::vector<std::string>{store + "/zelk-x-marnel-kit/18.1.8"});
}

}  // namespace
