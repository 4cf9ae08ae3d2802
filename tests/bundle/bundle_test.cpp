// The diagnostic bundle: a readable archive, redacted, and never written
// over a file the editor pointed at.
#include "bundle/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bundle/redact.h"
#include "bundle/zip.h"
#include "zuvolibs/os/env.h"

#include "tests/zuvolibs/os/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class TempDir : public test::TempDir {
 public:
  const fs::path& path() const { return root(); }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

TEST(Zip, stored_entries_with_a_directory_that_names_them) {
  EXPECT_EQ(bundle::crc32("123456789"), 0xCBF43926U);
  bundle::ZipWriter zip;
  zip.add("a.txt", "hello");
  zip.add("dir/b.json", "{}");
  const std::string archive = zip.finish();
  ASSERT_GE(archive.size(), 22u);
  EXPECT_EQ(u32(archive, 0), 0x04034B50U);
  const std::size_t end = archive.size() - 22;
  EXPECT_EQ(u32(archive, end), 0x06054B50U);
  EXPECT_EQ(static_cast<std::uint8_t>(archive[end + 10]), 2);  // entries
  const std::uint32_t directory = u32(archive, end + 16);
  EXPECT_EQ(u32(archive, directory), 0x02014B50U);
  EXPECT_NE(archive.find("dir/b.json", directory), std::string::npos);
}

TEST(Bundle, writes_only_new_files_where_the_editor_chose) {
  TempDir dir;
  bundle::BundleInput input;
  input.report = {{"roots", {{{"root", "/w/p"}}}}};
  input.client_log = "client says hi";
  bundle::BundleOptions options;
  options.output = (dir.path() / "out.zip").string();
  options.new_file_only = true;
  auto first = bundle::write_bundle(input, options);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->path, options.output);
  const std::string archive = read(options.output);
  EXPECT_EQ(first->size, archive.size());
  EXPECT_NE(archive.find("client.log"), std::string::npos);

  std::ofstream(dir.path() / "taken.zip") << "keep me";
  options.output = (dir.path() / "taken.zip").string();
  auto second = bundle::write_bundle(input, options);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("exists already"), std::string::npos);
  EXPECT_EQ(read(dir.path() / "taken.zip"), "keep me");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);  // no temporary file left behind

  options.output = (dir.path() / "small.zip").string();
  options.size_cap_bytes = 10;
  auto capped = bundle::write_bundle(input, options);
  ASSERT_FALSE(capped.has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "small.zip"));
}

TEST(Bundle, automatic_bundles_keep_the_five_newest) {
  TempDir dir;
  for (int i = 0; i < 7; ++i) {
    bundle::BundleOptions options;
    options.output = (dir.path() / std::format("auto-r-{}.zip", i)).string();
    auto payload = bundle::write_auto_bundle({}, options, "r", dir.path().string());
    EXPECT_EQ(payload["auto"], true);
    EXPECT_EQ(payload["code"], "r");
    EXPECT_EQ(payload["path"], options.output);
    fs::last_write_time(options.output, fs::file_time_type::clock::now() - std::chrono::seconds(10 - i));
  }
  std::ofstream(dir.path() / "marnel-bundle-x.zip") << "not automatic";
  auto payload = bundle::write_auto_bundle({}, {.output = (dir.path() / "auto-r-7.zip").string()}, "r",
                                           dir.path().string());
  std::size_t automatic = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) automatic += e.path().filename().string().starts_with("auto-");
  EXPECT_EQ(automatic, 5u);
  EXPECT_TRUE(fs::exists(dir.path() / "marnel-bundle-x.zip"));
  EXPECT_FALSE(fs::exists(dir.path() / "auto-r-0.zip"));
}

TEST(Bundle, automatic_bundles_of_one_name_never_replace_each_other) {
  TempDir dir;
  const std::string output = (dir.path() / "auto-engine-crash-loop-20250304T050607Z-0a1b2c3d.zip").string();
  auto first = bundle::write_auto_bundle({}, {.output = output}, "engine-crash-loop", dir.path().string());
  auto second = bundle::write_auto_bundle({}, {.output = output}, "engine-crash-loop", dir.path().string());
  EXPECT_EQ(first["path"], output);
  EXPECT_EQ(second["path"], (dir.path() / "auto-engine-crash-loop-20250304T050607Z-0a1b2c3d-2.zip").string());
  // Written under a temporary name and linked into place: nothing else is left.
  std::size_t files = 0;
  for (auto it = fs::directory_iterator(dir.path()); it != fs::directory_iterator(); ++it) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(Bundle, carries_the_incident_records_redacted) {
  TempDir dir;
  const fs::path record = dir.path() / "ws" / "incidents" / "20250304T050607.089Z-engine-crash";
  fs::create_directories(record);
  std::ofstream(record / "incident.json") << "{\"kind\": \"engine-crash\"}";
  std::ofstream(record / "clangd.log") << "clang++ -DAPI_KEY=abc123 a.cpp\n";
  bundle::BundleInput input;
  input.incident_directories = {(dir.path() / "ws" / "incidents").string()};
  auto written = bundle::write_bundle(input, {.output = (dir.path() / "b.zip").string()});
  ASSERT_TRUE(written.has_value());
  const std::string zip = read(dir.path() / "b.zip");
  EXPECT_NE(zip.find("incidents/root-0/20250304T050607.089Z-engine-crash/incident.json"), std::string::npos);
  EXPECT_NE(zip.find("incidents/root-0/20250304T050607.089Z-engine-crash/clangd.log"), std::string::npos);
  EXPECT_EQ(zip.find("abc123"), std::string::npos);
  EXPECT_NE(zip.find("-DAPI_KEY=<secret>"), std::string::npos);
}

TEST(Redaction, replaces_what_identifies_the_user) {
  bundle::LocalIdentity identity{{"/home/alice"}, {"alice"}, {"alicebox"}};
  bundle::Redactor redactor(identity, {"/w/project"});
  const lsp::json report = {
      {"roots", {{{"root", "/w/project"}}}},
      {"log", "alice on alicebox opened /home/alice/x.cpp in /w/project/src; mail alice@example.org"},
      {"env", {{"GITHUB_TOKEN", "ghp_123"}, {"auth", {{"password", "hunter2"}}}}},
      {"count", 3},
  };
  const lsp::json out = redactor.value(report);
  EXPECT_EQ(out["log"], "<user> on <host> opened <home>/x.cpp in <workspace>/src; mail <email>");
  EXPECT_EQ(out["env"]["GITHUB_TOKEN"], "<secret>");
  EXPECT_EQ(out["env"]["auth"]["password"], "<secret>");
  EXPECT_EQ(out["count"], 3);
  EXPECT_EQ(out["roots"][0]["root"], "<workspace>");
  EXPECT_EQ(redactor.hits()["secret"], 2);
}

}  // namespace
