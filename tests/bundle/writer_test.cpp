// The bundle writer: members and their order, caps and the budget, the
// manifest, refusal, retention and where the file goes.
#include "bundle/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <format>
#include <fstream>
#include <sstream>

#include "tests/bundle/archive.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/env.h"

namespace {

namespace fs = std::filesystem;
using lsp::json;

std::string read(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(fs::path const& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The line a server's log holds for each workspace it served.
std::string served(std::string_view root = "/w/p1") { return std::format("marnel 0.25.0 (linux-x64) root {}\n", root); }

class BundleWriter : public ::testing::Test {
 protected:
  BundleWriter() : env{{"MARNEL_CACHE_DIR", cache().string()}} { fs::create_directories(cache()); }

  fs::path cache() const { return dir.root() / "cache"; }
  fs::path root_cache(int n = 1) const { return cache() / "workspaces" / std::format("w{}", n); }

  json report(int roots = 1) const {
    json list = json::array();
    for (int i = 1; i <= roots; ++i)
      list.push_back({{"root", std::format("/w/p{}", i)},
                      {"cacheDirectory", root_cache(i).string()},
                      {"databaseDirectory", (root_cache(i) / "contexts" / "default" / "cdb").string()},
                      {"plan", {{"entries", i}}}});
    return {{"roots", list}, {"server", {{"logFile", ""}}}};
  }

  std::expected<bundle::BundleResult, bundle::BundleFailure> run(bundle::BundleOptions options,
                                                                 bundle::BundleInput input = {}) {
    if (input.report == json::object()) input.report = report();
    if (options.output.empty() && !generated) options.output = (dir.root() / "out.zip").string();
    return bundle::write_bundle(input, options);
  }

  std::vector<test::Member> members(std::string const& path) const { return test::members(read(path)); }

  static json const* file_entry(json const& manifest, std::string_view path) {
    for (json const& file : manifest["files"])
      if (file["path"] == path) return &file;
    return nullptr;
  }

  test::TempDir dir;
  os::env::detail::ScopedVariables env;
  bool generated = false;
};

TEST_F(BundleWriter, members_come_in_kind_order_after_the_manifest) {
  write(root_cache() / "incidents" / "20250101T000000Z-crash" / "incident.json", R"({"kind": "crash"})");
  write(root_cache() / "contexts" / "default" / "cdb" / "compile_commands.json", "[]");
  write(cache() / "logs" / "server-20250101-000000-ab12.log", served() + "server line\n");
  write(cache() / "dumps" / "a" / "x.dmp", "dump bytes");
  write(cache() / "dumps" / "b" / "x.dmp", "other dump");
  bundle::BundleInput input;
  input.client_log = "client line\n";
  auto written = run({.include_dumps = true}, input);
  ASSERT_TRUE(written) << written.error().message;
  std::vector<std::string> names;
  for (auto const& m : members(written->path)) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "report.json", "environment.json",
                                             "incidents/root-1/20250101T000000Z-crash/incident.json",
                                             "engine/root-1/plan.json", "engine/root-1/compile_commands.json",
                                             "logs/client.log", "logs/server-20250101-000000-ab12.log",
                                             "dumps/server/x.dmp", "dumps/server/x.dmp"}));
  json const manifest = json::parse(members(written->path)[0].data);
  EXPECT_EQ(manifest["format"], 1);
  EXPECT_EQ(manifest["redaction"]["residueCheck"], "passed");
  EXPECT_EQ((*file_entry(manifest, "dumps/server/x.dmp"))["note"], "not redacted: a dump holds memory");
  EXPECT_EQ((*file_entry(manifest, "dumps/server/x.dmp"))["redacted"], false);
  EXPECT_EQ(manifest["files"].size(), names.size() - 1);
  EXPECT_EQ(written->manifest, manifest);
}

TEST_F(BundleWriter, without_redaction_nothing_is_marked_or_counted) {
  auto written = run({.redact = false});
  ASSERT_TRUE(written);
  EXPECT_EQ(written->redactions, json::object());
  EXPECT_EQ(written->manifest["redaction"], (json{{"rules", json::object()}, {"residueCheck", "off: --no-redact"}}));
  for (json const& file : written->manifest["files"]) EXPECT_EQ(file["redacted"], false);
}

TEST_F(BundleWriter, logs_are_cut_to_their_head_and_tail) {
  bundle::BundleInput input;
  input.client_log =
      std::string(262144, 'h') + std::string(3000000 - 262144 - 1835008, 'm') + std::string(1835008, 't');
  auto written = run({}, input);
  ASSERT_TRUE(written);
  auto const all = members(written->path);
  auto log = std::ranges::find(all, std::string("logs/client.log"), &test::Member::name);
  ASSERT_NE(log, all.end());
  std::string const marker = "\n[... marnel left out 902848 bytes here to keep the bundle small ...]\n";
  EXPECT_EQ(log->data, std::string(262144, 'h') + marker + std::string(1835008, 't'));
  EXPECT_EQ((*file_entry(written->manifest, "logs/client.log"))["truncated"], true);

  // A server log file is cut the same way, reading only what is kept.
  write(cache() / "logs" / "server-20250101-000000-ab12.log", input.client_log);
  input.client_log = std::string(2097152, 'x');
  input.report = report();
  input.report["server"]["logFile"] = (cache() / "logs" / "server-20250101-000000-ab12.log").string();
  written = run({}, input);
  ASSERT_TRUE(written);
  EXPECT_FALSE(file_entry(written->manifest, "logs/client.log")->contains("truncated"));
  auto server = members(written->path);
  auto file = std::ranges::find(server, std::string("logs/server-20250101-000000-ab12.log"), &test::Member::name);
  ASSERT_NE(file, server.end());
  EXPECT_EQ(file->data, std::string(262144, 'h') + marker + std::string(1835008, 't'));
}

TEST_F(BundleWriter, the_budget_keeps_the_report_and_environment_and_drops_what_passes_it) {
  bundle::BundleInput input;
  input.client_log = "client line\n";
  auto written = run({.size_cap_bytes = 0}, input);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->manifest["files"].size(), 2u);
  EXPECT_EQ(written->manifest["omitted"],
            (json::array({{{"path", "engine/root-1/plan.json"}, {"bytes", 18}, {"why", "the bundle's size cap"}},
                          {{"path", "logs/client.log"}, {"bytes", 12}, {"why", "the bundle's size cap"}}})));
  EXPECT_EQ(members(written->path).size(), 3u);

  // A member that passes the budget is left out; a smaller one after it stays.
  std::string noise;
  for (std::int64_t i = 0; i < 300000; ++i) noise += std::to_string(i * 7919 % 10007);
  write(root_cache() / "contexts" / "default" / "cdb" / "compile_commands.json", noise);
  written = run({.size_cap_bytes = 262166 + 4096}, input);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->manifest["omitted"].size(), 1u);
  EXPECT_EQ(written->manifest["omitted"][0]["path"], "engine/root-1/compile_commands.json");
  EXPECT_NE(file_entry(written->manifest, "logs/client.log"), nullptr);
}

TEST_F(BundleWriter, a_large_compile_database_is_cut_by_entries_or_as_text) {
  fs::path const database = root_cache() / "contexts" / "default" / "cdb" / "compile_commands.json";
  json entries = json::array();
  std::string const padding(1000, 'p');
  for (int i = 0; i < 9500; ++i)
    entries.push_back({{"directory", "/w"}, {"file", std::format("/w/{}.cpp", i)}, {"command", padding}});
  write(database, entries.dump());
  auto written = run({});
  ASSERT_TRUE(written);
  json const* entry = file_entry(written->manifest, "engine/root-1/compile_commands.json");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ((*entry)["truncated"], true);
  std::string const note = (*entry)["note"];
  EXPECT_TRUE(note.ends_with(" of 9500 entries")) << note;
  EXPECT_LE((*entry)["bytes"].get<std::uint64_t>(), 8388608u * 2);

  write(database, std::string(9 * 1048576, '{'));
  written = run({});
  ASSERT_TRUE(written);
  entry = file_entry(written->manifest, "engine/root-1/compile_commands.json");
  EXPECT_EQ((*entry)["bytes"],
            8388608 + std::string("\n[... marnel left out 1048576 bytes here to keep the bundle small ...]\n").size());
  EXPECT_FALSE(entry->contains("note"));

  // Far past what is parsed: cut as text, read only where kept.
  fs::resize_file(database, 200 * 1048576ULL);
  written = run({});
  ASSERT_TRUE(written);
  entry = file_entry(written->manifest, "engine/root-1/compile_commands.json");
  EXPECT_EQ((*entry)["truncated"], true);
  EXPECT_FALSE(entry->contains("note"));
}

TEST_F(BundleWriter, incidents_skip_binary_files_and_can_leave_excerpts_out) {
  fs::path const record = root_cache() / "incidents" / "20250101T000000Z-crash";
  std::string early(200, 'a');
  early[100] = '\0';
  std::string late(9000, 'a');
  late[8192] = '\0';
  write(record / "early.bin", early);
  write(record / "late.bin", late);
  write(record / "incident.json", R"({"excerpt": "int secret_code;", "files": [{"excerpts": ["x"], "path": "a"}]})");
  write(record / "broken.json", "{not json");

  auto kept = run({});
  ASSERT_TRUE(kept);
  EXPECT_EQ(file_entry(kept->manifest, "incidents/root-1/20250101T000000Z-crash/early.bin"), nullptr);
  EXPECT_NE(file_entry(kept->manifest, "incidents/root-1/20250101T000000Z-crash/late.bin"), nullptr);
  auto with = members(kept->path);
  auto incident = std::ranges::find(with, std::string("incidents/root-1/20250101T000000Z-crash/incident.json"),
                                    &test::Member::name);
  ASSERT_NE(incident, with.end());
  EXPECT_NE(incident->data.find("secret_code"), std::string::npos);

  auto stripped = run({.source_excerpts = false});
  ASSERT_TRUE(stripped);
  auto without = members(stripped->path);
  incident = std::ranges::find(without, std::string("incidents/root-1/20250101T000000Z-crash/incident.json"),
                               &test::Member::name);
  ASSERT_NE(incident, without.end());
  EXPECT_EQ(json::parse(incident->data), (json{{"files", {{{"path", "a"}}}}}));
  EXPECT_EQ((*file_entry(stripped->manifest, "incidents/root-1/20250101T000000Z-crash/incident.json"))["note"],
            "source excerpts left out");
  json const* broken = file_entry(stripped->manifest, "incidents/root-1/20250101T000000Z-crash/broken.json");
  ASSERT_NE(broken, nullptr);
  EXPECT_FALSE(broken->contains("note"));
}

TEST_F(BundleWriter, server_logs_newest_groups_and_the_current_file_first) {
  using namespace std::chrono;
  auto name = [](system_clock::time_point t, std::string_view hex) {
    return std::format("server-{:%Y%m%d-%H%M%S}-{}.log", floor<seconds>(t), hex);
  };
  auto const now = system_clock::now();
  for (int i = 0; i < 6; ++i)
    write(cache() / "logs" / name(now - minutes(10 * (i + 1)), "aa00"), served() + "recent\n");
  for (int i = 0; i < 2; ++i) write(cache() / "logs" / name(now - hours(72 + i), "bb00"), served() + "old\n");
  write(cache() / "logs" / (name(now - minutes(10), "aa00") + ".1"), "rotated\n");
  write(cache() / "logs" / "mcp-20250101-000000-ab12.log", "not a server log\n");
  fs::path const outside = dir.root() / "elsewhere" / "current.log";
  write(outside, "current\n");

  json with_current = report();
  with_current["server"]["logFile"] = outside.string();
  auto written = run({}, {.report = with_current});
  ASSERT_TRUE(written);
  std::vector<std::string> logs;
  for (json const& file : written->manifest["files"])
    if (file["kind"] == "log") logs.push_back(file["path"]);
  ASSERT_EQ(logs.size(), 8u);
  EXPECT_EQ(logs[0], "logs/current.log");
  EXPECT_EQ(logs[1], "logs/" + name(now - minutes(10), "aa00"));
  EXPECT_EQ(logs[2], "logs/" + name(now - minutes(10), "aa00") + ".1");

  // Five groups where the fourth is two days old: the three newest.
  fs::remove_all(cache() / "logs");
  for (int i = 0; i < 3; ++i) write(cache() / "logs" / name(now - minutes(i + 1), "cc00"), served() + "x\n");
  for (int i = 0; i < 2; ++i) write(cache() / "logs" / name(now - hours(48 + i), "dd00"), served() + "x\n");
  written = run({});
  ASSERT_TRUE(written);
  logs.clear();
  for (json const& file : written->manifest["files"])
    if (file["kind"] == "log") logs.push_back(file["path"]);
  EXPECT_EQ(logs.size(), 3u);
}

// The logs folder is every server's: a bundle carries the logs of the
// servers that served one of its roots, never one of another workspace,
// whose name alone is a prefix of a root's, or that served none.
TEST_F(BundleWriter, server_logs_only_of_the_bundles_roots) {
  using namespace std::chrono;
  auto const now = floor<seconds>(system_clock::now());
  auto name = [&](int minutes_ago) {
    return std::format("server-{:%Y%m%d-%H%M%S}-ab12.log", now - minutes(minutes_ago));
  };
  struct Case {
    std::string text;
    bool carried;
  };
  std::vector<Case> const cases = {
      {served("/w/other") + "secret of another project\n", false},
      {served("/w/p2"), true},
      {"marnel 0.25.0 (linux-x64) root /w/p1-copy\n", false},
      {"a server that served no workspace\n", false},
      {"info\n" + served("/w/p1") + "later\n", true},
      {"marnel 0.25.0 (linux-x64) root /w/p1", true},  // the line is the last one
  };
  for (std::size_t i = 0; i < cases.size(); ++i) write(cache() / "logs" / name(static_cast<int>(i + 1)), cases[i].text);
  auto written = run({}, {.report = report(2)});
  ASSERT_TRUE(written) << written.error().message;
  std::vector<std::string> logs;
  for (json const& file : written->manifest["files"])
    if (file["kind"] == "log") logs.push_back(file["path"]);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].carried) expected.push_back("logs/" + name(static_cast<int>(i + 1)));
  EXPECT_EQ(logs, expected);
  for (auto const& m : members(written->path)) EXPECT_EQ(m.data.find("another project"), std::string::npos) << m.name;
}

TEST_F(BundleWriter, redacts_every_text_member) {
  std::string const token = "ghp_" + std::string(30, 'q');
  write(root_cache() / "incidents" / "20250101T000000Z-crash" / "clangd.log",
        "clang++ -DAPI_KEY=abc123 -DBUILD_ID=" + token + " a.cpp\n");
  bundle::BundleInput input;
  input.client_log =
      "Authorization: Bearer abcdefghijkl\n-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
  auto written = run({}, input);
  ASSERT_TRUE(written);
  std::string const all = read(written->path);
  for (auto const& m : members(written->path)) {
    EXPECT_EQ(m.data.find("abc123"), std::string::npos) << m.name;
    EXPECT_EQ(m.data.find(token), std::string::npos) << m.name;
    EXPECT_EQ(m.data.find("abcdefghijkl"), std::string::npos) << m.name;
    EXPECT_EQ(m.data.find("MIIE"), std::string::npos) << m.name;
  }
  EXPECT_GE(written->redactions["secret"].get<std::uint64_t>(), 4u);
}

// Every shape in which an argument list carries a secret, with the secret
// that must not show; an empty value among them once made the compile
// database a text that no longer parsed.
struct ArgumentShape {
  std::vector<std::string> arguments;
  std::string secret;  // empty: nothing to hide, the list must only stay JSON
};

std::vector<ArgumentShape> const& argument_shapes() {
  static std::vector<ArgumentShape> const shapes = {
      {{"-DAPI_KEY="}, ""},
      {{"--token="}, ""},
      {{"password=", "xQ71pass"}, "xQ71pass"},
      {{"Authorization:", "Bearer"}, ""},
      {{"-Wl,--password,wlPw5512"}, "wlPw5512"},
      {{"-Xlinker", "--password", "-Xlinker", "xlPw5513"}, "xlPw5513"},
      {{"--password=", "eqPw5514"}, "eqPw5514"},
      {{"--password", "spPw5515"}, "spPw5515"},
      {{"-DAPI_KEY=apiK5516"}, "apiK5516"},
      {{"--token=tok5517x"}, "tok5517x"},
      {{"password", "netrcPw5518"}, "netrcPw5518"},
      {{"aws_secret_access_key", "=", "awsSk5519"}, "awsSk5519"},
      {{"aws_session_token", "=awsTk5520"}, "awsTk5520"},
      {{"Authorization:", "Bearer", "brr5521cred"}, "brr5521cred"},
      {{"Authorization: Bearer hdr5522cred"}, "hdr5522cred"},
      {{"-Dclient_secret=cs5523"}, "cs5523"},
      {{"https://deploy:url5524pw@example.org/x"}, "url5524pw"},
      {{R"({"password": "js5525pw"})"}, "js5525pw"},
      {{R"(TOKEN="q 5526 q")"}, "q 5526 q"},
      {{"password: 'hd5527pw'"}, "hd5527pw"},
      {{"-Wl,--password=wleq5528"}, "wleq5528"},
      {{"--api-key", "ak5529key"}, "ak5529key"},
  };
  return shapes;
}

TEST_F(BundleWriter, every_json_member_stays_json_and_hides_every_argument_shape) {
  json database = json::array();
  json plan_entries = json::array();
  for (ArgumentShape const& shape : argument_shapes()) {
    json arguments = json::array({"clang++"});
    for (std::string const& argument : shape.arguments) arguments.push_back(argument);
    arguments.push_back("-c");
    arguments.push_back("/w/p1/a.cpp");
    database.push_back({{"directory", "/w/p1"}, {"file", "/w/p1/a.cpp"}, {"arguments", arguments}});
    plan_entries.push_back({{"arguments", arguments}});
  }
  write(root_cache() / "contexts" / "default" / "cdb" / "compile_commands.json", database.dump(1));
  write(root_cache() / "incidents" / "20250101T000000Z-crash" / "incident.json", json{{"plan", plan_entries}}.dump(2));
  bundle::BundleInput input;
  input.report = report();
  input.report["roots"][0]["plan"] = {{"entries", plan_entries}};
  for (bool excerpts : {false, true}) {
    auto written = run({.redact = true, .source_excerpts = excerpts}, input);
    ASSERT_TRUE(written) << written.error().message;
    for (test::Member const& m : members(written->path)) {
      if (!m.name.ends_with(".json")) continue;
      json const parsed = json::parse(m.data, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << m.name << " is no longer JSON:\n" << m.data;
      for (ArgumentShape const& shape : argument_shapes()) {
        if (!shape.secret.empty()) EXPECT_EQ(m.data.find(shape.secret), std::string::npos) << m.name;
      }
    }
    std::string const kept = members(written->path)[0].data;
    EXPECT_NE(kept.find("compile_commands.json"), std::string::npos);
    fs::remove(written->path);
  }
}

TEST_F(BundleWriter, residue_refuses_the_whole_bundle) {
  bundle::BundleFailure const failure =
      bundle::detail::residue_failure(json::array({{{"file", "logs/client.log"}, {"rule", "user-name"}, {"offset", 12}},
                                                   {{"file", "logs/client.log"}, {"rule", "email"}, {"offset", 40}},
                                                   {{"file", "report.json"}, {"rule", "secret"}, {"offset", 7}}}));
  EXPECT_EQ(failure.message,
            "the diagnostic bundle was not written: logs/client.log still has what rule user-name replaces (at byte "
            "12), and 2 more. Nothing was written; try again with project paths hidden, or report this");
  EXPECT_EQ(failure.residue.size(), 3u);
}

TEST_F(BundleWriter, generated_names_keep_the_five_newest_and_explicit_ones_make_their_folder) {
  fs::path const bundles = cache() / "bundles";
  for (int i = 0; i < 7; ++i) write(bundles / std::format("marnel-bundle-2025010{}T000000.000Z.zip", i + 1), "old");
  write(bundles / "auto-engine-crash-loop-20250101T000000Z.zip", "auto");
  write(bundles / "notes.txt", "mine");
  generated = true;
  auto written = run({});
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(fs::path(written->path).filename().string().starts_with("marnel-bundle-2"));
  std::vector<std::string> left;
  for (auto const& e : fs::directory_iterator(bundles)) left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left.size(), 7u);
  EXPECT_TRUE(std::ranges::find(left, "auto-engine-crash-loop-20250101T000000Z.zip") != left.end());
  EXPECT_TRUE(std::ranges::find(left, "notes.txt") != left.end());
  EXPECT_TRUE(std::ranges::find(left, "marnel-bundle-20250101T000000.000Z.zip") == left.end());
  EXPECT_TRUE(std::ranges::find(left, "marnel-bundle-20250103T000000.000Z.zip") == left.end());
  EXPECT_TRUE(std::ranges::find(left, "marnel-bundle-20250104T000000.000Z.zip") != left.end());

  generated = false;
  fs::path const nested = dir.root() / "new" / "folder" / "b.zip";
  written = run({.output = nested.string()});
  ASSERT_TRUE(written);
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_EQ(written->bytes, fs::file_size(nested));
}

TEST_F(BundleWriter, a_new_file_only_output_never_replaces_a_file) {
  fs::path const taken = dir.root() / "taken.zip";
  write(taken, "keep me");
  auto refused = run({.output = taken.string(), .new_file_only = true});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().exists);
  EXPECT_NE(refused.error().message.find("exists already"), std::string::npos);
  EXPECT_EQ(read(taken), "keep me");
  std::size_t files = 0;
  for ([[maybe_unused]] auto const& e : fs::directory_iterator(dir.root())) ++files;
  EXPECT_EQ(files, 2u);  // the cache folder and the taken file: no temporary left
}

TEST(BundleRecords, utc_text_has_milliseconds) {
  using namespace std::chrono;
  auto const at = sys_days{year{2026} / March / 7} + 9h + 5min + 3s + 42ms;
  EXPECT_EQ(bundle::detail::utc_text("{:%Y%m%dT%H%M%S}Z", at), "20260307T090503.042Z");
  EXPECT_EQ(bundle::detail::utc_text("{:%FT%TZ}", at), "2026-03-07T09:05:03.042Z");
  EXPECT_FALSE(bundle::detail::read_text("/nowhere/at/all", 10));
}

}  // namespace
