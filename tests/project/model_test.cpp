// Workspace keys, database builders, inference and the project loader.
#include "project/model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "project/include_roots.h"
#include "project/infer.h"
#include "tests/toolchain/support.h"
#include "zuvolibs/os/env.h"

namespace {

using toolchain_test::TempDir;

TEST(WorkspaceKey, name_and_hash) {
  // FNV-1a over the path key, from 0x14650fb0739d0383, times 0x100000001b3
  // per byte, worked out by hand for these roots:
  //   "/home/u/My Project (2)" -> a50e04b2f483769e
  //   "/"                      -> 44bd54d473cd3d44
  //   "/w/a-b.c"               -> a3f449275ec4d13d
  EXPECT_EQ(project::workspace_key("/home/u/My Project (2)"), "My_Project__2_-a50e04b2f483769e");
  EXPECT_EQ(project::workspace_key("/home/u/./My Project (2)/"), "My_Project__2_-a50e04b2f483769e");
  EXPECT_EQ(project::workspace_key("/"), "root-44bd54d473cd3d44");
  EXPECT_EQ(project::workspace_key("/w/a-b.c"), "a-b.c-a3f449275ec4d13d");
}

// A scanner over fixed texts, by file name.
project::Scanner texts(std::map<std::string, std::string> by_name) {
  return [by_name](std::string_view path) {
    auto it = by_name.find(std::string(std::filesystem::path(path).filename()));
    return project::scan_source(it == by_name.end() ? "" : it->second, false);
  };
}

toolchain::ToolchainFacts clang(std::string version, std::string target = "x86_64-pc-linux-gnu") {
  toolchain::ToolchainFacts facts;
  facts.family = spec::Family::clang;
  facts.version = std::move(version);
  facts.target = std::move(target);
  facts.driver = "/usr/bin/clang++";
  return facts;
}

TEST(Builders, commands_probe_once_group_by_set_and_skip_c) {
  std::vector<project::CompileCommand> commands = {
      {"/w", "/w/a.cppm", "a.o", {"bin/clang++", "-c", "a.cppm"}},
      {"/w", "/w/b.cpp", "b.o", {"bin/clang++", "-c", "b.cpp"}},
      {"/w", "/w/c.c", "c.o", {"bin/clang++", "-c", "c.c"}},
      {"/w", "/w/d.S", "d.o", {"bin/clang++", "-c", "d.S"}},
      {"/w", "/w/e.asm", "e.o", {"ml64", "e.asm"}},
      {"/w", "/w/f.C", "f.o", {"g++", "-c", "f.C"}},  // .C is C++
      {"/w", "/w/g.cpp", "g.o", {"nothing", "-c", "g.cpp"}},
      {"/w", "/w/h.cpp", "h.o", {}},
  };
  std::vector<std::string> probed;
  project::Prober prober = [&](std::string_view compiler,
                               std::span<std::string const>) -> std::optional<toolchain::ToolchainFacts> {
    probed.emplace_back(compiler);
    if (compiler == "nothing") return std::nullopt;
    toolchain::ToolchainFacts facts = clang(compiler == "g++" ? "12" : "22");
    return facts;
  };
  auto record = project::database_from_commands(
      commands, "w", texts({{"a.cppm", "export module a;"}, {"b.cpp", "module a;\nimport b;"}}), prober);
  EXPECT_EQ(probed, (std::vector<std::string>{"/w/bin/clang++", "g++", "nothing"}));
  auto& sets = record.database.sets;
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].name, "w@clang-22-x86_64-pc-linux-gnu");
  EXPECT_EQ(sets[2].name, "w");
  EXPECT_EQ(sets[2].toolchain, "");
  EXPECT_EQ(sets[0].visible_sets, (std::vector<std::string>{sets[1].name, sets[2].name}));
  ASSERT_EQ(sets[0].translation_units.size(), 2u);
  EXPECT_EQ(sets[0].translation_units[0].role, spec::Role::module_interface);
  EXPECT_EQ(sets[0].translation_units[1].required_modules, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(sets[0].translation_units[1].is_private);
  EXPECT_EQ(sets[1].translation_units.front().source, "/w/f.C");
  EXPECT_EQ(record.notes, (std::vector<std::string>{"cannot probe compiler nothing"}));
  // The toolchain links survive the database's JSON form.
  EXPECT_TRUE(record.database.has_ide);
  auto back = spec::from_json(nlohmann::json::parse(spec::to_json(record.database).dump()), "");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sets[0].toolchain, sets[0].toolchain);
  EXPECT_EQ(back->toolchains.size(), 2u);
}

TEST(Builders, the_probes_run_ahead_of_a_load_are_the_ones_its_database_asks) {
  // Launchers, a compiler named relative to its folder, C and assembly
  // units, arguments that change a probe and ones that do not: a probe run
  // ahead under any other key would be run again by the load.
  std::vector<project::CompileCommand> commands = {
      {"/w", "/w/a.cpp", "a.o", {"ccache", "bin/clang++", "-std=c++23", "-c", "a.cpp"}},
      {"/w", "/w/b.cpp", "b.o", {"bin/clang++", "-O2", "-c", "b.cpp"}},
      {"/w", "/w/c.c", "c.o", {"cc", "-c", "c.c"}},
      {"/w", "/w/d.s", "d.o", {"as", "d.s"}},
      {"/w/sub", "/w/sub/e.cpp", "e.o", {"../bin/clang++", "-m32", "-c", "e.cpp"}},
      {"/w", "/w/f.C", "f.o", {"g++", "--target=aarch64-linux-gnu", "-c", "f.C"}},
      {"/w", "/w/g.cpp", "g.o", {"g++", "--target=aarch64-linux-gnu", "-c", "g.cpp"}},
      {"/w", "/w/h.cpp", "h.o", {}},
  };
  std::vector<toolchain::ProbeRequest> asked;
  project::Prober prober = [&](std::string_view compiler,
                               std::span<std::string const> arguments) -> std::optional<toolchain::ToolchainFacts> {
    asked.push_back({std::string(compiler), {arguments.begin(), arguments.end()}});
    return clang("22");
  };
  (void)project::database_from_commands(commands, "w", texts({}), prober);
  auto ahead = project::probe_requests(commands);
  ASSERT_EQ(ahead.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(ahead[i].driver, asked[i].driver) << i;
    EXPECT_EQ(ahead[i].arguments, asked[i].arguments) << i;
  }
  EXPECT_EQ(asked.size(), 3u);
}

TEST(Builders, enrich_probes_named_toolchains_with_their_target_and_keeps_known_roles) {
  spec::Database database;
  database.generator = spec::Generator{"cmake", "4.0"};
  spec::Toolchain named = clang("19", "aarch64-linux-gnu");
  database.toolchains.emplace_back("tc", named);
  spec::Set set;
  set.name = "s";
  set.toolchain = "tc";
  spec::TranslationUnit known;
  known.source = "/w/k.cpp";
  known.arguments = {"clang++", "-c", "k.cpp"};
  known.role = spec::Role::non_module;
  spec::TranslationUnit unknown = known;
  unknown.source = "/w/u.cppm";
  unknown.role = spec::Role::unknown;
  set.translation_units = {known, unknown};
  database.sets.push_back(set);
  std::vector<std::vector<std::string>> arguments;
  project::Prober prober = [&](std::string_view,
                               std::span<std::string const> a) -> std::optional<toolchain::ToolchainFacts> {
    arguments.emplace_back(a.begin(), a.end());
    return clang("19", "aarch64-linux-gnu");
  };
  std::vector<std::string> scanned;
  project::Scanner scanner = [&](std::string_view path) {
    scanned.emplace_back(path);
    return project::scan_source("export module u;\nimport v;", false);
  };
  auto record = project::enrich_database(database, scanner, prober);
  EXPECT_EQ(arguments, (std::vector<std::vector<std::string>>{{"--target=aarch64-linux-gnu"}}));
  EXPECT_EQ(scanned, (std::vector<std::string>{"/w/u.cppm"}));
  auto const& units = record.database.sets[0].translation_units;
  EXPECT_EQ(units[1].role, spec::Role::unknown);
  EXPECT_EQ(units[1].required_modules, (std::vector<std::string>{"v"}));
  EXPECT_EQ(units[1].provides.front().first, "u");
  EXPECT_TRUE(record.facts.contains("tc"));
  EXPECT_TRUE(record.database.has_ide);
}

TEST(Builders, a_compiler_launcher_is_neither_probed_nor_kept) {
  // Meson with ccache installed, a CMake compiler launcher, a tool's own
  // database: the compiler behind the launcher is probed and starts the unit.
  std::vector<project::CompileCommand> commands = {
      {"/w", "/w/a.cpp", "a.o", {"ccache", "c++", "-c", "a.cpp"}},
      {"/w", "/w/b.cpp", "b.o", {"/usr/bin/sccache", "bin/clang++", "-c", "b.cpp"}},
  };
  std::vector<std::string> probed;
  project::Prober prober = [&](std::string_view compiler,
                               std::span<std::string const>) -> std::optional<toolchain::ToolchainFacts> {
    probed.emplace_back(compiler);
    return clang(compiler == "c++" ? "12" : "22");
  };
  auto record = project::database_from_commands(commands, "w", texts({}), prober);
  EXPECT_EQ(probed, (std::vector<std::string>{"c++", "/w/bin/clang++"}));
  EXPECT_TRUE(record.notes.empty());
  ASSERT_EQ(record.database.sets.size(), 2u);
  EXPECT_EQ(record.database.sets[0].translation_units[0].arguments, (std::vector<std::string>{"c++", "-c", "a.cpp"}));
  EXPECT_EQ(record.database.sets[1].translation_units[0].arguments,
            (std::vector<std::string>{"bin/clang++", "-c", "b.cpp"}));

  spec::Database database;
  spec::Set set;
  set.name = "s";
  spec::TranslationUnit unit;
  unit.source = "/w/a.cpp";
  unit.work_directory = "/w";
  unit.arguments = {"distcc", "/usr/bin/g++", "-c", "a.cpp"};
  unit.role = spec::Role::non_module;
  set.translation_units.push_back(unit);
  database.sets.push_back(set);
  probed.clear();
  auto enriched = project::enrich_database(database, texts({}), prober);
  EXPECT_EQ(probed, (std::vector<std::string>{"/usr/bin/g++"}));
  EXPECT_EQ(enriched.database.sets[0].translation_units[0].arguments,
            (std::vector<std::string>{"/usr/bin/g++", "-c", "a.cpp"}));
  EXPECT_FALSE(enriched.database.sets[0].toolchain.empty());
}

TEST(Infer, layout_skips_build_vcpkg_and_nested_projects) {
  TempDir root;
  root.mkdir("include");
  root.write("src/a.cppm", "export module a;");
  root.write("src/b.C", "import a;");
  root.write("build/x.cpp");
  root.write("Build/y.cpp");  // another case: not a build folder
  root.write("sub/vcpkg.json", "{}");
  root.write("sub/deep/v.cpp");
  root.write("nested/CMakeLists.txt", "project(n)");
  root.write("nested/n.cpp");
  root.write(".hidden/h.cpp");
  root.write("vcpkg.json", "{}");  // at the root: removes nothing
  project::InferOptions options{std::nullopt, "c++23", "clang++", {}};
  auto record = project::infer_database(root.str(), options, project::file_scanner());
  ASSERT_EQ(record.database.sets.size(), 1u);
  spec::Set const& set = record.database.sets[0];
  EXPECT_EQ(set.name, "inferred");
  std::vector<std::string> sources;
  for (auto const& unit : set.translation_units) sources.push_back(unit.source);
  EXPECT_EQ(sources, (std::vector<std::string>{root.str() + "/Build/y.cpp", root.str() + "/src/a.cppm",
                                               root.str() + "/src/b.C"}));
  EXPECT_EQ(set.translation_units[1].arguments,
            (std::vector<std::string>{"clang++", "-std=c++23", "-I" + root.str() + "/include",
                                      "-I" + root.str() + "/src", "-c", root.str() + "/src/a.cppm"}));
  EXPECT_EQ(set.translation_units[1].role, spec::Role::module_interface);
  EXPECT_EQ(set.translation_units[2].required_modules, (std::vector<std::string>{"a"}));
}

// Libraries that keep their headers in include folders of their own: the
// folders whose headers the sources include become include roots, others
// (unused, in build output, in a nested project) do not.
TEST(Infer, include_folders_of_the_project_libraries) {
  TempDir root;
  root.write("libs/core/include/core/meter.h", "#pragma once\n");
  root.write("libs/core/src/core.cpp", "#include \"core/meter.h\"\n");
  root.write("libs/io/include/io.hpp", "#pragma once\n");
  root.write("libs/unused/include/unused/x.h", "#pragma once\n");
  root.write("build/include/core/meter.h", "#pragma once\n");
  root.write("nested/CMakeLists.txt", "project(n)");
  root.write("nested/include/io.hpp", "#pragma once\n");
  root.write("app/main.cpp", "  #  include <io.hpp>\n#include \"core/meter.h\"\nint main() {}\n");
  project::InferOptions options{std::nullopt, "c++23", "clang++", {}};
  auto record = project::infer_database(root.str(), options, project::file_scanner());
  ASSERT_EQ(record.database.sets.size(), 1u);
  EXPECT_EQ(record.database.sets[0].baseline_arguments,
            (std::vector<std::string>{"-std=c++23", "-I" + root.str() + "/libs/core/include",
                                      "-I" + root.str() + "/libs/io/include"}));
  for (auto const& unit : record.database.sets[0].translation_units) {
    EXPECT_TRUE(std::ranges::contains(unit.arguments, "-I" + root.str() + "/libs/core/include")) << unit.source;
  }
}

TEST(Infer, included_names) {
  EXPECT_EQ(project::included_names("#include \"a/b.h\"\n  # include <c.hpp> // x\n#include_next <d.h>\n"
                                    "#include MACRO\n#include \"\"\n#import <e.h>\n#include \"open\n// #include <f.h>"),
            (std::vector<std::string>{"a/b.h", "c.hpp"}));
}

TEST(Infer, standards_and_msvc_flags) {
  auto standard = [](spec::Family family, std::string version) {
    toolchain::ToolchainFacts facts;
    facts.family = family;
    facts.version = std::move(version);
    return project::inferred_language_standard(facts);
  };
  EXPECT_EQ(standard(spec::Family::clang, "19.1.0"), "c++2c");
  EXPECT_EQ(standard(spec::Family::clang, "20"), "c++26");
  EXPECT_EQ(standard(spec::Family::clang, "16"), "c++23");
  EXPECT_EQ(standard(spec::Family::gcc, "13.2"), "c++23");
  EXPECT_EQ(standard(spec::Family::gcc, "14"), "c++26");
  EXPECT_EQ(standard(spec::Family::msvc, "19.40"), "c++26");
  EXPECT_EQ(project::inferred_language_standard(std::nullopt), "c++26");

  TempDir root;
  root.write("src/m.ixx", "export module m;");
  toolchain::ToolchainFacts msvc;
  msvc.family = spec::Family::msvc;
  msvc.driver = "C:/VS/cl.exe";
  project::InferOptions options{msvc, "c++23", "ignored", {}};
  auto record = project::infer_database(root.str(), options, project::file_scanner());
  EXPECT_EQ(record.database.sets[0].translation_units[0].arguments,
            (std::vector<std::string>{"C:/VS/cl.exe", "/std:c++latest", "/EHsc", "/permissive-", "/MD",
                                      "/I" + root.str() + "/src", "/c", root.str() + "/src/m.ixx"}));
  EXPECT_EQ(record.database.sets[0].toolchain, "msvc-unknown-unknown");
}

bool has(std::vector<project::ModelIssue> const& list, std::string_view code) {
  return std::ranges::any_of(list, [&](project::ModelIssue const& i) { return i.code == code; });
}

TEST(Loader, untrusted_and_explicit_databases) {
  TempDir root;
  root.write("CMakeLists.txt", "project(p)");
  root.write("a.cpp", "int main() {}");
  project::LoadOptions options;
  auto untrusted = project::load_project(root.str(), options);
  EXPECT_EQ(untrusted.source, project::SourceKind::inferred);
  EXPECT_EQ(untrusted.tier, 4);
  EXPECT_EQ(untrusted.level, 2);
  EXPECT_EQ(untrusted.kind, "semantic-kit");
  EXPECT_EQ(untrusted.stdlib, "none");
  EXPECT_EQ(untrusted.watch.size(), 8u);
  EXPECT_TRUE(has(untrusted.issues, "toolchain-not-found"));
  EXPECT_FALSE(has(untrusted.issues, "model-fallback"));

  // An explicit database naming only missing sources falls back, with
  // discovery off.
  root.write("db.json", R"({"version": 1, "revision": 0, "sets": [{"name": "s", "family-name": "s",
    "visible-sets": [], "baseline-arguments": [], "translation-units": [{"source": "gone.cpp",
    "work-directory": ")" + root.str() +
                            R"(", "arguments": ["clang++", "-c", "gone.cpp"], "object": "",
    "private": false, "provides": [], "requires": []}]}]})");
  options.trusted = true;
  options.database = "db.json";
  options.discovery = false;
  auto fallback = project::load_project(root.str(), options);
  EXPECT_EQ(fallback.detected, project::SourceKind::build_database);
  EXPECT_EQ(fallback.source, project::SourceKind::inferred);
  EXPECT_TRUE(has(fallback.issues, "model-fallback"));
  EXPECT_TRUE(has(fallback.notices, "build-discovery-off"));
  ASSERT_EQ(fallback.watch.size(), 9u);
  EXPECT_EQ(fallback.watch[0], root.str() + "/db.json");
}

TEST(Loader, modules_fixture_inferred_with_real_clang) {
  // The fixture has no build description: its sources are scanned, and
  // clang++-22 with libc++ is the configured compiler.
  std::string fixture = std::string(MARNEL_SOURCE_DIR) + "/tests/fixtures/modules";
  TempDir cache;
  toolchain::ProbeCache probes(cache.str() + "/toolchains/probe.json");
  project::LoadOptions options;
  options.trusted = true;
  options.runner = toolchain::process_runner(20000);
  options.probe_cache = &probes;
  options.compiler = "clang++-22";
  options.discover_compilers = false;
  auto model = project::load_project(fixture, options);
  EXPECT_EQ(model.source, project::SourceKind::inferred);
  ASSERT_EQ(model.database.sets.size(), 1u);
  std::map<std::string, spec::Role> roles;
  for (auto const& unit : model.database.sets[0].translation_units) {
    roles[std::string(std::filesystem::path(unit.source).filename())] = *unit.role;
  }
  EXPECT_EQ(roles["a.cppm"], spec::Role::module_interface);
  EXPECT_EQ(roles["a_part.cppm"], spec::Role::module_partition_interface);
  EXPECT_EQ(roles["a_impl.cpp"], spec::Role::module_implementation);
  EXPECT_EQ(roles["main.cpp"], spec::Role::non_module);
  // clang++-22 has its std module only with libc++ here, which it does not
  // choose by default: it is taken with libc++, and so is every command.
  EXPECT_FALSE(has(model.issues, "toolchain-not-found"));
  EXPECT_EQ(model.stdlib, "libc++ 22.1.8");
  for (auto const& unit : model.database.sets[0].translation_units) {
    EXPECT_TRUE(std::ranges::contains(unit.arguments, "-stdlib=libc++")) << unit.source;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(cache.str() + "/toolchains/probe.json"));
}

}  // namespace

namespace {

TEST(Loader, a_build_tree_is_never_the_home_or_above_it) {
  TempDir dir;
  std::string const home = dir.str() + "/home/ann";
  std::filesystem::create_directories(home + "/build");
  os::env::detail::ScopedVariables env{{"HOME", home}};
  EXPECT_TRUE(project::may_be_build_tree(home + "/build"));
  EXPECT_TRUE(project::may_be_build_tree(dir.str() + "/elsewhere"));
  EXPECT_FALSE(project::may_be_build_tree(home));
  EXPECT_FALSE(project::may_be_build_tree(dir.str() + "/home"));
  EXPECT_FALSE(project::may_be_build_tree("/"));
  EXPECT_FALSE(project::may_be_build_tree(""));
}

TEST(Loader, modules_fixture_through_compile_commands_with_real_clang) {
  // compile_commands.json made by the fixture's script for clang++-22 with
  // libc++, read by the compile_commands provider, its compiler probed.
  TempDir root;
  std::string fixture = std::string(MARNEL_SOURCE_DIR) + "/tests/fixtures/modules";
  for (auto const& entry : std::filesystem::directory_iterator(fixture)) {
    std::filesystem::copy(entry.path(), root.str() + "/" + entry.path().filename().string());
  }
  std::string script = "bash '" + fixture + "/make-compile-commands' '" + root.str() + "'";
  ASSERT_EQ(std::system(script.c_str()), 0);
  TempDir cache;
  toolchain::ProbeCache probes(cache.str() + "/toolchains/probe.json");
  project::LoadOptions options;
  options.trusted = true;
  options.cache_directory = cache.str() + "/workspace";
  options.runner = toolchain::process_runner(20000);
  options.probe_cache = &probes;
  auto model = project::load_project(root.str(), options);
  EXPECT_EQ(model.detected, project::SourceKind::compile_commands);
  EXPECT_EQ(model.source, project::SourceKind::compile_commands);
  EXPECT_EQ(model.tier, 3);
  EXPECT_EQ(model.kind, "build-toolchain");
  EXPECT_EQ(model.compiler, "clang 22.1.8");
  EXPECT_EQ(model.stdlib, "libc++ 22.1.8");
  EXPECT_EQ(model.target, "x86_64-pc-linux-gnu");
  EXPECT_TRUE(model.facts.contains("clang-22.1.8-x86_64-pc-linux-gnu"));
  EXPECT_TRUE(model.issues.empty()) << model.issues.front().code << ": " << model.issues.front().message;
  ASSERT_EQ(model.database.sets.size(), 1u);
  std::map<std::string, std::vector<std::string>> requires_of;
  for (auto const& unit : model.database.sets[0].translation_units) {
    requires_of[std::string(std::filesystem::path(unit.source).filename())] = unit.required_modules;
  }
  EXPECT_EQ(requires_of.size(), 5u);
  // Response files are read below the folder of the database read.
  EXPECT_FALSE(model.build_trees.empty());
  for (std::string const& tree : model.build_trees) EXPECT_TRUE(base::is_within(tree, model.root, false)) << tree;
  auto manifests = project::module_manifests(model, nullptr);
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].origin, "stdlib");
  EXPECT_TRUE(std::filesystem::is_regular_file(manifests[0].path));
}

}  // namespace

namespace {

TEST(Loader, imports_on_lines_the_command_skips_are_not_required) {
  // The fixture offers the standard module under #ifdef PROJECT_IMPORT_STD
  // and includes the headers otherwise. Inferred, nothing defines it: main.cpp
  // needs shapes alone and is a plain unit; a database whose commands define
  // it makes both need std.
  std::string fixture = std::string(MARNEL_SOURCE_DIR) + "/tests/fixtures/conditional-imports";
  auto facts = [](project::ProjectModel const& model) {
    std::map<std::string, std::pair<spec::Role, std::vector<std::string>>> out;
    for (auto const& unit : model.database.sets.at(0).translation_units) {
      out[std::string(std::filesystem::path(unit.source).filename())] = {*unit.role, unit.required_modules};
    }
    return out;
  };
  project::LoadOptions options;
  options.trusted = true;
  options.compiler = "kit";
  auto inferred = facts(project::load_project(fixture, options));
  EXPECT_EQ(inferred["main.cpp"], std::pair(spec::Role::non_module, std::vector<std::string>{"shapes"}));
  EXPECT_EQ(inferred["shapes.cppm"], std::pair(spec::Role::module_interface, std::vector<std::string>{}));

  TempDir root;
  for (auto const& entry : std::filesystem::directory_iterator(fixture)) {
    std::filesystem::copy(entry.path(), root.str() + "/" + entry.path().filename().string());
  }
  std::string units;
  for (std::string name : {"shapes.cppm", "main.cpp"}) {
    if (!units.empty()) units += ",";
    units += R"({"source": ")" + name + R"(", "work-directory": ")" + root.str() +
             R"(", "arguments": ["clang++-22", "-std=c++23", "-DPROJECT_IMPORT_STD", "-c", ")" + name +
             R"("], "object": "", "private": false, "provides": [], "requires": []})";
  }
  root.write("db.json", R"({"version": 1, "revision": 0, "sets": [{"name": "s", "family-name": "s",
    "visible-sets": [], "baseline-arguments": [], "translation-units": [)" +
                            units + "]}]}");
  options.database = "db.json";
  options.discovery = false;
  auto defined = facts(project::load_project(root.str(), options));
  EXPECT_EQ(defined["main.cpp"], std::pair(spec::Role::non_module, (std::vector<std::string>{"std", "shapes"})));
  EXPECT_EQ(defined["shapes.cppm"], std::pair(spec::Role::module_interface, std::vector<std::string>{"std"}));
}

TEST(Loader, loads_of_one_workspace_run_one_at_a_time) {
  TempDir root;
  for (int i = 0; i < 8; ++i) root.write(std::format("s{}.cpp", i), "int x;");
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  project::LoadOptions options;
  options.scanner = [&](std::string_view) {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
    return project::scan_source("", false);
  };
  std::vector<std::thread> loads;
  for (int i = 0; i < 4; ++i) loads.emplace_back([&] { project::load_project(root.str(), options); });
  for (auto& t : loads) t.join();
  EXPECT_EQ(most.load(), 1);
}

// The scan that plans while the producer runs: it answers while a load of
// the same root is held up in a tool run (as a build tool waiting for the
// login shell would be), with the compiler it probed, having read no build
// description, run no build tool and saved no probe.
TEST(Loader, a_scan_only_load_runs_beside_a_held_one_with_a_probed_compiler) {
  TempDir root;
  root.write("CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(p CXX)\n");
  root.write("a.cpp", "int main() {}");
  std::mutex lock;
  std::condition_variable changed;
  bool running = false;
  bool released = false;
  project::LoadOptions held;
  held.trusted = true;
  held.compiler = "c++";
  held.discover_compilers = false;
  held.runner = [&](std::span<std::string const>) -> std::expected<os::process::bounded_output, base::Error> {
    std::unique_lock guard(lock);
    running = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
    return base::fail("probe", "no compiler here");
  };
  std::thread producer([&] { (void)project::load_project(root.str(), held); });
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return running; });
  }
  TempDir cache;
  toolchain::ProbeCache probes(cache.str() + "/toolchains/probe.json");
  project::LoadOptions scan;
  scan.scan_only = true;
  scan.trusted = true;
  scan.cache_directory = cache.str() + "/instance";
  scan.compiler = "clang++-22";
  scan.discover_compilers = false;
  scan.runner = toolchain::process_runner(20000);
  scan.probe_cache = &probes;
  // Only a hang is caught by the bound: the scan would otherwise wait for
  // the release below for ever.
  auto answer = std::async(std::launch::async, [&] { return project::load_project(root.str(), scan); });
  bool const answered = answer.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  {
    std::lock_guard guard(lock);
    released = true;
  }
  changed.notify_all();
  producer.join();
  ASSERT_TRUE(answered);
  project::ProjectModel const model = answer.get();
  EXPECT_EQ(model.detected, project::SourceKind::cmake);
  EXPECT_EQ(model.source, project::SourceKind::inferred);
  EXPECT_EQ(model.kind, "build-toolchain");
  EXPECT_FALSE(has(model.issues, "toolchain-not-found"));
  EXPECT_FALSE(has(model.issues, "untrusted-workspace"));
  EXPECT_FALSE(has(model.issues, "model-fallback"));
  EXPECT_FALSE(std::filesystem::exists(scan.cache_directory));
  EXPECT_FALSE(std::filesystem::exists(cache.str() + "/toolchains/probe.json"));
}

// The scan that plans while a build tool configures takes the database the
// project's own build wrote beside the build description: its commands,
// not guessed ones. An untrusted workspace's is not read.
TEST(Loader, a_scan_only_load_reads_the_projects_own_database_beside_a_build_description) {
  TempDir root;
  root.write("CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(p CXX)\n");
  root.write("main.cpp", "int main() { return VALUE; }");
  root.write("compile_commands.json", std::format(R"([{{"directory": "{}", "file": "main.cpp",
    "arguments": ["clang++-22", "-std=c++20", "-DVALUE=7", "-c", "main.cpp"]}}])",
                                                  root.str()));
  project::LoadOptions scan;
  scan.scan_only = true;
  scan.trusted = true;
  scan.discover_compilers = false;
  project::ProjectModel const own = project::load_project(root.str(), scan);
  EXPECT_EQ(own.detected, project::SourceKind::cmake);
  EXPECT_EQ(own.source, project::SourceKind::compile_commands);
  ASSERT_EQ(own.database.sets.size(), 1u);
  ASSERT_EQ(own.database.sets[0].translation_units.size(), 1u);
  EXPECT_TRUE(std::ranges::contains(own.database.sets[0].translation_units[0].arguments, "-DVALUE=7"));

  scan.trusted = false;
  EXPECT_EQ(project::load_project(root.str(), scan).source, project::SourceKind::inferred);
}

// A first start probes the root database's compilers ahead of the load,
// then reads that database twice side by side: the provisional load and the
// build tool's own. Each compiler is asked once among the three.
TEST(Loader, the_loads_beside_a_probe_run_ahead_ask_each_compiler_once) {
  TempDir root;
  std::string const compiler = root.write("bin/clang++-22", "#!/bin/sh\n");
  root.write("CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(p CXX)\n");
  root.write("main.cpp", "int main() { return VALUE; }");
  std::string const database = root.write("compile_commands.json", std::format(R"([{{"directory": "{}",
    "file": "main.cpp", "arguments": ["{}", "-std=c++20", "-DVALUE=7", "-c", "main.cpp"]}}])",
                                                                               root.str(), compiler));
  std::atomic<int> asked = 0;
  toolchain::ProcessRunner runner =
      [&](std::span<std::string const> command) -> std::expected<os::process::bounded_output, base::Error> {
    os::process::bounded_output out;
    std::string const& query = command.back();
    if (query == "-print-resource-dir") {
      ++asked;
      out.error = "clang version 22.1.8\nTarget: x86_64-pc-linux-gnu\n";
      out.output = "/usr/lib/llvm/lib/clang\n";
    }
    if (query == "-print-library-module-manifest-path") out.output = "<NOT PRESENT>";
    return out;
  };
  project::probe_compile_commands_ahead(database, runner, nullptr, 1u << 20);
  ASSERT_EQ(asked, 1);

  TempDir cache;
  auto load = [&](bool scan_only) {
    project::LoadOptions options;
    options.scan_only = scan_only;
    options.trusted = true;
    options.discover_compilers = false;
    options.run_build_tools = false;
    options.cache_directory = cache.str() + (scan_only ? "/scan" : "/producer");
    options.runner = runner;
    options.share_probes = true;
    return std::async(std::launch::async, [&root, options] { return project::load_project(root.str(), options); });
  };
  auto provisional = load(true);
  auto producer = load(false);
  for (project::ProjectModel const& model : {provisional.get(), producer.get()}) {
    EXPECT_EQ(model.source, project::SourceKind::compile_commands);
    EXPECT_EQ(model.compiler, "clang 22.1.8");
  }
  EXPECT_EQ(asked, 1);
}

// Without a build description every compiler found is probed, and asked
// at once: the one taken, the first in order that gives module semantics,
// is often the last found, as Debian's clang++-22 beside an older clang++.
// Each probe holds its first query until all have started, so probes taken
// a few at a time never meet (the bound only stops a hang).
TEST(Loader, discovered_compilers_are_asked_at_once_and_the_first_usable_in_order_is_taken) {
  TempDir dir;
  for (std::string name : {"c++", "clang++", "clang++-22", "clang++-19"}) {
    std::string program = dir.write("bin/" + name, "#!/bin/sh\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  std::string manifest = dir.write("llvm/lib/libc++.modules.json", "{}");
  std::string root = dir.mkdir("project");
  dir.write("project/main.cpp", "int main() {}");
  os::env::detail::ScopedVariables variables{{"PATH", dir.str() + "/bin"}, {"HOME", dir.str() + "/home"}};
  // c++ has no std module, clang++ is too old to print a manifest,
  // clang++-22 has one only with libc++, clang++-19 has one either way.
  constexpr int REQUESTS = 7;  // c++; each clang as it is and with libc++
  std::mutex lock;
  std::condition_variable all_started;
  int started = 0;
  bool met = true;
  project::LoadOptions options;
  options.trusted = true;
  options.runner =
      [&](std::span<std::string const> command) -> std::expected<os::process::bounded_output, base::Error> {
    std::string name(base::file_name(command.front()));
    std::string query = command.back();
    bool libcxx = std::ranges::contains(command, std::string("-stdlib=libc++"));
    if (query == "-print-resource-dir" || query == "-dumpmachine") {
      std::unique_lock guard(lock);
      ++started;
      all_started.notify_all();
      if (!all_started.wait_for(guard, std::chrono::seconds(15), [&] { return started >= REQUESTS; })) met = false;
    }
    os::process::bounded_output out;
    if (name == "c++") {
      if (query == "-dumpmachine") out.output = "x86_64-linux-gnu\n";
      if (query == "-dumpfullversion") out.output = "12\n";
      if (query == "-print-file-name=libstdc++.modules.json") out.output = "libstdc++.modules.json\n";
      if (query == "-print-libgcc-file-name") out.output = "/usr/lib/gcc/x86_64-linux-gnu/12/libgcc.a\n";
      return out;
    }
    std::string version = name == "clang++" ? "14.0.6" : name == "clang++-22" ? "22.1.8" : "19.1.7";
    bool has_manifest = name == "clang++-19" || (name == "clang++-22" && libcxx);
    if (query == "-print-resource-dir") {
      out.error = "clang version " + version + "\nTarget: x86_64-pc-linux-gnu\n";
      out.output = "/usr/lib/llvm/lib/clang\n";
    }
    if (query == "-print-library-module-manifest-path") out.output = has_manifest ? manifest : "<NOT PRESENT>";
    if (query == "-print-file-name=libstdc++.modules.json") out.output = "libstdc++.modules.json\n";
    return out;
  };
  auto model = project::load_project(root, options);
  EXPECT_TRUE(met);
  EXPECT_EQ(started, REQUESTS);
  EXPECT_EQ(model.source, project::SourceKind::inferred);
  EXPECT_EQ(model.compiler, "clang 22.1.8");
  EXPECT_EQ(model.stdlib, "libc++ 22.1.8");
  ASSERT_EQ(model.database.sets.size(), 1u);
  ASSERT_FALSE(model.database.sets[0].translation_units.empty());
  auto const& arguments = model.database.sets[0].translation_units.front().arguments;
  EXPECT_EQ(base::file_name(arguments.front()), "clang++-22");
  EXPECT_TRUE(std::ranges::contains(arguments, "-stdlib=libc++"));
}

TEST(Loader, without_a_cache_folder_no_build_tool_runs) {
  // A provider would configure into its state folder; without the
  // workspace's cache folder that would be the server's working directory.
  TempDir root;
  root.write("CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(p CXX)\n");
  root.write("a.cpp", "int main() {}");
  project::LoadOptions options;
  options.trusted = true;
  options.runner = toolchain::process_runner(20000);
  options.discover_compilers = false;
  auto before = std::filesystem::current_path();
  auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(before), std::filesystem::directory_iterator());
  };
  auto count = entries();
  auto model = project::load_project(root.str(), options);
  EXPECT_EQ(model.detected, project::SourceKind::cmake);
  EXPECT_EQ(model.source, project::SourceKind::inferred);
  auto refused = std::ranges::find(model.issues, "no-cache-folder", &project::ModelIssue::code);
  ASSERT_NE(refused, model.issues.end());
  EXPECT_EQ(refused->message, "the workspace has no cache folder, so cmake was not run");
  EXPECT_EQ(entries(), count);
}

}  // namespace

namespace {

TEST(Usability, what_gives_module_semantics) {
  TempDir dir;
  std::string manifest = dir.write("libc++.modules.json", "{}");
  toolchain::ToolchainFacts facts = clang("22");
  EXPECT_FALSE(project::usable_for_semantics(facts));  // no standard library
  facts.stdlib = spec::Stdlib{"libc++", "22", dir.str() + "/missing.json"};
  EXPECT_FALSE(project::usable_for_semantics(facts));
  facts.stdlib->module_metadata = manifest;
  EXPECT_TRUE(project::usable_for_semantics(facts));
  facts.apple_clang = true;
  EXPECT_FALSE(project::usable_for_semantics(facts));
  EXPECT_FALSE(project::visual_studio_notice(facts));

  toolchain::ToolchainFacts msvc;
  msvc.family = spec::Family::msvc;
  msvc.stdlib = spec::Stdlib{"msvc-stl", "14.36", manifest};
  EXPECT_FALSE(project::usable_for_semantics(msvc));  // no MSVC environment
  msvc.msvc = toolchain::MsvcEnvironment{"C:/VS/14.36", "14.36.32532", "", ""};
  EXPECT_TRUE(project::usable_for_semantics(msvc));
  msvc.stdlib->module_metadata.clear();
  auto notice = project::visual_studio_notice(msvc);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->code, "msvc-without-std-module");
  EXPECT_EQ(notice->message,
            "Visual Studio's MSVC 14.36.32532 has no std module (MSVC 14.38 and newer have one), so its semantics are "
            "not used");
}

}  // namespace

namespace {

TEST(Loader, the_kit_alone_probes_nothing) {
  TempDir root;
  root.write("a.cppm", "export module a;");
  int runs = 0;
  spec::Kit kit;
  kit.target = "x86_64-pc-linux-gnu";
  kit.stdlib_name = "libc++";
  kit.stdlib_version = "22";
  project::LoadOptions options;
  options.trusted = true;
  options.compiler = "kit";
  options.kit = &kit;
  options.runner = [&](std::span<std::string const>) -> std::expected<os::process::bounded_output, base::Error> {
    ++runs;
    return base::fail("unexpected", "no run expected");
  };
  auto model = project::load_project(root.str(), options);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(model.uses_kit);
  EXPECT_EQ(model.kind, "semantic-kit");
  EXPECT_EQ(model.stdlib, "libc++ 22");
  EXPECT_EQ(model.target, "x86_64-pc-linux-gnu");
  EXPECT_TRUE(model.issues.empty());
}

}  // namespace
