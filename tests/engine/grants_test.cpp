// The engine image's grants: the setting, a plan's directories, the merge and
// the directories never granted from project input.
#include "engine/clangd/grants.h"

#include <algorithm>
#include <filesystem>
#include <format>
#include <functional>

#include <gtest/gtest.h>

#include "normalize/plan.h"
#include "tests/base/test_support.h"
#include "zuvolibs/os/env.h"

namespace {

using engine::clangd::Grant;

normalize::EngineEntry entry(std::string directory, std::string file, std::vector<std::string> arguments) {
  normalize::EngineEntry e;
  e.directory = std::move(directory);
  e.file = std::move(file);
  e.arguments = std::move(arguments);
  return e;
}

TEST(Grants, the_setting_accepts_absolute_paths_and_rw_prefixes) {
  auto setting = engine::clangd::parse_grant_setting({"  rw:/srv/data  ", "all", "rel/dir", "", "rw:"});
  EXPECT_TRUE(setting.all);
  EXPECT_EQ(setting.grants, (std::vector<Grant>{{"/srv/data", true, false}}));
  EXPECT_EQ(setting.problems,
            (std::vector<std::string>{"marnel.grants: rel/dir is not an absolute path (a path, or rw:<path>)",
                                      "marnel.grants: rw: is not an absolute path (a path, or rw:<path>)"}));
}

TEST(Grants, a_plans_directories_come_from_its_commands) {
  normalize::EnginePlan plan;
  plan.entries.push_back(entry("/w", "src/a.cpp",
                               {"clang++", "-I", "inc", "-isystem/opt/x/include", "-include", "pre.h",
                                "-fmodule-file=m=/b/m.pcm", "--sysroot/s", "-include-pch", "x.pch"}));
  auto finder = [](std::string_view name) -> std::optional<std::string> {
    return name == "clang++" ? std::optional<std::string>("/opt/llvm/bin/clang++") : std::nullopt;
  };
  EXPECT_EQ(engine::clangd::plan_directories(plan, finder),
            (std::vector<std::string>{"/w", "/w/src", "/opt/llvm", "/w/inc", "/opt/x/include", "/b"}));
}

TEST(Grants, directories_kept_from_plan_to_plan_are_those_read_from_scratch) {
  auto finder = [](std::string_view name) -> std::optional<std::string> {
    if (name == "clang++") return std::optional<std::string>("/opt/llvm/bin/clang++");
    if (name == "g++") return std::optional<std::string>("/usr/local/gcc/bin/g++");
    return std::nullopt;
  };
  normalize::EnginePlan plan;
  plan.entries.push_back(entry("/w", "src/a.cpp", {"clang++", "-I", "inc", "src/a.cpp"}));
  plan.entries.push_back(entry("/w", "b.cpp", {"clang++", "b.cpp"}));
  std::vector<std::pair<std::string, std::function<void(normalize::EnginePlan&)>>> const steps = {
      {"first", [](auto&) {}},
      {"again", [](auto&) {}},
      {"an entry added",
       [](auto& p) { p.entries.push_back(entry("/x", "/x/y/c.cpp", {"g++", "-isystem/opt/i", "c.cpp"})); }},
      {"a path option changed", [](auto& p) { p.entries[0].arguments = {"clang++", "-I", "other", "src/a.cpp"}; }},
      {"a directory changed", [](auto& p) { p.entries[1].directory = "/v"; }},
      {"another compiler", [](auto& p) { p.entries[1].arguments = {"/usr/bin/clang++", "b.cpp"}; }},
      {"an entry removed", [](auto& p) { p.entries.erase(p.entries.begin()); }},
      {"two entries of one file",
       [](auto& p) { p.entries.push_back(entry("/q", "b.cpp", {"clang++", "-I/q/i", "b.cpp"})); }},
      {"no arguments", [](auto& p) { p.entries.back().arguments.clear(); }},
      {"none", [](auto& p) { p.entries.clear(); }},
  };
  engine::clangd::EntryDirectories kept;
  for (auto const& [name, change] : steps) {
    change(plan);
    EXPECT_EQ(engine::clangd::plan_directories(plan, finder, nullptr, &kept),
              engine::clangd::plan_directories(plan, finder))
        << name;
  }
}

TEST(Grants, project_commands_never_grant_the_root_the_home_or_a_secret_store) {
  base_test::TempDir home;
  os::env::detail::ScopedVariables variables{{"HOME", home.str()}};
  normalize::EnginePlan plan;
  plan.entries.push_back(entry("/w", "a.cpp",
                               {"/usr/bin/clang++", "-I/", "-I" + home.str(), "-isystem", home.str() + "/.ssh/keys",
                                "-I/w/inc", "-I" + home.str() + "/.config"}));
  std::vector<normalize::PlanIssue> problems;
  auto directories = engine::clangd::plan_directories(plan, nullptr, &problems);
  EXPECT_EQ(directories, (std::vector<std::string>{"/w", "/usr", "/w/inc"}));
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0].code, "grant-refused");
  EXPECT_EQ(problems[0].message, "-I/ asks for /, which is not granted to clangd: it is the file-system root");
  EXPECT_EQ(problems[0].file, "a.cpp");
  EXPECT_EQ(problems[1].message,
            std::format("-I{0} asks for {0}, which is not granted to clangd: it is the home directory", home.str()));
  EXPECT_EQ(problems[2].message, std::format("-isystem {0}/.ssh/keys asks for {0}/.ssh/keys, which is not granted to "
                                             "clangd: it lies in {0}/.ssh, a store of secrets",
                                             home.str()));
  EXPECT_EQ(problems[3].message, std::format("-I{0}/.config asks for {0}/.config, which is not granted to clangd: it "
                                             "holds {0}/.config/gcloud, a store of secrets",
                                             home.str()));
}

// What a compile command may name: nothing that is, holds or lies above the
// home or a store of secrets, nor the kernel's and the system's folders,
// however it is spelled.
TEST(Grants, refused_directories_are_judged_as_spelled_and_resolved) {
  base_test::TempDir top;
  std::string const home = top.str() + "/home/u";
  std::filesystem::create_directories(home + "/.aws");
  std::filesystem::create_directories(home + "/w/inc");
  std::filesystem::create_directories(top.str() + "/vault");
  std::filesystem::create_directory_symlink(home + "/.aws", home + "/w/creds");
  std::filesystem::create_directory_symlink(top.str() + "/vault", home + "/.gnupg");
  std::filesystem::create_directory_symlink(home, top.str() + "/u-link");
  os::env::detail::ScopedVariables variables{{"HOME", home}, {"XDG_DATA_HOME", top.str() + "/data"}};
  struct Case {
    std::string path;
    std::string why;  // empty: granted
  };
  Case const cases[] = {
      {"/", "it is the file-system root"},
      {home, "it is the home directory"},
      {top.str() + "/u-link", "it is the home directory"},
      {top.str() + "/home", std::format("it holds the home directory {}", home)},
      {home + "/.ssh", std::format("it is {}/.ssh, a store of secrets", home)},
      {home + "/.ssh/keys", std::format("it lies in {}/.ssh, a store of secrets", home)},
      {home + "/.config", std::format("it holds {}/.config/gcloud, a store of secrets", home)},
      {home + "/.local", std::format("it holds {}/.local/share/keyrings, a store of secrets", home)},
      {home + "/.local/share", std::format("it holds {}/.local/share/keyrings, a store of secrets", home)},
      {top.str() + "/data", std::format("it holds {}/data/keyrings, a store of secrets", top.str())},
      {home + "/w/creds", std::format("it resolves to {}/.aws: it is {}/.aws, a store of secrets", home, home)},
      {top.str() + "/vault/sub", std::format("it lies in {}/.gnupg, a store of secrets", home)},
      {"/proc/self", "it lies in /proc, which is never granted from project input"},
      {"/proc", "it lies in /proc, which is never granted from project input"},
      {"/sys/kernel", "it lies in /sys, which is never granted from project input"},
      {"/dev", "it lies in /dev, which is never granted from project input"},
      {"/etc", "it lies in /etc, which is never granted from project input"},
      {home + "/w/inc", ""},
      {home + "/.local/share/fonts", ""},
      {"/usr/include", ""},
      {"/processes", ""},
  };
  for (Case const& c : cases) EXPECT_EQ(engine::clangd::refused_directory(c.path).value_or(""), c.why) << c.path;
}

class GrantList : public ::testing::Test {
 protected:
  std::string make(std::string const& relative) {
    std::filesystem::create_directories(dir.path() / relative);
    return dir.str() + "/" + relative;
  }
  base_test::TempDir dir;
};

TEST_F(GrantList, read_only_grants_merge_into_their_deepest_common_parent) {
  engine::clangd::GrantInputs inputs;
  inputs.root = make("w");
  inputs.read_only = {make("usr/include/c++/13"), make("usr/lib/gcc/x/13/include")};
  auto grants = engine::clangd::engine_grants(inputs);
  EXPECT_EQ(grants, (std::vector<Grant>{{inputs.root, false, false}, {dir.str() + "/usr", false, false}}));
}

// Grants that would merge into the home, above it or into a folder holding a
// store of secrets stay apart; those that merge below such a folder merge.
TEST_F(GrantList, merging_never_reaches_the_home_or_a_folder_holding_secrets) {
  std::string const home = dir.str() + "/home/u";
  os::env::detail::ScopedVariables variables{{"HOME", home}};
  make("home/u/.ssh");
  make("home/u/.local/share/keyrings");
  engine::clangd::GrantInputs inputs;
  inputs.root = make("w");
  normalize::EnginePlan plan;
  plan.entries.push_back(entry(inputs.root, "a.cpp",
                               {"/usr/bin/clang++", "-I" + make("home/u/a"), "-I" + make("home/v/b"),
                                "-I" + make("home/u/.local/share/x/include"), "-I" + make("home/u/.local/share/y"),
                                "-I" + make("home/u/.local/share/z/1"), "-I" + make("home/u/.local/share/z/2")}));
  inputs.plan = engine::clangd::plan_directories(plan, nullptr);
  auto grants = engine::clangd::engine_grants(inputs);
  std::vector<std::string> paths;
  for (Grant const& g : grants) {
    EXPECT_FALSE(g.writable) << g.path;
    paths.push_back(g.path);
  }
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), inputs.root);
  std::ranges::sort(paths);
  std::vector<std::string> expected{inputs.root,
                                    home + "/.local/share/x/include",
                                    home + "/.local/share/y",
                                    home + "/.local/share/z",
                                    home + "/a",
                                    dir.str() + "/home/v/b",
                                    "/usr"};
  std::ranges::sort(expected);
  EXPECT_EQ(paths, expected);
  for (std::string const& path : paths) EXPECT_FALSE(engine::clangd::refused_directory(path)) << path;
}

// A writable grant would open all below it to writing, whatever narrower
// grant says otherwise: none is given above the workspace, the engine's
// installation or a repository's .git.
TEST_F(GrantList, nothing_read_only_lies_in_a_writable_grant) {
  engine::clangd::GrantInputs inputs;
  inputs.root = make("w");
  make("w/.git/hooks");
  make("other/.git");
  inputs.writable = {make("c"), make("tmp")};
  inputs.unchanging = {make("tmp/payload/clangd")};
  inputs.setting = {{inputs.root, true, false},
                    {dir.str(), true, false},
                    {dir.str() + "/w/.git/hooks", true, false},
                    {dir.str() + "/other", true, false},
                    {make("w/out"), true, false}};
  auto grants = engine::clangd::engine_grants(inputs);
  EXPECT_EQ(grants, (std::vector<Grant>{{inputs.root, false, false},
                                        {dir.str() + "/c", true, false},
                                        {dir.str() + "/w/out", true, false},
                                        {dir.str() + "/tmp/payload/clangd", false, true}}));
}

TEST_F(GrantList, coverage_respects_rights) {
  engine::clangd::GrantInputs inputs;
  inputs.root = make("w");
  inputs.writable = {make("r/out")};
  inputs.read_only = {make("r"), make("w/inc")};
  auto grants = engine::clangd::engine_grants(inputs);
  EXPECT_EQ(grants,
            (std::vector<Grant>{
                {inputs.root, false, false}, {dir.str() + "/r", false, false}, {dir.str() + "/r/out", true, false}}));
  EXPECT_EQ(engine::clangd::uncovered(grants, {dir.str() + "/w/inc", make("elsewhere"), dir.str() + "/missing"}),
            std::vector<std::string>{dir.str() + "/elsewhere"});
}

TEST_F(GrantList, a_link_is_granted_as_spelled_and_as_resolved) {
  std::string target = make("data/x");
  make("w");
  std::filesystem::create_directory_symlink(target, dir.path() / "w/link");
  engine::clangd::GrantInputs inputs;
  inputs.writable = {dir.str() + "/w/link"};
  auto grants = engine::clangd::engine_grants(inputs);
  EXPECT_EQ(grants, (std::vector<Grant>{{dir.str() + "/w/link", true, false}, {dir.str() + "/data/x", true, false}}));
}

// One start's inputs: the image's installation (the folder above the one
// holding it) and the runner's folder are unchanging, the engine's own
// folders writable (never the shared temporary folder or the runner's
// caches), and only the package stores that exist are read.
TEST_F(GrantList, a_start_is_granted_its_caches_installations_and_existing_stores) {
  os::env::detail::ScopedVariables variables{
      {"HOME", make("home")},  {"ZUVO_HOME", make("z")},           {"PELGO_HOME", dir.str() + "/no-pelgo"},
      {"TMPDIR", make("tmp")}, {"QVRUN_CACHE", dir.str() + "/qv"}, {"XDG_CACHE_HOME", make("cache-home")}};
  std::string const store = make("z/registry/data/drumals");
  EXPECT_EQ(engine::clangd::managed_package_stores(), std::vector<std::string>{store});
  engine::clangd::StartGrantPlaces places;
  places.root = make("w");
  places.cache_directory = make("c");
  places.context_directory = make("c/contexts/default/cdb");
  places.temp_directory = make("c/contexts/default/tmp");
  places.runner_cache = make("c/contexts/default/runner");
  places.clangd = make("payload/clangd/bin") + "/clangd.qvk";
  places.runner = make("payload/runner") + "/qvrun";
  places.plan = {make("inc")};
  places.setting = {{make("extra"), true, false}};
  auto in = engine::clangd::start_grant_inputs(places);
  EXPECT_EQ(in.root, places.root);
  EXPECT_EQ(in.writable, (std::vector<std::string>{places.cache_directory, places.context_directory,
                                                   places.temp_directory, places.runner_cache}));
  EXPECT_EQ(in.unchanging, (std::vector<std::string>{dir.str() + "/payload/clangd", dir.str() + "/payload/runner"}));
  ASSERT_FALSE(in.read_only.empty());
  EXPECT_EQ(in.read_only.front(), store);
  EXPECT_EQ(in.plan, places.plan);
  EXPECT_EQ(in.setting, places.setting);
  EXPECT_EQ(engine::clangd::read_only_grants({{"/a", true, false}, {"/b", false, true}, {"/c", false, false}}), 2u);
}

// An image at the top of its payload has the payload as its installation,
// not the folder the payload was installed in.
TEST_F(GrantList, an_images_installation_stays_within_its_payload) {
  struct Case {
    std::string image;
    std::string installation;
  };
  for (Case const& c :
       {Case{"ext/payload/clangd.qvk", "ext/payload"}, Case{"ext/payload/clangd/bin/clangd.qvk", "ext/payload/clangd"},
        Case{"ext/payload/bin/clangd.qvk", "ext/payload"}}) {
    make(c.image.substr(0, c.image.rfind('/')));
    engine::clangd::StartGrantPlaces places;
    places.clangd = dir.str() + "/" + c.image;
    places.payload = dir.str() + "/ext/payload";
    auto in = engine::clangd::start_grant_inputs(places);
    EXPECT_EQ(in.unchanging, std::vector<std::string>{dir.str() + "/" + c.installation}) << c.image;
  }
}

}  // namespace
