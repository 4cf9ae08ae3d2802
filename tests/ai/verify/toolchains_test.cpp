// The comparison across toolchains: syncing a copy (content, untouched equal
// files, removals, the skipped names, links out of the workspace, link
// cycles, the cache folder inside the workspace), the toolchain names that
// are refused, and whole comparisons through the stand-in zuvo with canned
// output and with the real clang++-22 and g++-12.
#include "ai/verify/toolchains.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/ai/verify/support.h"

namespace verify_test {
namespace {

namespace fs = std::filesystem;

void put(std::string const& path, std::string const& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}
std::string get(std::string const& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::int64_t modified(std::string const& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

TEST(SyncTree, brings_a_copy_up_to_date_by_content) {
  test::TempDir dir;
  std::string source = dir.path("src");
  std::string copy = dir.path("copy");
  put(source + "/a.cpp", "int a;\n");
  put(source + "/empty.cpp", "");
  put(source + "/sub/b.cpp", "int b;\n");
  put(source + "/sub/target/out.o", "workspace build output");
  put(source + "/.git/HEAD", "ref");
  put(source + "/gone.cpp", "x");
  ai::verify::sync_tree(source, copy);
  EXPECT_EQ(get(copy + "/a.cpp"), "int a;\n");
  EXPECT_TRUE(fs::exists(copy + "/empty.cpp"));
  EXPECT_EQ(get(copy + "/sub/b.cpp"), "int b;\n");
  EXPECT_FALSE(fs::exists(copy + "/sub/target"));
  EXPECT_FALSE(fs::exists(copy + "/.git"));

  // The build's own output in the copy survives; what left the workspace goes;
  // an equal file is not written again.
  put(copy + "/target/obj.o", "built");
  put(copy + "/sub/.cache/x", "kept");
  fs::remove(source + "/gone.cpp");
  fs::remove_all(source + "/sub");
  put(source + "/sub", "now a file");
  auto stamp = modified(copy + "/a.cpp");
  fs::last_write_time(copy + "/a.cpp", fs::last_write_time(copy + "/a.cpp") - std::chrono::hours(1));
  stamp = modified(copy + "/a.cpp");
  put(source + "/c.cpp", "int c;\n");
  ai::verify::sync_tree(source, copy);
  EXPECT_FALSE(fs::exists(copy + "/gone.cpp"));
  EXPECT_EQ(get(copy + "/target/obj.o"), "built");
  EXPECT_EQ(get(copy + "/sub"), "now a file");
  EXPECT_EQ(modified(copy + "/a.cpp"), stamp);
  EXPECT_EQ(get(copy + "/c.cpp"), "int c;\n");
}

TEST(SyncTree, follows_no_link_out_of_the_workspace_nor_round_a_cycle) {
  test::TempDir dir;
  std::string source = dir.path("src");
  std::string copy = dir.path("copy");
  put(source + "/a.cpp", "int a;\n");
  put(dir.path("secret") + "/key", "private");
  fs::create_directory_symlink(dir.path("secret"), source + "/outside");
  fs::create_symlink(dir.path("secret") + "/key", source + "/key.cpp");
  fs::create_directory_symlink(source, source + "/loop");
  fs::create_symlink(source + "/a.cpp", source + "/alias.cpp");
  put(copy + "/outside/key", "stale");  // from an earlier copy: removed
  ai::verify::sync_tree(source, copy);
  EXPECT_FALSE(fs::exists(copy + "/outside"));
  EXPECT_FALSE(fs::exists(copy + "/key.cpp"));
  EXPECT_FALSE(fs::exists(copy + "/loop"));
  EXPECT_EQ(get(copy + "/alias.cpp"), "int a;\n");
  EXPECT_FALSE(fs::is_symlink(copy + "/alias.cpp"));
}

TEST(SyncTree, never_copies_the_cache_folder_inside_the_workspace) {
  test::TempDir dir;
  std::string source = dir.path("src");
  put(source + "/a.cpp", "int a;\n");
  std::string cache = source + "/build-cache/workspaces/k";
  std::string copy = cache + "/toolchains/gcc_12";
  put(cache + "/answers.json", "{}");
  ai::verify::sync_tree(source, copy, cache);
  EXPECT_EQ(get(copy + "/a.cpp"), "int a;\n");
  EXPECT_FALSE(fs::exists(copy + "/build-cache"));
  EXPECT_EQ(get(cache + "/answers.json"), "{}");
}

TEST(ToolchainNames, maps_names_to_folders_and_refuses_the_dangerous_ones) {
  EXPECT_EQ(ai::verify::toolchain_folder("gcc@12"), "gcc_12");
  EXPECT_EQ(ai::verify::toolchain_folder("clang-22.1/x\\y"), "clang-22.1_x_y");
  for (std::string name :
       std::vector<std::string>{"", ".", "..", "-x", "--offline", std::string(129, 'a'), std::string("a\nb")})
    EXPECT_FALSE(ai::verify::refused_toolchain(name).empty()) << name;
  for (std::string name : {"gcc@12", "clang@22", "..x", "a..b", "msvc@19.40"})
    EXPECT_TRUE(ai::verify::refused_toolchain(name).empty()) << name;
}

class CompareTest : public VerifyTest {
 protected:
  void zuvo_project(std::string const& main) {
    zuvo = std::string(MARNEL_VERIFY_TOOLS) + "/zuvo";
    write("zuvo.toml", "[package]\nname = \"demo\"\n", false);
    write("src/main.cpp", main, false);
  }
  std::string copies() { return kernel->workspace().cache_directory() + "/toolchains"; }
};

TEST_F(CompareTest, refuses_before_building_anything) {
  write("a.cpp", "int a;\n");
  {
    auto& view = start(true, false);
    std::vector<std::string> one{"gcc@12"};
    auto untrusted = ai::verify::compare_toolchains(view, one, soon());
    EXPECT_EQ(untrusted.error().code, "untrusted");
    EXPECT_EQ(untrusted.error().message, "the workspace is not trusted, so no toolchain is run");
  }
  stop_kernel();
  auto& view = start();
  // ".." would make the copy the workspace's cache folder itself, and
  // syncing would clear it.
  put(kernel->workspace().cache_directory() + "/answers.json", "{\"kept\":true}");
  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"gcc@12"}, "name at least two toolchains to compare"},
      {{"gcc@12", "gcc@12"}, "name at least two toolchains to compare"},
      {{"gcc@12", ".."}, "\"..\" is not a toolchain name"},
      {{".", "gcc@12"}, "\".\" is not a toolchain name"},
      {{"gcc@12", "--output=x"}, "\"--output=x\" is not a toolchain name: it would be read as an option"},
      {{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}, "name at most 8 toolchains"},
      {{"gcc@12", "clang@22"}, "cross-toolchain verification builds zuvo projects, and this workspace is not one"},
  };
  for (auto const& item : cases) {
    auto result = ai::verify::compare_toolchains(view, item.names, soon());
    ASSERT_FALSE(result) << item.message;
    EXPECT_EQ(result.error().message, item.message);
  }
  EXPECT_EQ(get(kernel->workspace().cache_directory() + "/answers.json"), "{\"kept\":true}");
  EXPECT_FALSE(fs::exists(copies()));
}

TEST_F(CompareTest, reports_the_errors_only_some_toolchains_give) {
  zuvo_project("int main() { return 0; }\n");
  write("src/other.cpp", "int other() { return 1; }\n", false);
  write("canned-bad.txt",
        "Compiling demo\n"
        "src/main.cpp:1:14: error: first\n"
        "src/other.cpp:1:1: warning: careful\n"
        "src/other.cpp:1:20: error: second\n"
        "target/deps/x.cpp:1:1: error: not ours\n",
        false);
  write("canned-bad.code", "1\n", false);
  write("canned-link.txt", "ld: undefined reference to `main'\n", false);
  write("canned-link.code", "1\n", false);
  auto& view = start();
  std::vector<std::string> names{"canned@bad", "canned@good", "canned@link", "canned@good"};
  auto result = ai::verify::compare_toolchains(view, names, soon(60s));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->builds.size(), 3u);  // the repeated name is built once
  auto const& bad = result->builds[0];
  EXPECT_TRUE(bad.ran);
  EXPECT_FALSE(bad.built);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.diagnostics.size(), 3u);
  EXPECT_TRUE(bad.output.empty());
  EXPECT_EQ(bad.diagnostics[0].location.text, "int main() { return 0; }");
  EXPECT_TRUE(result->builds[1].built);
  EXPECT_EQ(result->builds[2].output, "Compiling demo (canned@link)\nld: undefined reference to `main'\n\n");
  ASSERT_EQ(result->divergences.size(), 2u);
  EXPECT_EQ(result->divergences[0].toolchain, "canned@bad");
  EXPECT_EQ(result->divergences[0].others, std::vector<std::string>{"canned@good"});
  EXPECT_EQ(result->divergences[1].diagnostic.message, "second");

  json written = ai::verify::to_json(*result);
  EXPECT_FALSE(written["builds"][1].contains("output"));
  EXPECT_EQ(written["builds"][0]["toolchain"], "canned@bad");
  // Each build ran offline in the toolchain's own copy, and its output folder
  // stays for the next comparison.
  EXPECT_EQ(get(copies() + "/canned_bad/target/standin-builds.log"), "canned@bad " + copies() + "/canned_bad 1\n");
  EXPECT_TRUE(fs::exists(copies() + "/canned_good/src/main.cpp"));
  auto again = ai::verify::compare_toolchains(view, names, soon(60s));
  ASSERT_TRUE(again);
  EXPECT_EQ(get(copies() + "/canned_good/target/standin-builds.log"),
            "canned@good " + copies() + "/canned_good 1\n" + "canned@good " + copies() + "/canned_good 1\n");
}

TEST_F(CompareTest, a_build_past_the_deadline_gets_its_second_and_stops) {
  zuvo_project("int main() { return 0; }\n");
  auto& view = start();
  std::vector<std::string> names{"slow@1", "canned@none"};
  auto result = ai::verify::compare_toolchains(view, names, ai::query::Clock::now());
  ASSERT_TRUE(result) << result.error().message;
  auto const& slow = result->builds[0];
  EXPECT_FALSE(slow.ran);
  EXPECT_FALSE(slow.built);
  EXPECT_EQ(slow.exit_code, -1);
  EXPECT_EQ(slow.output, "the build did not finish in time");
  EXPECT_GE(slow.seconds, 1.0);
  EXPECT_TRUE(result->builds[1].built);
  EXPECT_TRUE(result->divergences.empty());
}

// A build runs on a worker while its call waits as for the engines: another
// call of the kernel goes on meanwhile, and sees the build begun and the
// comparison not yet done.
TEST_F(CompareTest, another_call_goes_on_while_a_build_runs) {
  zuvo_project("int main() { return 0; }\n");
  auto& view = start();
  std::vector<std::string> names{"slow@1", "canned@none"};
  bool compared = false;
  kernel->start_job([&] {
    (void)ai::verify::compare_toolchains(view, names, ai::query::Clock::now());
    compared = true;
  });
  std::optional<bool> compared_once_begun;
  kernel->start_job([&] {
    (void)kernel->wait_until([&] { return fs::exists(copies() + "/slow_1/target/standin-builds.log"); }, 60000);
    compared_once_begun = compared;
  });
  ASSERT_TRUE(kernel->wait_until([&] { return compared && compared_once_begun; }, 60000));
  EXPECT_EQ(compared_once_begun, false);
}

TEST_F(CompareTest, real_compilers_diverge_on_a_static_call_operator) {
  if (!os::env::find_executable("clang++-22") || !os::env::find_executable("g++-12"))
    GTEST_SKIP() << "clang++-22 or g++-12 is not installed";
  zuvo_project("struct S {\n  static int operator()(int x) { return x; }\n};\nint main() { return S{}(0); }\n");
  auto& view = start();
  std::vector<std::string> names{"gcc@12", "clang@22"};
  auto result = ai::verify::compare_toolchains(view, names, soon(120s));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->builds[0].built);
  EXPECT_TRUE(result->builds[1].built);
  ASSERT_FALSE(result->divergences.empty());
  auto const& first = result->divergences[0];
  EXPECT_EQ(first.toolchain, "gcc@12");
  EXPECT_EQ(first.others, std::vector<std::string>{"clang@22"});
  EXPECT_EQ(first.diagnostic.location.file, "src/main.cpp");
  EXPECT_EQ(first.diagnostic.location.line, 2);
  EXPECT_EQ(first.diagnostic.location.text, "  static int operator()(int x) { return x; }");
}

}  // namespace
}  // namespace verify_test
