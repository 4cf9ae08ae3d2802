// The model's JSON form, the model cache files and input stamps.
#include "project/modelcache.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/toolchain/support.h"
#include "zuvolibs/os/fs.h"

namespace {

using toolchain_test::TempDir;

project::ProjectModel sample() {
  project::ProjectModel model;
  model.root = "/w";
  model.source = project::SourceKind::cmake;
  model.detected = project::SourceKind::cmake;
  model.level = 3;
  model.tier = 2;
  model.uses_kit = true;
  model.watch = {"CMakeLists.txt", "**/*.cmake"};
  model.issues = {{"generated-files-missing", "files \u00e9", "loc"}};
  model.notices = {{"stale-database", "n", ""}};
  model.kind = "build-toolchain";
  model.compiler = "clang 22.1.8";
  model.stdlib = "libc++ 22.1.8";
  model.target = "x86_64-pc-linux-gnu";
  model.target_selection.reason = "r";
  toolchain::ToolchainFacts facts;
  facts.family = spec::Family::clang;
  facts.version = "22.1.8";
  facts.target = "x86_64-pc-linux-gnu";
  facts.stdlib = spec::Stdlib{"libc++", "22.1.8", "/usr/lib/llvm-22/lib/libc++.modules.json"};
  model.facts.emplace("clang-22.1.8-x86_64-pc-linux-gnu", facts);
  spec::Database& db = model.database;
  db.has_ide = true;
  db.generator = spec::Generator{"marnel", "compile-commands"};
  db.toolchains.emplace_back("clang-22.1.8-x86_64-pc-linux-gnu", facts);
  spec::Set set;
  set.name = "s";
  set.has_ide = true;
  set.toolchain = "clang-22.1.8-x86_64-pc-linux-gnu";
  set.kind = "other";
  set.options_derived = true;
  spec::TranslationUnit unit;
  unit.source = "/w/a.cppm";
  unit.work_directory = "/w";
  unit.arguments = {"clang++-22", "-c", "a.cppm"};
  unit.role = spec::Role::module_interface;
  unit.provides = {{"a", ""}};
  set.translation_units = {unit, unit};
  set.translation_units[1].options_derived = true;
  db.sets.push_back(set);
  return model;
}

TEST(ModelJson, round_trip_keeps_kinds_facts_and_derived_options) {
  project::ProjectModel model = sample();
  auto back = project::model_from_json(nlohmann::json::parse(project::model_to_json(model).dump()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->root, model.root);
  EXPECT_EQ(back->source, model.source);
  EXPECT_EQ(back->detected, model.detected);
  EXPECT_EQ(back->level, 3);
  EXPECT_EQ(back->tier, 2);
  EXPECT_TRUE(back->uses_kit);
  EXPECT_EQ(back->watch, model.watch);
  ASSERT_EQ(back->issues.size(), 1u);
  EXPECT_EQ(back->issues[0].message, model.issues[0].message);
  EXPECT_EQ(back->issues[0].location, "");
  EXPECT_EQ(back->compiler, model.compiler);
  EXPECT_EQ(back->target_selection.reason, "r");
  EXPECT_EQ(back->facts, model.facts);
  EXPECT_EQ(back->database.sets[0].toolchain, model.database.sets[0].toolchain);
  EXPECT_TRUE(back->database.sets[0].options_derived);
  EXPECT_FALSE(back->database.sets[0].translation_units[0].options_derived);
  EXPECT_TRUE(back->database.sets[0].translation_units[1].options_derived);
}

TEST(ModelJson, malformed_members) {
  auto json = project::model_to_json(sample());
  json["optionsDerived"] = nlohmann::json::parse(R"({"sets": [0, 7, -1, 0.5], "units": [[0, 1], [9, 0], [0]]})");
  auto marked = project::model_from_json(json);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->database.sets[0].translation_units[1].options_derived);

  nlohmann::json no_database = json;
  no_database.erase("database");
  EXPECT_EQ(project::model_from_json(no_database).error().message, "the cached model has no database");
  EXPECT_EQ(project::model_from_json(nlohmann::json::array()).error().code, "model-cache");
  for (auto [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"level", "three"}, {"root", 5}, {"usesKit", "yes"}, {"watch", "x"}}) {
    nlohmann::json wrong = json;
    wrong[key] = value;
    auto read = project::model_from_json(wrong);
    EXPECT_FALSE(read) << key;
  }
  nlohmann::json unknown = json;
  unknown["source"] = "bazel";
  unknown.erase("detected");
  unknown.erase("tier");
  auto inferred = project::model_from_json(unknown);
  ASSERT_TRUE(inferred);
  EXPECT_EQ(inferred->source, project::SourceKind::inferred);
  EXPECT_EQ(inferred->tier, 4);
}

TEST(ModelCache, save_load_and_refusals) {
  TempDir dir;
  project::CachedModel cached{sample(), "fp", {{"/w/CMakeLists.txt", true, 3, 4, "c"}}, "/usr/bin/cmake", "4.0", 1, 2};
  ASSERT_TRUE(project::save_model(dir.str(), cached));
  auto loaded = project::load_model(dir.str(), project::SourceKind::cmake);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->fingerprint, "fp");
  EXPECT_EQ(loaded->inputs, cached.inputs);
  EXPECT_EQ(loaded->producer_version, "4.0");
  EXPECT_FALSE(project::load_model(dir.str(), project::SourceKind::zuvo));

  std::string file = dir.str() + "/model.cmake.json";
  auto text = *os::fs::read(os::fs::from_utf8(file));
  auto rewrite = [&](std::string replaced) { std::ofstream(file, std::ios::binary) << replaced; };
  auto at = text.find("\"version\":3");
  ASSERT_NE(at, std::string::npos);
  std::string v2 = text;
  rewrite(v2.replace(at, 11, "\"version\":2"));
  EXPECT_FALSE(project::load_model(dir.str(), project::SourceKind::cmake));
  std::string wrong = text;
  rewrite(wrong.replace(at, 11, "\"version\":\"3\""));
  EXPECT_FALSE(project::load_model(dir.str(), project::SourceKind::cmake));
  std::string bad_size = text;
  auto size = bad_size.find("\"size\":3");
  rewrite(bad_size.replace(size, 8, "\"size\":\"3\""));
  EXPECT_FALSE(project::load_model(dir.str(), project::SourceKind::cmake));
  rewrite("not json");
  EXPECT_FALSE(project::load_model(dir.str(), project::SourceKind::cmake));
  // What a write left to the system's write-back may come back as after a
  // power loss.
  rewrite("");
  EXPECT_FALSE(project::load_model(dir.str(), project::SourceKind::cmake));

  EXPECT_EQ(project::save_model(dir.str() + "/missing", cached).error().code, "write-file");
}

// A cached build tree is judged again against the project: inside its root
// or the provider's own build folder, links resolved.
TEST(ModelCache, build_trees_read_back_lie_in_the_project_or_the_providers_folder) {
  TempDir dir;
  std::string const top = std::filesystem::canonical(dir.path()).generic_string();
  std::filesystem::create_directories(top + "/w/build");
  std::filesystem::create_directories(top + "/cache/cmake");
  std::filesystem::create_directories(top + "/elsewhere");
  std::filesystem::create_directory_symlink(top + "/elsewhere", top + "/w/out");
  project::CachedModel cached{sample(), "fp", {}, "/usr/bin/cmake", "4.0", 1, 2};
  cached.model.root = top + "/w";
  cached.model.build_trees = {top + "/w/build", top + "/cache/cmake",           top + "/w/out", top + "/w/../elsewhere",
                              "/etc",           top + "/cache/contexts/default"};
  ASSERT_TRUE(project::save_model(top + "/cache", cached));
  auto loaded = project::load_model(top + "/cache", project::SourceKind::cmake);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->model.build_trees, (std::vector<std::string>{top + "/w/build", top + "/cache/cmake"}));
}

TEST(ModelCache, a_fallback_model_is_found_under_its_detected_kind) {
  TempDir dir;
  project::CachedModel cached;
  cached.model = sample();
  cached.model.source = project::SourceKind::inferred;  // detected cmake, built by scanning
  ASSERT_TRUE(project::save_model(dir.str(), cached));
  auto loaded = project::load_model(dir.str(), project::SourceKind::cmake);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->model.source, project::SourceKind::inferred);
}

TEST(InputStamps, small_files_compare_by_content_and_large_ones_by_time) {
  TempDir dir;
  std::string small = dir.write("small.txt", "abc");
  std::string big = dir.write("big.bin", std::string(1048577, 'x'));
  std::string limit = dir.write("limit.bin", std::string(1048576, 'y'));
  std::vector<std::string> inputs = {"small.txt", "big.bin", dir.str() + "/limit.bin", "**/*.none"};
  auto before = project::input_stamps(dir.str(), inputs, small, "");
  ASSERT_EQ(before.size(), 4u);  // the extra path equals an input: once
  auto find = [](std::vector<project::InputStamp> const& stamps, std::string const& path) {
    return *std::ranges::find(stamps, path, &project::InputStamp::path);
  };
  EXPECT_FALSE(find(before, limit).content.empty());
  EXPECT_TRUE(find(before, big).content.empty());
  EXPECT_FALSE(find(before, dir.str() + "/**/*.none").present);

  auto bump = [](std::string const& path) {
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(3));
  };
  bump(small);
  bump(limit);
  auto after = project::input_stamps(dir.str(), inputs, small, "");
  auto same = project::compare_inputs(before, after);
  EXPECT_TRUE(same.unchanged) << same.reason;
  EXPECT_EQ(same.same_content, 2u);
  bump(big);
  after = project::input_stamps(dir.str(), inputs, small, "");
  EXPECT_EQ(project::compare_inputs(before, after).reason, big + " changed (modified again)");
  before = after;
  std::filesystem::remove(small);
  after = project::input_stamps(dir.str(), inputs, small, "");
  EXPECT_EQ(project::compare_inputs(before, after).reason, small + " was removed");
}

TEST(InputStamps, glob_entries_see_edits_and_new_files_in_sub_folders) {
  // An edit of sub/CMakeLists.txt, or a new source of an inferred model,
  // must make the cached model stale across restarts.
  TempDir dir;
  dir.write("CMakeLists.txt", "add_subdirectory(sub)");
  std::string sub = dir.write("sub/CMakeLists.txt", "add_library(a a.cpp)");
  dir.write("build/CMakeLists.txt", "not watched");
  std::vector<std::string> inputs = {"CMakeLists.txt", "**/CMakeLists.txt", "**/*.cpp"};
  auto fingerprint = project::inputs_fingerprint(dir.str(), inputs, "", "", "");
  auto before = project::input_stamps(dir.str(), inputs, "", "");
  dir.write("sub/CMakeLists.txt", "add_library(a a.cpp b.cpp)");
  EXPECT_NE(project::inputs_fingerprint(dir.str(), inputs, "", "", ""), fingerprint);
  auto edited = project::input_stamps(dir.str(), inputs, "", "");
  EXPECT_EQ(project::compare_inputs(before, edited).reason.rfind(sub + " changed", 0), 0u);
  std::string added = dir.write("sub/b.cpp", "int b;");
  auto more = project::input_stamps(dir.str(), inputs, "", "");
  EXPECT_EQ(project::compare_inputs(edited, more).reason, added + " is a new input");
  EXPECT_EQ(std::ranges::count(more, dir.str() + "/build/CMakeLists.txt", &project::InputStamp::path), 0);
}

}  // namespace
