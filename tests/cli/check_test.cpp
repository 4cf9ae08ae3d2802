// The check and model commands run as the built program on small projects:
// the import-std chain fixture with the real clangd-22 where it is installed,
// and a stand-in engine that shows what the check hands it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "project/scan.h"
#include "tests/base/test_support.h"
#include "tests/cli/project.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"

namespace {

TEST(ModelCommand, exports_the_views_of_the_std_chain) {
  if (!has_real_toolchain()) GTEST_SKIP() << "clang++-22, clangd-22 or libc++ 22 is not installed";
  Project project("std-chain");
  project.write_database("std-chain");
  std::string const root = project.root().string();

  // The engine's database: the three sources and the two standard library
  // units, std before a (its importer) is built.
  Ran engine = project.marnel({"model", "--root", root, "--export", "engine"});
  ASSERT_EQ(engine.code, 0) << engine.err;
  auto entries = nlohmann::json::parse(engine.out);
  ASSERT_EQ(entries.size(), 5u) << engine.out;
  std::vector<std::string> files;
  for (auto const& entry : entries) files.push_back(fs::path(entry["file"].get<std::string>()).filename().string());
  EXPECT_EQ(files, (std::vector<std::string>{"a.cppm", "b.cppm", "main.cpp", "std.cppm", "std.compat.cppm"}));

  Ran commands = project.marnel({"model", "--root", root, "--export", "compile-commands"});
  EXPECT_EQ(commands.code, 0);
  EXPECT_NE(commands.err.find("note: compile_commands.json has no module graph, toolchain or role information, "
                              "and one set per file\n"),
            std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(commands.out).size(), 3u);

  // S1 by default, of the current directory's project.
  Ran s1 = project.marnel({"model"});
  EXPECT_EQ(s1.code, 0) << s1.err;
  auto document = nlohmann::json::parse(s1.out);
  EXPECT_TRUE(document.contains("sets")) << s1.out;
  EXPECT_EQ(s1.out.back(), '\n');

  // Untrusted: no compiler is probed, and the engine's view is still printed.
  Ran untrusted = project.marnel({"model", "--root", root, "--export", "engine", "--untrusted"});
  EXPECT_EQ(untrusted.code, 0) << untrusted.err;
  EXPECT_TRUE(nlohmann::json::parse(untrusted.out).is_array());

  Ran unknown = project.marnel({"model", "--root", root, "--export", "S1"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(last_line(unknown.err), "unknown export format S1; use s1, compile-commands or engine\n");
}

TEST(CheckCommand, std_chain_passes_the_real_engine_check) {
  if (!has_real_toolchain()) GTEST_SKIP() << "clang++-22, clangd-22 or libc++ 22 is not installed";
  Project project("std-chain");
  project.write_database("std-chain");
  std::string const root = project.root().string();

  Ran check = project.marnel({"check", "--clangd", clangd_22(), "--root", root, "main.cpp"});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  EXPECT_TRUE(check.out.starts_with("root      " + root + "\n")) << check.out;
  EXPECT_NE(check.out.find("\nsource    compile-commands (tier "), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("\nproducer"), std::string::npos) << check.out;  // a database names none
  EXPECT_NE(check.out.find("\nengine    clangd 22."), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("\ndatabase  5 entries, 2 standard library units, 0 left out\n"), std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("\nmodule    "), std::string::npos) << check.out;
  // The native clangd is held to the project's folders, as the server's
  // is; where the system cannot hold it, the check says so.
  EXPECT_EQ(check.out.find("\nengine    not confined: the native clangd reads whatever the project's commands name"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(last_line(check.out), "clangd    exit 0\n") << check.out;

  // The engine's database is kept for the next check of the same root.
  bool kept = false;
  for (auto const& entry : fs::directory_iterator(project.path("tmp"))) {
    kept = kept || (entry.path().filename().string().starts_with("marnel-check-project-") &&
                    fs::exists(entry.path() / "compile_commands.json"));
  }
  EXPECT_TRUE(kept);

  // A module the index cannot find is named; the engine's failure makes the
  // exit code 1.
  std::ofstream(project.root() / "main.cpp", std::ios::app) << "import nowhere;\n";
  Ran broken = project.marnel({"check", "--clangd", clangd_22(), "main.cpp"});
  EXPECT_EQ(broken.code, 1) << broken.out << broken.err;
  EXPECT_NE(broken.out.find("\nmodule    main.cpp:4: "), std::string::npos) << broken.out;
  EXPECT_TRUE(last_line(broken.out).starts_with("clangd    exit ")) << broken.out;
  EXPECT_NE(last_line(broken.out), "clangd    exit 0\n") << broken.out;
}

// A repository's command names the home's keys as an embed folder, and its
// source embeds one into a type whose name clangd's error spells out. By
// default the native clangd is held to what project input may open and
// finds no such file; left free, as the user may ask, it prints the key's
// bytes, and the check says it is not confined.
TEST(CheckCommand, the_native_clangd_embeds_no_key_outside_what_project_input_opens) {
  if (!has_clangd_22()) GTEST_SKIP() << "clang++-22 or clangd-22 is not installed";
  Project project("std-chain");
  fs::path const keys = project.path("home") / ".ssh";
  fs::create_directories(keys);
  std::ofstream(keys / "id_test") << "QZXW";
  std::string const root = project.root().string();
  std::ofstream(project.root() / "key.cpp")
      << "template <char... C> struct Key {};\nKey<\n#embed \"id_test\"\n> key = 0;\n";
  std::ofstream(project.root() / "compile_commands.json") << nlohmann::json::array(
      {{{"directory", root},
        {"file", root + "/key.cpp"},
        {"arguments", {"clang++-22", "-std=c++26", "--embed-dir=" + keys.string(), "-c", "key.cpp"}}}});
  std::string const unconfined =
      "\nengine    not confined: the native clangd reads whatever the project's commands name (";
  bool const confines = os::process::can_confine();
  Ran held = project.marnel({"check", "--clangd", clangd_22(), "--root", root, "key.cpp"});
  std::string const all = held.out + held.err;
  if (confines) {
    EXPECT_EQ(held.out.find(unconfined), std::string::npos) << held.out;
    EXPECT_EQ(all.find("Key<81, 90, 88, 87>"), std::string::npos) << all;
    EXPECT_NE(all.find("'id_test' file not found"), std::string::npos) << all;
  } else {
    EXPECT_NE(held.out.find(unconfined + "this system cannot hold it to the project's folders, having no Landlock"),
              std::string::npos)
        << held.out;
  }
  EXPECT_NE(held.code, 0) << all;

  Ran free = project.marnel({"check", "--clangd", clangd_22(), "--engine-confine", "off", "--root", root, "key.cpp"});
  EXPECT_NE(free.out.find(unconfined + "marnel.engine.confine is off)\n"), std::string::npos) << free.out;
  EXPECT_NE((free.out + free.err).find("Key<81, 90, 88, 87>"), std::string::npos) << free.out << free.err;
}

// The engine's database as the model command exports it: every entry's
// words, by file name.
std::map<std::string, std::vector<std::string>> engine_entries(Ran const& exported) {
  std::map<std::string, std::vector<std::string>> entries;
  auto json = nlohmann::json::parse(exported.out, nullptr, false);
  if (!json.is_array()) return entries;
  for (auto const& entry : json) {
    entries[fs::path(entry.value("file", "")).filename().string()] =
        entry.value("arguments", std::vector<std::string>{});
  }
  return entries;
}

TEST(ModelCommand, a_compiler_launcher_leaves_its_compiler_to_the_engine) {
  if (!has_real_toolchain()) GTEST_SKIP() << "clang++-22, clangd-22 or libc++ 22 is not installed";
  Project project("std-chain");
  std::string const root = project.root().string();
  // What Meson writes when ccache is installed: the launcher heads the command.
  auto entries = nlohmann::json::array();
  for (std::string name : {"a.cppm", "b.cppm", "main.cpp"}) {
    std::string file = root + "/" + name;
    entries.push_back(
        {{"directory", root},
         {"file", file},
         {"command", "ccache clang++-22 -std=c++23 -stdlib=libc++ -c " + file + " -o obj/" + name + ".o"}});
  }
  std::ofstream(project.root() / "compile_commands.json") << entries.dump();

  Ran engine = project.marnel({"model", "--root", root, "--export", "engine"});
  ASSERT_EQ(engine.code, 0) << engine.err;
  auto exported = engine_entries(engine);
  EXPECT_EQ(exported.size(), 5u) << engine.out << engine.err;  // three sources and std, std.compat
  for (auto const& [file, words] : exported) {
    ASSERT_FALSE(words.empty()) << file;
    EXPECT_EQ(fs::path(words.front()).filename(), "clang++-22") << file;
    EXPECT_FALSE(std::ranges::contains(words, "ccache")) << file;
  }
  EXPECT_EQ(engine.err.find("no usable compiler"), std::string::npos) << engine.err;
}

// A repository whose compile commands name the user's credentials as
// response files: none of their words reaches the engine's database, while
// the project's own response file is still read.
TEST(ModelCommand, response_files_outside_the_project_stay_unread) {
  if (!has_real_toolchain()) GTEST_SKIP() << "clang++-22, clangd-22 or libc++ 22 is not installed";
  Project project("std-chain");
  std::string const root = project.root().string();
  fs::path const home = project.path("home");
  fs::create_directories(home / ".aws");
  std::ofstream(home / ".aws" / "credentials") << "[default]\naws_secret_access_key = awsSecret61\n";
  std::ofstream(home / ".netrc") << "machine example.org login ann password netrcPw62\n";
  std::ofstream(project.root() / "flags.rsp") << "-DFROM_PROJECT=1";
  auto entries = nlohmann::json::array();
  for (std::string name : {"a.cppm", "b.cppm", "main.cpp"}) {
    std::string file = root + "/" + name;
    nlohmann::json arguments = {"clang++-22", "-std=c++23", "-stdlib=libc++", "@flags.rsp"};
    if (name == "main.cpp") {
      arguments.push_back("@" + (home / ".aws" / "credentials").string());
      arguments.push_back("@" + (home / ".netrc").string());
    }
    for (std::string word : {"-c", file.c_str()}) arguments.push_back(word);
    entries.push_back({{"directory", root}, {"file", file}, {"arguments", arguments}});
  }
  std::ofstream(project.root() / "compile_commands.json") << entries.dump();

  Ran engine = project.marnel({"model", "--root", root, "--export", "engine"});
  ASSERT_EQ(engine.code, 0) << engine.err;
  for (std::string secret : {"awsSecret61", "netrcPw62", ".aws/credentials", ".netrc"})
    EXPECT_EQ(engine.out.find(secret), std::string::npos) << secret << " in\n" << engine.out;
  auto exported = engine_entries(engine);
  EXPECT_FALSE(exported.contains("main.cpp")) << engine.out;
  ASSERT_TRUE(exported.contains("a.cppm")) << engine.out << engine.err;
  EXPECT_TRUE(std::ranges::contains(exported["a.cppm"], "-DFROM_PROJECT=1")) << engine.out;
}

TEST(ModelCommand, a_versioned_clang_on_path_serves_a_tree_without_build_files) {
  if (!has_real_toolchain()) GTEST_SKIP() << "clang++-22, clangd-22 or libc++ 22 is not installed";
  // Debian's shape: clang 22 only as clang++-22, the unversioned names an
  // older clang and GCC without a std module.
  Project project("modules");
  fs::path bin = project.path("bin");
  fs::create_directories(bin);
  fs::create_symlink(*os::env::find_executable("clang++-22"), bin / "clang++-22");
  for (char const* name : {"c++", "clang++"}) {
    if (auto found = os::env::find_executable(name)) fs::create_symlink(*found, bin / name);
  }
  project.search_path = bin.string();
  std::string const root = project.root().string();

  Ran engine = project.marnel({"model", "--root", root, "--export", "engine"});
  ASSERT_EQ(engine.code, 0) << engine.err;
  auto exported = engine_entries(engine);
  for (std::string name : {"a.cppm", "a_part.cppm", "a_impl.cpp", "b.cppm", "main.cpp", "std.cppm"}) {
    ASSERT_TRUE(exported.contains(name)) << name << "\n" << engine.out << engine.err;
    EXPECT_EQ(fs::path(exported[name].front()).filename(), "clang++-22") << name;
  }
  EXPECT_TRUE(std::ranges::contains(exported["main.cpp"], "-stdlib=libc++"));
  EXPECT_EQ(engine.err.find("no usable compiler"), std::string::npos) << engine.err;
}

// A stand-in engine that answers --version and shows the rest of its
// command line on standard error, then fails.
fs::path write_stand_in(Project const& project) {
  fs::path engine = project.path("fake-clangd");
  std::ofstream(engine) << "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then echo 'clangd version 22.1.8'; exit 0; fi\n"
                           "echo \"ran in $(pwd):\" \"$@\" >&2\n"
                           "exit 3\n";
  fs::permissions(engine, fs::perms::owner_all);
  return engine;
}

// The engine's command of each file of the engine export, by file name.
std::map<std::string, std::vector<std::string>> engine_commands(Ran const& engine) {
  std::map<std::string, std::vector<std::string>> out;
  for (auto const& entry : nlohmann::json::parse(engine.out)) {
    out[fs::path(entry["file"].get<std::string>()).filename().string()] =
        entry["arguments"].get<std::vector<std::string>>();
  }
  return out;
}

// The last argument that begins with the prefix; empty for none.
std::string option_of(std::vector<std::string> const& arguments, std::string_view prefix) {
  std::string found;
  for (std::string const& argument : arguments)
    if (argument.starts_with(prefix)) found = argument;
  return found;
}

// A library cloned with its module target off by default, made in a
// function with its standard in a variable, whose module imports std only
// behind a macro that target's option defines: the module and its importer
// are read with the compiler and library the configure gives the rest of
// the project, at the target's C++20, and the real engine builds them.
TEST(CheckCommand, a_cloned_module_target_is_read_with_its_targets_standard_and_the_projects_library) {
  if (!os::env::find_executable("cmake") || !has_clangd_22()) GTEST_SKIP() << "cmake or clangd-22 is not installed";
  Project project("cmake-module-function");
  std::string const root = project.root().string();
  Ran engine = project.marnel({"model", "--root", root, "--export", "engine"});
  ASSERT_EQ(engine.code, 0) << engine.err;
  auto commands = engine_commands(engine);
  ASSERT_TRUE(commands.contains("gauge.cppm") && commands.contains("module_test.cpp") &&
              commands.contains("header_test.cpp"))
      << engine.out;
  EXPECT_EQ(option_of(commands["gauge.cppm"], "-std="), "-std=c++20") << engine.out;
  for (char const* file : {"gauge.cppm", "module_test.cpp"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(commands[file].front(), commands["header_test.cpp"].front());
    EXPECT_EQ(option_of(commands[file], "-stdlib="), option_of(commands["header_test.cpp"], "-stdlib="));
  }

  for (char const* file : {"module/gauge.cppm", "test/module_test.cpp"}) {
    Ran check = project.marnel({"check", "--clangd", clangd_22(), "--root", root, file});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("\nissue "), std::string::npos) << check.out;
    EXPECT_EQ(last_line(check.out), "clangd    exit 0\n") << check.out;
  }
}

// A module target built without the compiler's extensions is read without
// them though the rest of the project has them.
TEST(CheckCommand, a_cloned_module_target_is_read_with_its_targets_extensions) {
  if (!os::env::find_executable("cmake")) GTEST_SKIP() << "cmake is not installed";
  Project project("cmake-module-dialects");
  Ran engine = project.marnel({"model", "--root", project.root().string(), "--export", "engine"});
  ASSERT_EQ(engine.code, 0) << engine.err;
  auto commands = engine_commands(engine);
  EXPECT_EQ(option_of(commands["main.cpp"], "-std="), "-std=gnu++14") << engine.out;
  EXPECT_EQ(option_of(commands["strict.cppm"], "-std="), "-std=c++20") << engine.out;
}

// A project built by its own script, importing the modules of a dependency
// kept in a folder with a CMakeLists.txt and a Makefile of its own: the
// inferred model takes in the dependency's units it imports (a partition
// through its interface), not the rest of the dependency.
TEST(CheckCommand, an_inferred_project_takes_in_the_modules_it_imports_from_a_nested_project) {
  if (!has_clangd_22()) GTEST_SKIP() << "clang++-22 or clangd-22 is not installed";
  Project project("inferred-submodule");
  std::string const root = project.root().string();
  Ran engine = project.marnel({"model", "--root", root, "--export", "engine"});
  ASSERT_EQ(engine.code, 0) << engine.err;
  std::vector<std::string> files;
  for (auto const& [file, arguments] : engine_commands(engine)) files.push_back(file);
  EXPECT_EQ(files, (std::vector<std::string>{"core-detail.cppm", "core.cppm", "main.cpp"})) << engine.out;

  Ran check = project.marnel({"check", "--clangd", clangd_22(), "--root", root, "app/main.cpp"});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("\nsource    inferred "), std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("\nissue "), std::string::npos) << check.out;
  EXPECT_EQ(last_line(check.out), "clangd    exit 0\n") << check.out;
}

TEST(CheckCommand, hands_the_engine_the_file_and_the_planned_database) {
  Project project("std-chain");
  fs::path const engine = write_stand_in(project);
  fs::create_directories(project.root() / "sub");
  std::ofstream(project.root() / "sub" / "extra.cpp") << "int extra() { return 1; }\n";
  std::ofstream(project.root() / "compile_commands.json") << "[]\n";

  // No --root: the project above the file's folder.
  Ran check = project.marnel({"check", "--clangd", engine.string(), "sub/extra.cpp"});
  std::string const root = project.root().string();
  EXPECT_EQ(check.code, 1) << check.out << check.err;
  EXPECT_TRUE(check.out.starts_with("root      " + root + "\n")) << check.out;
  std::string const file = root + "/sub/extra.cpp";
  EXPECT_NE(check.out.find("ran in " + root + ": --check=" + file +
                           " --experimental-modules-support --compile-commands-dir="),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(" --log=error\nclangd    exit 3\n"), std::string::npos) << check.out;

  // Untrusted: the loader runs no tool, the engine's check still runs.
  Ran untrusted = project.marnel({"check", "--clangd", engine.string(), "--untrusted", "sub/extra.cpp"});
  EXPECT_NE(untrusted.out.find("\nclangd    exit 3\n"), std::string::npos) << untrusted.out;

  // The database folder in the shared temporary directory is refused when
  // it is a link: whoever made it would choose the engine's arguments.
  fs::path folder;
  for (auto const& entry : fs::directory_iterator(project.path("tmp"))) {
    if (entry.path().filename().string().starts_with("marnel-check-")) folder = entry.path();
  }
  ASSERT_FALSE(folder.empty());
  fs::remove_all(folder);
  fs::create_directories(project.path("elsewhere"));
  fs::create_directory_symlink(project.path("elsewhere"), folder);
  Ran linked = project.marnel({"check", "--clangd", engine.string(), "sub/extra.cpp"});
  EXPECT_EQ(linked.code, 2);
  EXPECT_NE(linked.err.find("check: " + folder.string() + " is a link or belongs to another user; remove it\n"),
            std::string::npos)
      << linked.err;
  EXPECT_TRUE(fs::is_empty(project.path("elsewhere")));

  // A file outside any project is its own folder's project.
  fs::path lonely = project.path("lonely");
  fs::create_directories(lonely);
  std::ofstream(lonely / "x.cpp") << "int main() {}\n";
  Ran alone = project.marnel({"check", "--clangd", engine.string(), (lonely / "x.cpp").string()});
  EXPECT_TRUE(alone.out.starts_with("root      " + lonely.string() + "\n")) << alone.out;
}

// A unit whose command cannot be made (its response file lies outside the
// project) is counted and named as left out, and the engine is not run on
// it with flags of its own guessing; the unit beside it is checked.
TEST(CheckCommand, a_unit_left_out_for_its_response_file_is_named_and_not_checked) {
  Project project("std-chain");
  fs::path const engine = write_stand_in(project);
  std::string const root = project.root().string();
  fs::path const home = project.path("home");
  fs::create_directories(home / ".aws");
  std::ofstream(home / ".aws" / "credentials") << "[default]\n";
  std::ofstream(project.root() / "left.cpp") << "int left;\n";
  std::ofstream(project.root() / "kept.cpp") << "int kept;\n";
  auto entries = nlohmann::json::array();
  for (std::string name : {"left.cpp", "kept.cpp"}) {
    std::string const file = root + "/" + name;
    nlohmann::json arguments = {"clang++-22", "-std=c++23"};
    if (name == "left.cpp") arguments.push_back("@" + (home / ".aws" / "credentials").string());
    for (std::string word : {"-c", file.c_str()}) arguments.push_back(word);
    entries.push_back({{"directory", root}, {"file", file}, {"arguments", arguments}});
  }
  std::ofstream(project.root() / "compile_commands.json") << entries.dump();

  Ran left = project.marnel({"check", "--clangd", engine.string(), "--root", root, "left.cpp"});
  EXPECT_EQ(left.code, 1) << left.out << left.err;
  EXPECT_NE(left.out.find(", 1 left out\nleft out  " + root + "/left.cpp\n"), std::string::npos) << left.out;
  EXPECT_EQ(left.out.find("ran in "), std::string::npos) << left.out;
  EXPECT_EQ(last_line(left.out), "clangd    not run: left.cpp is left out of the engine database\n") << left.out;

  Ran kept = project.marnel({"check", "--clangd", engine.string(), "--root", root, "kept.cpp"});
  EXPECT_NE(kept.out.find("ran in " + root + ": --check=" + root + "/kept.cpp"), std::string::npos) << kept.out;
  EXPECT_EQ(last_line(kept.out), "clangd    exit 3\n") << kept.out;
}

TEST(CheckCommand, without_an_engine_the_plan_decides_the_code) {
  if (!os::env::find_executable("clang++-22")) GTEST_SKIP() << "clang++-22 is not installed";
  Project project("std-chain");
  std::string const missing = project.path("no-clangd").string();
  auto database = [&](std::vector<std::string> files) {
    auto entries = nlohmann::json::array();
    for (std::string const& file : files) {
      entries.push_back({{"directory", project.root().string()},
                         {"file", file},
                         {"arguments", {"clang++-22", "-std=c++23", "-c", file}}});
    }
    std::ofstream(project.root() / "compile_commands.json") << entries.dump();
  };

  // main.cpp imports b, which nothing the database lists provides; a listed
  // source that is gone is passed over.
  database({"gone.cpp", "main.cpp"});
  Ran check = project.marnel({"check", "--clangd", missing, "main.cpp"});
  EXPECT_EQ(check.code, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("\nissue     [unresolved-module] "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("\nmodule    main.cpp:1: "), std::string::npos) << check.out;
  EXPECT_TRUE(check.out.ends_with("\nclangd    not found; skipped the semantic check\n")) << check.out;

  EXPECT_NE(check.err.find("check: no clangd at " + missing + "\n"), std::string::npos) << check.err;

  // No clangd named, no payload and none on the path: the plan alone
  // decides.
  std::ofstream(project.root() / "plain.cpp") << "int main() {}\n";
  database({"plain.cpp"});
  fs::path const bin = project.path("bin");
  fs::path const no_payload = project.path("no-payload");
  fs::create_directories(bin);
  fs::create_directories(no_payload);
  fs::create_symlink(*os::env::find_executable("clang++-22"), bin / "clang++-22");
  Ran plain = project.marnel({"check", "--payload", no_payload.string(), "plain.cpp"}, {}, {{"PATH", bin.string()}});
  EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_EQ(plain.out.find("\nissue "), std::string::npos) << plain.out;
  EXPECT_TRUE(plain.out.ends_with("\nclangd    not found; skipped the semantic check\n")) << plain.out;

  // A clangd the user named that is not there fails the check, plan or not.
  Ran named = project.marnel({"check", "--clangd", missing, "plain.cpp"});
  EXPECT_EQ(named.code, 1) << named.out << named.err;
  EXPECT_TRUE(named.out.ends_with("\nclangd    not found; skipped the semantic check\n")) << named.out;
  EXPECT_NE(named.err.find("check: no clangd at " + missing + "\n"), std::string::npos) << named.err;
}

// A payload whose engine lies outside it, or whose runner no longer
// matches its digest, is refused by `check` as by the server: the problem
// is named, in the account, the report and the workspace's status, and
// neither the damaged runner nor a clangd found on the search path runs in
// its place. A sound payload is checked and runs.
TEST(CheckCommand, a_damaged_payload_is_named_and_nothing_runs_in_its_place) {
  Project project("std-chain");
  std::ofstream(project.root() / "compile_commands.json") << "[]\n";
  fs::path const ran = project.path("ran");
  auto script = [&](fs::path const& at, std::string const& name) {
    fs::create_directories(at.parent_path());
    std::ofstream(at) << "#!/bin/sh\n"
                         "if [ \"$1\" = --version ] || [ \"$2\" = --version ]; then echo 'clangd version 22.1.8'; "
                         "exit 0; fi\n"
                         "echo " +
                             name + " >> '" + ran.string() +
                             "'\n"
                             "exit 0\n";
    fs::permissions(at, fs::perms::owner_all);
  };
  fs::path const bin = project.path("bin");
  script(bin / "clangd", "path-clangd");
  script(project.path("outside/clangd"), "outside-clangd");
  project.search_path = bin.string() + ":/usr/bin:/bin";
  auto digest = [](fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return nlohmann::json{{"size", bytes.size()}, {"sha256", base::sha256_hex(bytes)}};
  };

  struct Case {
    char const* name;
    std::string engine;  // as payload.json writes it
    bool runner_changed = false;
    std::string problem;     // as `check` prints it; empty: sound
    bool truncated = false;  // payload.json cut in the middle
  };
  std::string const absolute_engine = project.path("outside/clangd").string();
  for (Case const& c : {
           Case{"absolute", absolute_engine, false,
                "payload.json names the engine " + absolute_engine + ", outside the payload"},
           Case{"climbs-out", "../outside/clangd", false,
                "payload.json names the engine ../outside/clangd, outside the payload"},
           Case{"runner-changed", "clangd/bin/clangd", true, "bin/qvrun does not match the payload manifest"},
           Case{"truncated", "clangd/bin/clangd", false, "payload.json does not parse as JSON", true},
           Case{"sound", "clangd/bin/clangd", false, ""},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove(ran);
    fs::path const payload = project.path(std::string("payload-") + c.name);
    script(payload / "bin/qvrun", "runner");
    script(payload / "clangd/bin/clangd", "image");
    nlohmann::json files = {{"bin/qvrun", digest(payload / "bin/qvrun")},
                            {"clangd/bin/clangd", digest(payload / "clangd/bin/clangd")}};
    if (c.runner_changed) std::ofstream(payload / "bin/qvrun", std::ios::app) << "# changed\n";  // same size below
    if (c.runner_changed) files["bin/qvrun"]["size"] = fs::file_size(payload / "bin/qvrun");
    std::ofstream(payload / "payload.json") << nlohmann::json{
        {"payload-version", 3},
        {"clangd", {{"path", c.engine}, {"runner", "bin/qvrun"}, {"version", "22.1.8"}}},
        {"files", files}}.dump();
    if (c.truncated) fs::resize_file(payload / "payload.json", fs::file_size(payload / "payload.json") / 2);

    Ran check = project.marnel({"check", "--payload", payload.string(), "main.cpp"});
    std::string const runs = fs::exists(ran) ? *os::fs::read(ran.string()) : std::string();
    if (c.problem.empty()) {
      EXPECT_EQ(check.code, 0) << check.out << check.err;
      EXPECT_NE(check.out.find("\npayload   sound\n"), std::string::npos) << check.out;
      EXPECT_EQ(runs, "runner\n");
      continue;
    }
    EXPECT_EQ(check.code, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("\npayload   " + c.problem + "\n"), std::string::npos) << check.out;
    EXPECT_TRUE(check.out.ends_with("\nclangd    not run: the payload is corrupt or was modified; reinstall it\n"))
        << check.out;
    EXPECT_EQ(runs, "") << "nothing runs in the damaged payload's place";

    // The headless workspace refuses it too, and its report and status
    // name the problem.
    Ran report = project.marnel({"report", "--payload", payload.string(), "--root", project.root().string()});
    ASSERT_EQ(report.code, 0) << report.err;
    auto const document = nlohmann::json::parse(report.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << report.out;
    EXPECT_EQ(document["payload"]["corrupt"], true) << document["payload"];
    ASSERT_FALSE(document["payload"]["problems"].empty()) << document["payload"];
    EXPECT_EQ(document["payload"]["problems"][0]["problem"].get<std::string>(),
              c.runner_changed ? std::string("does not match the payload manifest") : c.problem);
    std::string const status = document["roots"][0].dump();
    EXPECT_NE(status.find("the extension's payload is corrupt or was modified (" + c.problem + ")"), std::string::npos)
        << status;
    EXPECT_EQ(fs::exists(ran) ? *os::fs::read(ran.string()) : std::string(), "");
  }
}

// A source far past what the scanner reads is passed over like one that
// cannot be read, not read whole; and --root must name a directory.
TEST(CheckCommand, bounds_what_it_reads_and_refuses_a_root_that_is_no_directory) {
  Project project("std-chain");
  fs::path const engine = write_stand_in(project);
  std::ofstream(project.root() / "compile_commands.json") << "[]\n";
  {
    std::ofstream big(project.root() / "big.cpp");
    big << "import nowhere;\n";
    big.seekp(static_cast<std::streamoff>(project::SCAN_READ_LIMIT) + 1);
    big << "\n";
  }
  Ran check = project.marnel({"check", "--clangd", engine.string(), "big.cpp"});
  EXPECT_EQ(check.code, 1) << check.out << check.err;
  EXPECT_EQ(check.out.find("\nmodule    "), std::string::npos) << check.out;  // its import was not read
  EXPECT_NE(check.out.find("\nclangd    exit 3\n"), std::string::npos) << check.out;

  std::string const file = (project.root() / "big.cpp").string();
  for (char const* command : {"check", "model"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> arguments = {command, "--root", file};
    if (std::string_view(command) == "check") arguments.push_back("big.cpp");
    Ran refused = project.marnel(arguments);
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, std::string(command) + ": no such directory: " + file + "\n");
  }
}

}  // namespace
