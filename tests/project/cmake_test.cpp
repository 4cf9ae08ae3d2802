// The CMake provider: presets, the configure arguments and the version gate,
// earlier output under the root, and real configure runs.
#include "project/cmake.h"

#include <algorithm>
#include <format>
#include <map>

#include <gtest/gtest.h>

#include "base/home.h"
#include "base/path.h"
#include "project/model.h"
#include "project/providers.h"
#include "project/sources.h"
#include "tests/project/provider_support.h"
#include "zuvolibs/os/fs.h"

namespace {

using provider_test::write;
using Words = std::vector<std::string>;
using Standards = std::map<std::string, project::TargetStandard>;

TEST(CmakePresets, inheritance_order_and_hidden_parents) {
  base_test::TempDir dir;
  write(dir.path() / "CMakePresets.json", R"({"configurePresets": [
    {"name": "base", "hidden": true, "binaryDir": "${sourceDir}/out/${presetName}", "generator": "Ninja",
     "cacheVariables": {"B": true, "A": {"type": "BOOL", "value": false}, "N": 3, "S": "x"}},
    {"name": "other", "hidden": true, "binaryDir": "other", "cacheVariables": {"S": "other", "O": "1"}},
    {"name": 7},
    {"name": "dev", "inherits": ["base", "other", 5], "toolchainFile": "${sourceParentDir}/${sourceDirName}.cmake"},
    {"name": "cycle", "inherits": "dev"}
  ]})");
  auto preset = project::resolve_cmake_preset(dir.str());
  ASSERT_TRUE(preset);
  EXPECT_EQ(preset->name, "dev");
  EXPECT_EQ(preset->binary_directory, dir.str() + "/out/dev");  // the first parent wins
  EXPECT_EQ(preset->generator, "Ninja");
  EXPECT_EQ(preset->toolchain_file,
            dir.path().parent_path().generic_string() + "/" + dir.path().filename().string() + ".cmake");
  // Parents' names first, the last parent's first; values sorted by name within a preset.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(preset->cache_variables, (Pairs{{"O", "1"}, {"S", "x"}, {"A", "OFF"}, {"B", "ON"}}));
}

TEST(CmakePresets, user_presets_replace_project_presets_in_place) {
  base_test::TempDir dir;
  write(dir.path() / "CMakePresets.json",
        R"({"configurePresets": [{"name": "a", "hidden": true}, {"name": "b", "binaryDir": "b", "generator": "X"}]})");
  write(dir.path() / "CMakeUserPresets.json",
        R"({"configurePresets": [{"name": "b", "binaryDir": "mine"}, {"name": "c", "hidden": "yes"}]})");
  auto preset = project::resolve_cmake_preset(dir.str());
  ASSERT_TRUE(preset);
  EXPECT_EQ(preset->name, "b");
  EXPECT_EQ(preset->binary_directory, dir.str() + "/mine");
  EXPECT_EQ(preset->generator, "");  // replaced whole, nothing merged
  EXPECT_FALSE(project::resolve_cmake_preset((dir.path() / "none").string()));
}

TEST(CmakePresets, environment_macros_expand_only_declared_names_and_stay_off_the_command_line) {
  base_test::TempDir dir;
  os::env::detail::ScopedVariables variables{{"MARNEL_TEST_TOKEN", "s3cret"}, {"MARNEL_TEST_ROOT", "/opt/kit"}};
  write(dir.path() / "CMakePresets.json", R"({"configurePresets": [
    {"name": "p", "environment": {"MARNEL_TEST_ROOT": null},
     "cacheVariables": {"KIT": "$env{MARNEL_TEST_ROOT}/x", "LEAK": "[$env{MARNEL_TEST_TOKEN}]",
                        "H": "${hostSystemName}$env{"}}
  ]})");
  auto preset = project::resolve_cmake_preset(dir.str());
  ASSERT_TRUE(preset);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(preset->cache_variables, (Pairs{{"H", "${hostSystemName}$env{"}, {"KIT", "/opt/kit/x"}, {"LEAK", "[]"}}));
  ASSERT_TRUE(preset->environment_derived);
  Words arguments = project::cmake_configure_arguments("/s", "/b", false, std::nullopt, false, &*preset);
  EXPECT_EQ(arguments, (Words{"-S", "/s", "-B", "/b", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-C",
                              "/b/marnel-preset-cache.cmake"}));
  EXPECT_NE(project::cmake_preset_cache_script(*preset).find("set(\"KIT\" \"/opt/kit/x\" CACHE STRING \"\")"),
            std::string::npos);
}

TEST(CmakeConfigure, version_gate) {
  struct Case {
    char const* output;
    bool gate;
  };
  Case const cases[] = {{"cmake version 4.4.2\n\nCMake suite", true},
                        {"cmake version 4.4.0-rc1", true},
                        {"cmake version 4.3.0", false},
                        {"cmake version 4.10.0", false},
                        {"cmake version 4.4-rc1", false},
                        {"cmake3 version 4.4.0", false},
                        {"", false}};
  for (Case const& c : cases) {
    EXPECT_EQ(project::build_database_gate_uuid(c.output).has_value(), c.gate) << c.output;
  }
  EXPECT_EQ(project::build_database_gate_uuid("cmake version 4.4.1"), "70ef007e-b743-492d-9407-e35eeac03a40");
}

TEST(CmakeConfigure, arguments_by_generator_ninja_and_gate) {
  Words const base{"-S", "/s", "-B", "/b", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"};
  std::optional<std::string> const gate = "G";
  project::ResolvedCMakePreset multi{"p", "", "Ninja Multi-Config", "/t.cmake", {{"A", "1"}}};
  project::ResolvedCMakePreset ninja{"p", "", "Ninja", "", {}};
  struct Case {
    bool use_ninja;
    std::optional<std::string> gate;
    bool offline;
    project::ResolvedCMakePreset const* preset;
    Words tail;
  };
  Words const exported{"-DCMAKE_EXPERIMENTAL_EXPORT_BUILD_DATABASE=G", "-DCMAKE_EXPORT_BUILD_DATABASE=ON", "-G",
                       "Ninja"};
  Case const cases[] = {
      {false, gate, false, nullptr, {}},
      {true, std::nullopt, false, nullptr, {"-G", "Ninja"}},
      {true, gate, true, nullptr, exported},
      {true, gate, false, &ninja, exported},
      {false, gate, false, &ninja, {"-G", "Ninja"}},
      {true, gate, false, &multi, {"-DCMAKE_TOOLCHAIN_FILE=/t.cmake", "-DA=1", "-G", "Ninja Multi-Config"}},
  };
  for (Case const& c : cases) {
    Words expected = base;
    if (c.offline) expected.push_back("-DFETCHCONTENT_FULLY_DISCONNECTED=ON");
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(project::cmake_configure_arguments("/s", "/b", c.use_ninja, c.gate, c.offline, c.preset), expected);
  }
}

TEST(CmakeConfigure, missing_fetchcontent_dependencies) {
  EXPECT_EQ(project::fetchcontent_missing_dependencies(
                "FETCHCONTENT_FULLY_DISCONNECTED is set and requires the source directory for dependency fmt to "
                "exist\nrequires the source directory for\n   dependency spdlog\n"
                "requires the source directory for dependency fmt to exist"),
            (Words{"fmt", "spdlog"}));
  EXPECT_TRUE(project::fetchcontent_missing_dependencies("requires the source directory for dependency fmt").empty());
}

TEST(CmakeConfigure, a_version_refusal_in_one_sentence) {
  std::string const refused =
      "CMake Error at CMakeLists.txt:1 (cmake_minimum_required):\n"
      "  CMake 3.28 or higher is required.  You are running version 3.25.1\n\n\n"
      "-- Configuring incomplete, errors occurred!\n";
  EXPECT_EQ(project::cmake_version_refusal(refused), "CMake 3.28 or higher is required; found 3.25.1");
  // Wrapped by CMake's message layout.
  EXPECT_EQ(project::cmake_version_refusal("  CMake 3.30.2 or higher is required.  You are\n  running version 3.25.1."),
            "CMake 3.30.2 or higher is required; found 3.25.1");
  EXPECT_FALSE(project::cmake_version_refusal("CMake Error: The source directory does not exist."));
  EXPECT_FALSE(project::cmake_version_refusal("or higher is required.  You are running version 3.25.1"));
}

// A project whose cmake_minimum_required the installed CMake cannot meet, or
// whose CMake build folder names sources long gone, with the compile database
// its own build wrote: that database describes it, and one issue says why.
TEST(CmakeLoad, the_project_compile_database_stands_in_for_a_cmake_too_old) {
  struct Case {
    std::string database;  // where the project's compile_commands.json lies; empty: none
    bool source_exists;
    std::vector<std::string> providers;
    bool stale_build_folder;  // build/ configured once, for sources that are gone
    std::string code;
    std::string message;
    project::SourceKind source;
  };
  std::string const refused = "CMake 3.28 or higher is required; found 3.25.1";
  std::string const configure = "cmake-configure-failed";
  std::vector<Case> const cases = {
      {"compile_commands.json",
       true,
       {},
       false,
       configure,
       refused + ": using compile_commands.json",
       project::SourceKind::compile_commands},
      {"build/compile_commands.json",
       true,
       {},
       false,
       configure,
       refused + ": using build/compile_commands.json",
       project::SourceKind::compile_commands},
      {"compile_commands.json",
       true,
       {},
       true,
       "model-fallback",
       "the cmake description names no source that exists: using compile_commands.json",
       project::SourceKind::compile_commands},
      {"compile_commands.json", true, {"cmake"}, false, configure, refused, project::SourceKind::inferred},
      {"compile_commands.json", false, {}, false, configure, refused, project::SourceKind::inferred},
      {"", true, {}, false, configure, refused, project::SourceKind::inferred},
  };
  provider_test::SearchPath path(std::string(MARNEL_PROJECT_TOOLS) + "/cmake325");
  for (Case const& c : cases) {
    SCOPED_TRACE(c.database + (c.source_exists ? "" : ", naming a missing source") +
                 (c.stale_build_folder ? ", a stale build folder" : ""));
    base_test::TempDir dir;
    auto root = dir.path() / "project";
    write(root / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.28)\nproject(p CXX)\n");
    write(root / "a.cppm", "export module a;\nexport int f() { return 1; }\n");
    write(root / "main.cpp", "import a;\nint main() { return f(); }\n");
    auto database = [&](std::filesystem::path const& at, std::string_view name) {
      std::string source = (root / name).generic_string();
      write(at, std::format(R"([{{"directory": "{}", "file": "{}", "arguments": ["clang++-22",
        "-std=c++23", "-c", "{}"]}}])",
                            root.generic_string(), source, source));
    };
    if (!c.database.empty()) database(root / c.database, c.source_exists ? "main.cpp" : "gone.cpp");
    if (c.stale_build_folder) {
      write(root / "build" / "CMakeCache.txt", "");
      database(root / "build" / "compile_commands.json", "gone.cpp");
    }
    project::LoadOptions options;
    options.trusted = true;
    options.cache_directory = dir.str() + "/cache";
    options.providers = c.providers;
    auto model = project::load_project(root.generic_string(), options);
    EXPECT_EQ(model.detected, project::SourceKind::cmake);
    EXPECT_EQ(model.source, c.source);
    // Served from the project's own database, the failure changes nothing
    // the editor gets: a notice, not an issue that makes the state degraded.
    bool served = c.source == project::SourceKind::compile_commands;
    auto said = [&](std::vector<project::ModelIssue> const& entries) {
      std::vector<std::string> out;
      for (auto const& entry : entries) {
        if (entry.code == configure || entry.code == "model-fallback") out.push_back(entry.code + ": " + entry.message);
      }
      return out;
    };
    std::vector<std::string> const expected{c.code + ": " + c.message};
    EXPECT_EQ(said(served ? model.notices : model.issues), expected);
    EXPECT_EQ(said(served ? model.issues : model.notices), std::vector<std::string>{});
    if (c.source == project::SourceKind::compile_commands) {
      EXPECT_EQ(model.tier, 3);
      ASSERT_EQ(model.database.sets.size(), 1u);
      EXPECT_EQ(model.database.sets[0].translation_units.size(), 1u);
      EXPECT_TRUE(std::ranges::contains(model.watch, (root / c.database).generic_string()));
      EXPECT_TRUE(std::ranges::contains(model.watch, "**/CMakeLists.txt"));
    }
  }
}

// A project whose module target is behind an option that is off by default,
// and the compile_commands.json its own build wrote at the root: a configure
// with the defaults describes no module, so the project's own database is
// the model when it has modules the configure lacks, and only then.
TEST(CmakeLoad, the_project_compile_database_beats_a_configure_with_defaults_that_lacks_its_modules) {
  struct Case {
    std::vector<std::string> sources;  // what the project's own database lists
    project::SourceKind source;
    std::vector<std::string> model;  // the model's sources, by file name
  };
  std::vector<Case> const cases = {
      {{"src/gauges.cppm", "src/tool.cpp"}, project::SourceKind::compile_commands, {"gauges.cppm", "tool.cpp"}},
      // A database of the default build describes what the configure does.
      {{"src/legacy.cpp"}, project::SourceKind::cmake, {"legacy.cpp"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.sources.front());
    base_test::TempDir dir;
    auto root = dir.path() / "project";
    std::filesystem::copy(std::filesystem::path(MARNEL_SOURCE_DIR) / "tests/fixtures/cmake-optional-modules", root,
                          std::filesystem::copy_options::recursive);
    std::string entries;
    for (std::string const& name : c.sources) {
      std::string source = (root / name).generic_string();
      entries += std::format(R"({}{{"directory": "{}", "file": "{}", "arguments": ["clang++-22", "-std=c++23", "-c",
        "{}"]}})",
                             entries.empty() ? "" : ",", root.generic_string(), source, source);
    }
    write(root / "compile_commands.json", "[" + entries + "]");
    project::LoadOptions options;
    options.trusted = true;
    options.cache_directory = dir.str() + "/cache";
    auto model = project::load_project(root.generic_string(), options);
    EXPECT_EQ(model.detected, project::SourceKind::cmake);
    EXPECT_EQ(model.source, c.source);
    std::vector<std::string> sources;
    for (auto const& set : model.database.sets) {
      for (auto const& unit : set.translation_units) sources.emplace_back(base::file_name(unit.source));
    }
    std::ranges::sort(sources);
    EXPECT_EQ(sources, c.model);
    EXPECT_EQ(model.producer, "/usr/bin/cmake");
    EXPECT_TRUE(std::ranges::contains(model.watch, "**/CMakeLists.txt"));
    if (c.source == project::SourceKind::compile_commands) {
      EXPECT_TRUE(std::ranges::contains(model.watch, (root / "compile_commands.json").generic_string()));
    }
  }
}

// The same project cloned, with no database of its own build: the configure
// with the defaults lacks the module unit and its importer, which keep the
// commands the scan infers rather than borrow the legacy target's.
TEST(CmakeLoad, sources_in_modules_a_configure_with_defaults_lacks_keep_the_scans_commands) {
  base_test::TempDir dir;
  auto root = dir.path() / "project";
  std::filesystem::copy(std::filesystem::path(MARNEL_SOURCE_DIR) / "tests/fixtures/cmake-optional-modules", root,
                        std::filesystem::copy_options::recursive);
  project::LoadOptions options;
  options.trusted = true;
  options.cache_directory = dir.str() + "/cache";
  auto model = project::load_project(root.generic_string(), options);
  EXPECT_EQ(model.source, project::SourceKind::cmake);
  std::map<std::string, std::string> set_of;
  for (auto const& set : model.database.sets)
    for (auto const& unit : set.translation_units) set_of[std::string(base::file_name(unit.source))] = set.name;
  ASSERT_EQ(set_of.size(), 3u);
  EXPECT_EQ(set_of["gauges.cppm"], "scanned");
  EXPECT_EQ(set_of["tool.cpp"], "scanned");
  EXPECT_NE(set_of["legacy.cpp"], "scanned");
  auto notice = std::ranges::find(model.notices, std::string("scanned-module-units"), &project::ModelIssue::code);
  ASSERT_NE(notice, model.notices.end());
  EXPECT_NE(notice->message.find("(gauges.cppm, tool.cpp)"), std::string::npos) << notice->message;
}

// A module target behind an option that is off names its own standard: its
// unit is read at that standard, its importer (no standard of its own) at
// the neighbours'.
TEST(CmakeLoad, a_module_a_configure_lacks_takes_its_targets_standard) {
  base_test::TempDir dir;
  auto root = dir.path() / "project";
  std::filesystem::copy(std::filesystem::path(MARNEL_SOURCE_DIR) / "tests/fixtures/cmake-off-module", root,
                        std::filesystem::copy_options::recursive);
  std::string lists = os::fs::read((root / "CMakeLists.txt").generic_string()).value_or("");
  ASSERT_NE(lists.find("CXX_STANDARD 20"), std::string::npos);
  lists.replace(lists.find("CXX_STANDARD 20"), 15, "CXX_STANDARD 23");
  write(root / "CMakeLists.txt", lists);
  project::LoadOptions options;
  options.trusted = true;
  options.cache_directory = dir.str() + "/cache";
  auto model = project::load_project(root.generic_string(), options);
  ASSERT_EQ(model.source, project::SourceKind::cmake);
  std::map<std::string, std::string> standard_of;
  for (auto const& set : model.database.sets) {
    for (auto const& unit : set.translation_units) {
      for (auto const& argument : unit.arguments)
        if (argument.starts_with("-std=")) standard_of[std::string(base::file_name(unit.source))] = argument;
    }
  }
  ASSERT_TRUE(standard_of.contains("m.cppm") && standard_of.contains("use.cpp"));
  EXPECT_TRUE(standard_of["m.cppm"].ends_with("++23")) << standard_of["m.cppm"];
  EXPECT_FALSE(standard_of["use.cpp"].ends_with("++23")) << standard_of["use.cpp"];
}

TEST(CmakeDetect, earlier_output_under_the_root) {
  base_test::TempDir dir;
  auto const& root = dir.path();
  write(root / "CMakeLists.txt", "");
  write(root / "build/CMakeCache.txt", "");
  write(root / "build/compile_commands.json", "[]");
  write(root / "cmake-build-debug/CMakeCache.txt", "");
  write(root / "cmake-build-debug/build_database.json", "{}");
  write(root / "out/build/x64-debug/CMakeCache.txt", "");
  write(root / "build-/CMakeCache.txt", "");
  write(root / "cmake-build/CMakeCache.txt", "");
  EXPECT_EQ(project::cmake_build_directories(dir.str()),
            (Words{dir.str() + "/build", dir.str() + "/build-", dir.str() + "/cmake-build-debug",
                   dir.str() + "/out/build/x64-debug"}));
  auto claim = project::CmakeProvider().detect(dir.str());
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->build_directory, dir.str() + "/cmake-build-debug");
  EXPECT_EQ(claim->build_database, dir.str() + "/cmake-build-debug/build_database.json");
  EXPECT_EQ(claim->compile_commands, dir.str() + "/build/compile_commands.json");

  base_test::TempDir folder;
  std::filesystem::create_directories(folder.path() / "CMakeLists.txt");
  EXPECT_FALSE(project::CmakeProvider().detect(folder.str()));
}

TEST(CmakeDescribe, refuses_untrusted_and_switched_off_workspaces_without_running_anything) {
  base_test::TempDir dir;
  provider_test::Runs runs;
  project::CmakeProvider provider;
  project::Claim claim{"cmake", 100, dir.str(), "", "", "", "", {}};
  auto context = provider_test::trusted_context(dir.str() + "/state");
  context.trusted = false;
  auto answer = provider.describe(claim, context);
  EXPECT_EQ(answer.code, "untrusted-workspace");
  EXPECT_EQ(answer.message, "the workspace is not trusted, so CMake was not configured");
  context.trusted = true;
  context.run_build_tools = false;
  EXPECT_EQ(provider.describe(claim, context).code, "cmake-no-database");
  EXPECT_TRUE(runs.of("cmake").empty());
}

// Real CMake 3.25 with Ninja: the configure run's record, then a second load.
TEST(CmakeDescribe, configures_a_real_project_into_its_state_folder) {
  base_test::TempDir dir;
  std::string root = provider_test::copy_fixture(dir, "cmake-small");
  std::string cache = dir.str() + "/cache";
  std::string state = cache + "/workspaces/" + project::workspace_key(root) + "/cmake";
  provider_test::Runs runs;
  project::Detection detection = project::detect_project(root, "", project::registered_providers(), true);
  EXPECT_EQ(detection.kind, project::SourceKind::cmake);
  EXPECT_EQ(project::to_string(detection.kind), "cmake");

  project::CmakeProvider provider;
  auto claim = provider.detect(root);
  ASSERT_TRUE(claim);
  auto context = provider_test::trusted_context(state);
  project::Answer answer = provider.describe(*claim, context);
  ASSERT_EQ(answer.status, project::AnswerStatus::described) << answer.code << ": " << answer.message;
  EXPECT_EQ(context.producer, "/usr/bin/cmake");
  EXPECT_EQ(context.producer_version, "cmake version 3.25.1");
  auto records = runs.of("cmake");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].purpose, "protocol");
  EXPECT_EQ(records[1].purpose, "configure-first");
  EXPECT_TRUE(records[1].offline);
  EXPECT_EQ(records[1].arguments, (Words{"-S", root, "-B", state, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                                         "-DFETCHCONTENT_FULLY_DISCONNECTED=ON", "-G", "Ninja"}));
  ASSERT_EQ(answer.database->database.sets.size(), 1u);
  EXPECT_EQ(answer.database->database.sets[0].translation_units.size(), 1u);

  project::Answer again = provider.describe(*claim, context);
  EXPECT_EQ(again.status, project::AnswerStatus::described);
  records = runs.of("cmake");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].purpose, "configure");
}

// The whole load: detection, the run record in the workspace's cache folder,
// then "configure" on a second load.
TEST(CmakeDescribe, two_loads_of_a_real_project) {
  base_test::TempDir dir;
  std::string root = provider_test::copy_fixture(dir, "cmake-small");
  std::string workspace = dir.str() + "/cache/workspaces/" + project::workspace_key(root);
  provider_test::Runs runs;
  project::LoadOptions options;
  options.trusted = true;
  options.cache_directory = workspace;
  options.discover_compilers = false;
  project::ProjectModel first = project::load_project(root, options);
  EXPECT_EQ(first.source, project::SourceKind::cmake);
  EXPECT_EQ(first.producer_version, "cmake version 3.25.1");
  auto records = runs.of("cmake");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].arguments, (Words{"-S", root, "-B", workspace + "/cmake", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                                         "-DFETCHCONTENT_FULLY_DISCONNECTED=ON", "-G", "Ninja"}));
  project::ProjectModel second = project::load_project(root, options);
  EXPECT_EQ(second.source, project::SourceKind::cmake);
  records = runs.of("cmake");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].purpose, "configure");
}

// A CMake that exports build databases: the gate's options and the export run.
TEST(CmakeDescribe, takes_the_build_database_export_of_a_gated_version) {
  base_test::TempDir dir;
  std::string root = provider_test::copy_fixture(dir, "cmake-small");
  std::string state = dir.str() + "/state";
  provider_test::SearchPath path(std::string(MARNEL_PROJECT_TOOLS) + "/cmake44");
  provider_test::Runs runs;
  project::CmakeProvider provider;
  auto context = provider_test::trusted_context(state);
  context.offline = false;
  project::Answer answer = provider.describe(*provider.detect(root), context);
  ASSERT_EQ(answer.status, project::AnswerStatus::described) << answer.code << ": " << answer.message;
  EXPECT_EQ(context.producer_version, "cmake version 4.4.0");
  auto records = runs.of("cmake");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].arguments,
            (Words{"-S", root, "-B", state, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                   "-DCMAKE_EXPERIMENTAL_EXPORT_BUILD_DATABASE=70ef007e-b743-492d-9407-e35eeac03a40",
                   "-DCMAKE_EXPORT_BUILD_DATABASE=ON", "-G", "Ninja"}));
  EXPECT_FALSE(records[1].offline);
  EXPECT_EQ(records[2].purpose, "build-database");
  EXPECT_EQ(records[2].arguments, (Words{"--build", state, "--target", "build_database.json"}));
  ASSERT_EQ(answer.database->database.sets.size(), 1u);
  EXPECT_EQ(answer.database->database.sets[0].name, "main@Debug");
}

}  // namespace

TEST(CmakeTargetStandards, each_targets_sources_take_its_standard) {
  base_test::TempDir dir;
  auto const tree = dir.path() / "project";
  write(tree / "CMakeLists.txt", R"(project(p CXX)
# add_library(commented m.cppm)
option(P_MODULE "the module" OFF)
add_executable(other other.cpp)
if(P_MODULE)
  add_library(mod)
  target_sources(mod PUBLIC FILE_SET CXX_MODULES BASE_DIRS src FILES m.cppm "quoted part.cppm")
  set_target_properties(mod other2 PROPERTIES CXX_STANDARD 23 CXX_EXTENSIONS OFF)
endif()
add_library(feat STATIC feat.cpp ${GENERATED})
target_compile_features(feat PUBLIC cxx_std_17 cxx_std_20)
set_property(TARGET tool PROPERTY CXX_STANDARD 26)
add_executable(tool tool.cpp)
add_library(alias ALIAS mod)
set_property(TARGET other PROPERTY CXX_STANDARD_REQUIRED ON)
add_subdirectory(sub)
add_subdirectory(../outside)
)");
  write(tree / "sub" / "CMakeLists.txt",
        "add_library(inner inner.cppm)\n"
        "set_target_properties(inner PROPERTIES CXX_STANDARD 20)\n");
  // A folder above the root is not the project's.
  write(dir.path() / "outside" / "CMakeLists.txt",
        "add_library(far far.cppm)\nset_target_properties(far PROPERTIES CXX_STANDARD 20)\n");
  std::string const root = tree.generic_string();
  Standards const expected = {
      {root + "/m.cppm", {"23", false}}, {root + "/quoted part.cppm", {"23", false}}, {root + "/feat.cpp", {"20"}},
      {root + "/tool.cpp", {"26"}},      {root + "/sub/inner.cppm", {"20"}},
  };
  EXPECT_EQ(project::cmake_target_standards(root), expected);
}

// A library that declares its module target in a function of its own, with
// the sources and the standard in variables: the function is run with its
// arguments, and what the text does not set (the cache's standard, the
// environment) changes nothing.
TEST(CmakeTargetStandards, functions_and_variables_name_the_target_and_its_standard) {
  base_test::TempDir dir;
  auto const tree = dir.path() / "project";
  write(tree / "CMakeLists.txt", R"cmake(project(gauge CXX)
set(GAUGE_STD 20)
if(DEFINED CMAKE_CXX_STANDARD AND CMAKE_CXX_STANDARD GREATER GAUGE_STD)
  set(GAUGE_STD ${CMAKE_CXX_STANDARD})
endif()
set(GAUGE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/module")
set(EXTRA $ENV{EXTRA_SOURCES})
function(gauge_module name)
  add_library(${name} STATIC)
  target_sources(${name} PUBLIC FILE_SET CXX_MODULES BASE_DIRS "${GAUGE_DIR}" FILES "${GAUGE_DIR}/gauge.cppm" ${ARGN})
  target_compile_features(${name} PUBLIC cxx_std_${GAUGE_STD})
endfunction()
macro(with_default_standard target)
  set(CMAKE_CXX_STANDARD 23)
  add_executable(${target} ${target}.cpp)
endmacro()
if(GAUGE_MODULE)
  gauge_module(${PROJECT_NAME}_module part.cppm ${EXTRA})
endif()
set(LISTED one.cpp two.cpp)
list(APPEND LISTED three.cpp)
add_library(listed ${LISTED} ${UNSET_VARIABLE})
set_target_properties(listed PROPERTIES CXX_STANDARD ${GAUGE_STD})
with_default_standard(tool)
add_library(after after.cpp)
add_subdirectory(sub)
)cmake");
  write(tree / "sub" / "CMakeLists.txt", "add_library(inner ${CMAKE_CURRENT_SOURCE_DIR}/inner.cppm)\n");
  std::string const root = tree.generic_string();
  Standards const expected = {
      {root + "/module/gauge.cppm", {"20"}}, {root + "/part.cppm", {"20"}},      {root + "/one.cpp", {"20"}},
      {root + "/two.cpp", {"20"}},           {root + "/three.cpp", {"20"}},      {root + "/tool.cpp", {"23"}},
      {root + "/after.cpp", {"23"}},         {root + "/sub/inner.cppm", {"23"}},
  };
  EXPECT_EQ(project::cmake_target_standards(root), expected);
}

// Whether a target takes the compiler's extensions: its CXX_EXTENSIONS
// property, however it is set, else CMAKE_CXX_EXTENSIONS where it was made;
// a value the text does not decide is none.
TEST(CmakeTargetStandards, a_targets_extensions_are_read_with_its_standard) {
  base_test::TempDir dir;
  write(dir.path() / "CMakeLists.txt", R"(project(p CXX)
add_library(before before.cppm)
set(CMAKE_CXX_EXTENSIONS no)
set(CMAKE_CXX_STANDARD 23)
add_library(defaulted defaulted.cppm)
add_library(property property.cppm)
set_property(TARGET property PROPERTY CXX_EXTENSIONS On)
add_library(unknown unknown.cppm)
set_target_properties(unknown PROPERTIES CXX_EXTENSIONS ${FROM_THE_CACHE} CXX_STANDARD 20)
add_library(named named.cppm)
set_target_properties(named PROPERTIES CXX_EXTENSIONS SOME_VARIABLE)
)");
  std::string const root = dir.path().generic_string();
  Standards const expected = {
      {root + "/defaulted.cppm", {"23", false}},
      {root + "/property.cppm", {"23", true}},
      {root + "/unknown.cppm", {"20", false}},
      {root + "/named.cppm", {"23", false}},
  };
  EXPECT_EQ(project::cmake_target_standards(root), expected);
}

TEST(CmakeTargetStandards, nothing_without_a_readable_description) {
  base_test::TempDir dir;
  EXPECT_TRUE(project::cmake_target_standards(dir.str()).empty());
  write(dir.path() / "CMakeLists.txt", "add_library(m m.cppm\nset_target_properties(m PROPERTIES CXX_STANDARD");
  EXPECT_TRUE(project::cmake_target_standards(dir.str()).empty());
  // A level too long to be one is passed over, not read as a number.
  write(dir.path() / "CMakeLists.txt",
        "add_library(m m.cppm)\nset_target_properties(m PROPERTIES CXX_STANDARD 99999999999)\n"
        "target_compile_features(m PUBLIC cxx_std_99999999999)\n");
  EXPECT_TRUE(project::cmake_target_standards(dir.str()).empty());
}
