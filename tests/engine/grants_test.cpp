// The engine image's grants: the setting, a plan's directories, the merge and
// the directories never granted from project input.
#include "engine/clangd/grants.h"

#include <algorithm>
#include <filesystem>
#include <format>
#include <functional>

#include <gtest/gtest.h>

#include "base/path.h"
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
  std::vector<base::OpenTree> const open{{"/w"}, {"/opt"}, {"/b"}};
  EXPECT_EQ(engine::clangd::plan_directories(plan, finder, open),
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
  std::vector<base::OpenTree> const open{{"/w"}, {"/x"}, {"/opt"}, {"/usr"}, {"/q"}};
  for (auto const& [name, change] : steps) {
    change(plan);
    EXPECT_EQ(engine::clangd::plan_directories(plan, finder, open, nullptr, &kept),
              engine::clangd::plan_directories(plan, finder, open))
        << name;
  }
}

// A machine of one user whose repository names folders of every shape: only
// those in the project, its build trees, its compilers' folders, the package
// stores and caches, the payload, the system's trees and the user's grants
// are granted; every other is left out with what asked for it and why.
TEST(Grants, project_commands_grant_only_from_the_allowed_trees) {
  base_test::TempDir machine;
  std::string const top = std::filesystem::canonical(machine.path()).generic_string();
  std::string const home = top + "/home/u";
  std::string const root = home + "/w";
  auto make = [&](std::string const& path) {
    std::filesystem::create_directories(path);
    return path;
  };
  for (std::string_view folder :
       {".config/git", ".cargo", ".config/containers", ".mozilla/firefox/p1.default", ".config/sops/age",
        ".terraform.d", ".config/rclone", ".m2", ".config/Code/User/globalStorage", ".ssh", "w/inc", "w-build/gen",
        ".conan2/p/zlib1/p/include", ".cache/CPM/fmt/include", "llvm/lib/clang/22/include", "sdk/include"})
    make(home + "/" + std::string(folder));
  make(top + "/tmp/payload/clangd");
  make(top + "/tmp/vendor/inc");
  make(top + "/run/user/1000");
  std::filesystem::create_directory_symlink(home + "/.config/git", root + "/creds");
  os::env::detail::ScopedVariables variables{{"HOME", home},
                                             {"TMPDIR", top + "/tmp"},
                                             {"XDG_RUNTIME_DIR", top + "/run/user/1000"},
                                             {"CONAN_HOME", home + "/.conan2"},
                                             {"CPM_SOURCE_CACHE", home + "/.cache/CPM"},
                                             {"XDG_CACHE_HOME", std::nullopt}};
  engine::clangd::ReachPlaces places{root, top + "/tmp/payload", {{home + "/sdk", false, false}}};
  std::vector<base::OpenTree> const open =
      engine::clangd::open_trees({root, home + "/w-build", home + "/llvm/bin", home + "/llvm"}, places);
  std::string const outside =
      "it lies outside the project, its build trees, its compilers' folders, the package stores and the system's "
      "folders";
  struct Case {
    std::vector<std::string> flag;  // the arguments that name the folder
    std::string folder;
    std::string why;  // empty: granted
  };
  std::vector<Case> const cases = {
      {{"-I" + root + "/inc"}, root + "/inc", ""},
      {{"-isystem", home + "/w-build/gen"}, home + "/w-build/gen", ""},
      {{"-I" + home + "/.conan2/p/zlib1/p/include"}, home + "/.conan2/p/zlib1/p/include", ""},
      {{"-isystem" + home + "/.cache/CPM/fmt/include"}, home + "/.cache/CPM/fmt/include", ""},
      {{"-resource-dir", home + "/llvm/lib/clang/22"}, home + "/llvm/lib/clang/22", ""},
      {{"-I" + top + "/tmp/payload/clangd"}, top + "/tmp/payload/clangd", ""},
      {{"-I" + home + "/sdk/include"}, home + "/sdk/include", ""},
      {{"-isystem/usr/include"}, "/usr/include", ""},
      {{"-I" + home + "/.config/git"}, home + "/.config/git", outside},
      {{"--embed-dir=" + home + "/.config/git"}, home + "/.config/git", outside},
      {{"--embed-dir", home + "/.ssh"}, home + "/.ssh", outside},
      {{"-I" + home + "/.cargo"}, home + "/.cargo", outside},
      {{"-I" + home + "/.config/containers"}, home + "/.config/containers", outside},
      {{"-iquote", home + "/.mozilla/firefox/p1.default"}, home + "/.mozilla/firefox/p1.default", outside},
      {{"-idirafter" + home + "/.config/sops/age"}, home + "/.config/sops/age", outside},
      {{"-I" + home + "/.terraform.d"}, home + "/.terraform.d", outside},
      {{"-iframework", home + "/.config/rclone"}, home + "/.config/rclone", outside},
      {{"-I" + home + "/.m2"}, home + "/.m2", outside},
      {{"-F" + home + "/.config/Code/User/globalStorage"}, home + "/.config/Code/User/globalStorage", outside},
      {{"-I../.config/git"}, home + "/.config/git", outside},
      {{"-I" + root + "/creds"}, root + "/creds", std::format("it resolves to {}/.config/git: {}", home, outside)},
      {{"-I" + top + "/tmp"}, top + "/tmp", std::format("it is the temporary folder {}/tmp", top)},
      {{"-isystem", top + "/tmp/vendor/inc"}, top + "/tmp/vendor/inc", outside},
      {{"-I" + top + "/run/user/1000"},
       top + "/run/user/1000",
       std::format("it is the runtime folder {}/run/user/1000", top)},
      {{"-I" + top + "/run"}, top + "/run", std::format("it holds the runtime folder {}/run/user/1000", top)},
      {{"-I/run"}, "/run", "it is the runtime folder /run"},
      {{"-I/var/run"}, "/var/run", "it is the runtime folder /var/run"},
      {{"-I/root"}, "/root", "it is the administrator's home /root"},
      {{"-I/var/lib/dpkg"}, "/var/lib/dpkg", outside},
      {{"-I/var"}, "/var", "it is the system's changing data /var"},
      {{"-I" + home}, home, std::format("it is the home directory {}", home)},
      {{"-I" + top + "/home"}, top + "/home", std::format("it holds the home directory {}", home)},
      {{"-I/"}, "/", "it is the file-system root"},
      {{"-I/proc/self"}, "/proc/self", outside},
      {{"-I/etc"}, "/etc", "it is the system's configuration /etc"},
  };
  for (Case const& c : cases) {
    normalize::EnginePlan plan;
    std::vector<std::string> arguments{"/usr/bin/clang++"};
    arguments.insert(arguments.end(), c.flag.begin(), c.flag.end());
    plan.entries.push_back(entry(root, "a.cpp", arguments));
    std::vector<engine::clangd::LeftOutFolder> left;
    auto const directories = engine::clangd::plan_directories(plan, nullptr, open, &left);
    std::string const written = c.flag.size() == 1 ? c.flag[0] : std::format("{} {}", c.flag[0], c.flag[1]);
    if (c.why.empty()) {
      EXPECT_TRUE(std::ranges::contains(directories, c.folder)) << written;
      EXPECT_TRUE(left.empty()) << written << ": " << (left.empty() ? "" : left.front().message);
      continue;
    }
    EXPECT_FALSE(std::ranges::contains(directories, c.folder)) << written;
    ASSERT_EQ(left.size(), 1u) << written;
    EXPECT_EQ(left[0],
              (engine::clangd::LeftOutFolder{
                  c.folder, std::format("{} asks for {}, which is not granted to clangd: {}", written, c.folder, c.why),
                  "a.cpp"}));
  }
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
  inputs.open = {{dir.str() + "/usr"}};
  auto grants = engine::clangd::engine_grants(inputs);
  EXPECT_EQ(grants, (std::vector<Grant>{{inputs.root, false, false}, {dir.str() + "/usr", false, false}}));
}

// Read-only grants merge only into a parent project input may open: never
// into the home or the temporary folder, however many grants lie in them.
TEST_F(GrantList, merging_stays_within_the_allowed_trees) {
  std::string const home = dir.str() + "/home/u";
  os::env::detail::ScopedVariables variables{{"HOME", home}, {"TMPDIR", make("tmp")}};
  engine::clangd::GrantInputs inputs;
  inputs.root = make("w");
  inputs.unchanging = {make("tmp/payload")};
  inputs.plan = {make("home/u/a"), make("home/u/b"), make("tmp/vendor/inc"), make("home/u/sdk/z/1"),
                 make("home/u/sdk/z/2")};
  inputs.open = {{home + "/sdk"}};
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
                                    home + "/a",
                                    home + "/b",
                                    home + "/sdk/z",
                                    dir.str() + "/tmp/payload",
                                    dir.str() + "/tmp/vendor/inc"};
  std::ranges::sort(expected);
  EXPECT_EQ(paths, expected);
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
  places.context_directory = make("c/contexts/default/cdb");
  places.memo_directory = make("c/contexts/default/memos");
  places.temp_directory = make("c/contexts/default/tmp");
  places.runner_cache = make("c/contexts/default/runner");
  places.clangd = make("payload/clangd/bin") + "/clangd.qvk";
  places.runner = make("payload/runner") + "/qvrun";
  places.plan = {make("inc")};
  places.setting = {{make("extra"), true, false}};
  auto in = engine::clangd::start_grant_inputs(places);
  EXPECT_EQ(in.root, places.root);
  EXPECT_EQ(in.writable, (std::vector<std::string>{places.context_directory, places.temp_directory, places.runner_cache,
                                                   places.memo_directory}));
  EXPECT_EQ(in.unchanging, (std::vector<std::string>{dir.str() + "/payload/clangd", dir.str() + "/payload/runner"}));
  ASSERT_GE(in.read_only.size(), 2u);
  EXPECT_EQ(in.read_only[0], dir.str() + "/c/contexts/default");
  EXPECT_EQ(in.read_only[1], store);
  // The workspace's cache folder, with the model and records marnel reads
  // back, is not the engine's to write.
  auto const grants = engine::clangd::engine_grants(in);
  for (Grant const& grant : grants)
    if (grant.writable)
      EXPECT_FALSE(base::is_within(dir.str() + "/c/model.cmake.json", grant.path, false)) << grant.path;
  EXPECT_EQ(in.plan, places.plan);
  EXPECT_EQ(in.setting, places.setting);
  EXPECT_EQ(engine::clangd::read_only_grants({{"/a", true, false}, {"/b", false, true}, {"/c", false, false}}), 2u);
}

// A second instance on the workspace works in a folder of its own; its
// clangd is given the workspace folder's module cache, which its database
// links to, writable, and nothing else of the workspace folder to write.
TEST_F(GrantList, an_instance_writes_the_shared_module_cache_and_nothing_beside_it) {
  engine::clangd::StartGrantPlaces places;
  places.root = make("w");
  places.context_directory = make("c/instances/t/contexts/default/cdb");
  places.temp_directory = make("c/instances/t/contexts/default/tmp");
  places.shared_module_cache = make("c/contexts/default/cdb/.cache");
  make("c/contexts/default/prime");
  auto const grants = engine::clangd::engine_grants(engine::clangd::start_grant_inputs(places));
  EXPECT_NE(std::ranges::find(grants, Grant{places.shared_module_cache, true, false}), grants.end());
  for (std::string const beside : {"c/model.cmake.json", "c/contexts/default/prime", "c/contexts/default/cdb/x.json"})
    EXPECT_FALSE(std::ranges::any_of(grants, [&](Grant const& g) {
      return g.writable && base::is_within(dir.str() + "/" + beside, g.path, false);
    })) << beside;
  // Without one, the instance writes its own folders only.
  places.shared_module_cache.clear();
  for (Grant const& grant : engine::clangd::engine_grants(engine::clangd::start_grant_inputs(places)))
    if (grant.writable) EXPECT_TRUE(base::is_within(grant.path, dir.str() + "/c/instances/t", false)) << grant.path;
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

// A clangd outside any payload has the folder above its own as its
// installation, unless that folder is or holds a home or the temporary
// folder: then only its own folder, or none when that holds one too.
TEST_F(GrantList, a_programs_installation_never_opens_a_home_or_the_temporary_folder) {
  std::string const home = make("home");
  std::string const tmp = make("tmp");
  os::env::detail::ScopedVariables variables{{"HOME", home}, {"TMPDIR", tmp}};
  struct Case {
    std::string program;
    std::vector<std::string> installation;
  };
  for (Case const& c :
       {Case{home + "/bin/clangd", {home + "/bin"}}, Case{tmp + "/x/clangd", {tmp + "/x"}},
        Case{home + "/llvm/bin/clangd", {home + "/llvm"}}, Case{tmp + "/clangd", {}}, Case{dir.str() + "/clangd", {}},
        Case{dir.str() + "/opt/llvm/bin/clangd", {dir.str() + "/opt/llvm"}}}) {
    engine::clangd::StartGrantPlaces places;
    places.clangd = c.program;
    auto in = engine::clangd::start_grant_inputs(places);
    EXPECT_EQ(in.unchanging, c.installation) << c.program;
  }
}

}  // namespace
