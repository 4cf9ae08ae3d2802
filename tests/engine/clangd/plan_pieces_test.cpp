// The pure pieces of plan application: the engine database text, the plan
// difference and the built-module records with their file names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/clangd/builtmodules.h"
#include "engine/clangd/database.h"
#include "engine/clangd/plandiff.h"
#include "normalize/plan.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using json = lsp::json;

TEST(EngineDatabase, writes_the_module_arguments_before_the_source) {
  normalize::EnginePlan plan;
  EXPECT_EQ(database_text(plan).text, "[]");
  normalize::EngineEntry entry;
  entry.directory = "/w";
  entry.file = "/w/x.cpp";
  entry.arguments = {"clang++", "-c", "x.cpp"};
  entry.module_arguments = {"-fmodule-file=a=/m/a.pcm"};
  plan.entries.push_back(entry);
  normalize::EngineEntry empty = entry;
  empty.arguments.clear();
  plan.entries.push_back(empty);
  EXPECT_EQ(database_text(plan).text,
            "[\n {\n  \"arguments\": [\n   \"clang++\",\n   \"-c\",\n   \"-fmodule-file=a=/m/a.pcm\",\n   "
            "\"x.cpp\"\n  ],\n  \"directory\": \"/w\",\n  \"file\": \"/w/x.cpp\"\n },\n {\n  \"arguments\": [],\n  "
            "\"directory\": \"/w\",\n  \"file\": \"/w/x.cpp\"\n }\n]");
}

TEST(EngineDatabase, leaves_out_an_entry_that_is_not_utf8_and_keeps_other_text_unescaped) {
  normalize::EnginePlan plan;
  plan.entries.push_back({"/w", "/w/caf\xc3\xa9.cpp", {"clang++", "caf\xc3\xa9.cpp"}, "", "", {}, {}});
  plan.entries.push_back({"/w", "/w/bad\xff.cpp", {"clang++", "bad.cpp"}, "", "", {}, {}});
  plan.entries.push_back({"/w", "/w/c.cpp", {"clang++", "-DX=\xe0\x80\x80", "c.cpp"}, "", "", {}, {}});
  DatabaseText db = database_text(plan);
  EXPECT_NE(db.text.find("caf\xc3\xa9.cpp"), std::string::npos);
  EXPECT_EQ(db.text.find("bad"), std::string::npos);
  EXPECT_EQ(db.text.find("c.cpp\""), std::string::npos);
  ASSERT_EQ(db.left_out.size(), 2u);
  EXPECT_EQ(db.left_out[0].reason, "its file name is not valid UTF-8");
  EXPECT_EQ(db.left_out[1].reason, "an argument is not valid UTF-8");
  for (auto [text, ok] : std::vector<std::pair<std::string_view, bool>>{{"plain", true},
                                                                        {"\xf0\x9f\x98\x80", true},
                                                                        {"\xed\xa0\x80", false},
                                                                        {"\xc0\xaf", false},
                                                                        {"\xf4\x90\x80\x80", false},
                                                                        {"\xe2\x82", false},
                                                                        {"\x80", false}})
    EXPECT_EQ(valid_utf8(text), ok) << text;
}

TEST(EngineDatabase, reads_the_modules_verdict) {
  for (auto [text, on] : std::vector<std::pair<std::string_view, bool>>{
           {"off", false}, {"off\n", false}, {" off ", false}, {"OFF", true}, {"on", true}, {"", true}, {"no", true}})
    EXPECT_EQ(modules_support_from(text), on) << text;
}

TEST(PlanDifference, names_the_first_differing_argument) {
  EXPECT_EQ(first_difference(R"(["clang++","-O2","a.cpp"])", R"(["clang++","-O3","a.cpp"])"), "argument 1: -O2 -> -O3");
  EXPECT_EQ(first_difference(R"(["clang++","a.cpp"])", R"(["clang++","a.cpp","-g"])"), "argument 2: (none) -> -g");
  EXPECT_EQ(first_difference(R"(["clang++", "a.cpp"])", R"(["clang++","a.cpp"])"), "");
  EXPECT_EQ(first_difference("not json", R"(["a"])"), "");
}

TEST(PlanDifference, reports_added_removed_changed_and_moved_but_never_synthetic_units) {
  std::map<std::string, std::string> old_commands{
      {"/w/a.cpp", R"(["clang++","-O2","a.cpp"])"}, {"/w/gone.cpp", "[]"}, {"/c/prime/0000-a.cpp", "[]"}};
  std::map<std::string, std::string> new_commands{{"/w/a.cpp", R"(["clang++","-O3","a.cpp"])"},
                                                  {"/c/stubs/x.cppm", "[]"}};
  for (char c = 'b'; c <= 'f'; ++c) new_commands[std::format("/w/{}.cpp", c)] = "[]";
  std::map<std::string, std::string> old_sources{{"a", "/w/a.cppm"}, {"m", "/w/m.cppm"}},
      new_sources{{"a", "/w/A.cppm"}};
  PlanDiffInput in{&old_commands, &new_commands, &old_sources, &new_sources, {"a"}, {"/w/a.cpp"}, {"x"}, 7,
                   "/w/s.cpp",    "/w/t.cpp",    "/c/prime",   "/c/stubs",   false};
  auto diff = plan_difference(in);
  ASSERT_TRUE(diff);
  EXPECT_EQ((*diff)["added"], json({"/w/b.cpp", "/w/c.cpp", "/w/d.cpp", "/w/e.cpp", "/w/f.cpp"}));
  EXPECT_EQ((*diff)["removed"], json({"/w/gone.cpp"}));
  EXPECT_EQ((*diff)["otherArguments"],
            json::parse(R"([{"file":"/w/a.cpp","firstDifference":"argument 1: -O2 -> -O3","restarts":true}])"));
  EXPECT_EQ((*diff)["providersMoved"],
            json::parse(R"([{"from":"/w/a.cppm","module":"a","restarts":true,"to":"/w/A.cppm"},
                            {"from":"/w/m.cppm","module":"m","restarts":false,"to":""}])"));
  EXPECT_EQ((*diff)["stdFollows"], json::parse(R"({"from":"/w/s.cpp","to":"/w/t.cpp"})"));
  EXPECT_EQ(plan_difference_line(*diff, "/w", "/w/s.cpp", "/w/t.cpp"),
            "engine database changed (/w): 5 added b.cpp, c.cpp, d.cpp and 2 more, 1 removed gone.cpp, 1 compiled "
            "otherwise (a.cpp: argument 1: -O2 -> -O3), 2 providers moved; std follows /w/t.cpp now (was /w/s.cpp)");

  // Letter case alone moves a provider only where names keep their case.
  in.fold = true;
  new_sources = {{"a", "/w/A.cppm"}, {"m", "/w/m.cppm"}};
  EXPECT_EQ((*plan_difference(in))["providersMoved"].size(), 0u);

  // The first plan, and a plan that differs only in synthetic units or in a
  // std path that was empty, report nothing.
  std::map<std::string, std::string> none;
  in = {&none, &new_commands, &none, &none, {}, {}, {}, 0, "", "", "", "", false};
  EXPECT_FALSE(plan_difference(in));
  std::map<std::string, std::string> with_prime = old_commands, with_stub = old_commands;
  with_prime["/c/prime/0001-b.cpp"] = "[]";
  in = {&old_commands, &with_prime, &none, &none, {}, {}, {}, 0, "", "/w/t.cpp", "/c/prime", "/c/stubs", false};
  EXPECT_FALSE(plan_difference(in));
}

TEST(BuiltModules, a_changed_source_or_missing_import_record_makes_a_module_unbuilt) {
  std::string const dir = unique_directory("built-");
  std::string const a = dir + "/a.cppm", b = dir + "/b.cppm", file = dir + "/module-builds.json";
  std::ofstream(a) << "export module a;\n";
  std::ofstream(b) << "export module b;\n";
  std::map<std::string, std::string> commands{{"a", "[\"a\"]"}, {"b", "[\"b\"]"}}, sources{{"a", a}, {"b", b}};
  std::map<std::string, std::vector<std::string>> imports{{"b", {"a"}}};
  ModuleTables tables{&commands, &sources, &imports};
  BuiltModules records;
  records.load(file);
  EXPECT_FALSE(records.already_built("b", tables));
  records.record_closure("a", tables);
  EXPECT_FALSE(records.already_built("b", tables));  // b itself has no record
  records.record_closure("b", tables);
  EXPECT_TRUE(records.already_built("b", tables));
  ASSERT_TRUE(records.dirty());
  ASSERT_TRUE(records.write(file));
  EXPECT_FALSE(records.dirty());

  BuiltModules again;
  again.load(file);
  EXPECT_EQ(again.records(), records.records());
  std::ofstream(a, std::ios::app) << " ";
  EXPECT_FALSE(again.already_built("b", tables));
  EXPECT_FALSE(again.already_built("a", tables));

  // A cycle of recorded modules is built; a file of another version is not read.
  imports = {{"a", {"b"}}, {"b", {"a"}}};
  again.record_closure("a", tables);
  EXPECT_TRUE(again.already_built("a", tables));
  std::ofstream(file) << R"({"version":2,"modules":{"a":{"command":"[\"a\"]"}}})";
  BuiltModules other;
  other.load(file);
  EXPECT_TRUE(other.records().empty());
  std::ofstream(file) << R"({"version":1,"modules":{"a":{"command":"[\"a\"]"},"b":7}})";
  BuiltModules stampless;
  stampless.load(file);
  ASSERT_EQ(stampless.records().size(), 1u);
  EXPECT_FALSE(stampless.records().at("a").stamp);
  // What a system crash can leave of a write not waited for holds no record.
  for (std::string_view left : {"", R"({"version":1,"modules":{"a":{"comm)"}) {
    std::ofstream(file, std::ios::trunc) << left;
    BuiltModules after;
    after.load(file);
    EXPECT_TRUE(after.records().empty()) << left;
  }
  std::filesystem::remove_all(dir);
}

TEST(BuiltModules, stay_bounded) {
  std::map<std::string, std::string> commands, sources;
  std::map<std::string, std::vector<std::string>> imports;
  BuiltModules records;
  for (std::size_t i = 0; i < BuiltModules::LIMIT + 10; ++i) {
    std::string name = std::format("m{:05}", i);
    commands = {{name, "[]"}};
    sources = {{name, "/nowhere/" + name}};
    records.record_closure(name, {&commands, &sources, &imports});
  }
  EXPECT_EQ(records.records().size(), BuiltModules::LIMIT);
  EXPECT_TRUE(records.records().contains(std::format("m{:05}", BuiltModules::LIMIT + 9)));
}

TEST(ModuleFiles, names_and_caches) {
  for (auto [file, module] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"foo.pcm", "foo"},
           {"foo-12345678-123456-3.pcm", "foo"},
           {"foo-12345678-123456-3", "foo"},
           {"a-b-12345678-123456-0.pcm", "a-b"},
           {"mod:part-12345678-123456-7.pcm", "mod:part"},
           {"foo-12345678-123456-3.-ab12C", "foo"},
           {"foo-12345678-123456-3.-ab_1", "foo-12345678-123456-3.-ab_1"},
           {"foo-12345678-123456-3.pcm.-xyz", "foo-12345678-123456-3.pcm.-xyz"},
           {"foo-abcdef.pcm", "foo-abcdef"},
           {"foo-1234567-120000-3.pcm", "foo-1234567-120000-3"},
           {"x-12345678-123456-.pcm", "x-12345678-123456-"},
           {"-12345678-123456-1.pcm", ""},
           {"foo.-abc.pcm", "foo.-abc"},
           {"pcm", "pcm"},
           {".pcm", ""}})
    EXPECT_EQ(module_of_bmi(file), module) << file;

  std::string const dir = unique_directory("bmis-");
  EXPECT_FALSE(is_versioned_copy("foo-12345678-123456-3.pcm", dir));
  std::ofstream(dir + "/foo.pcm") << "x";
  EXPECT_TRUE(is_versioned_copy("foo-12345678-123456-3.pcm", dir));
  EXPECT_FALSE(is_versioned_copy("foo.pcm", dir));

  std::string const cache = dir + "/.cache/clangd/modules";
  std::filesystem::create_directories(cache + "/m.cppm-123/build1");
  std::filesystem::create_directories(cache + "/-only/build");
  std::ofstream(cache + "/m.cppm-123/build1/m-part.pcm") << "12345";
  std::ofstream(cache + "/-only/build/x.pcm") << "1";
  auto bmis = clangd_cache_bmis(dir);
  EXPECT_TRUE(cached_bmi(bmis, "/src/m.cppm", "m:part"));
  EXPECT_FALSE(cached_bmi(bmis, "/src/m.cppm", "m"));
  EXPECT_FALSE(bmis.contains(""));
  // A module with prerequisites is kept under its chain's folder.
  std::filesystem::create_directories(cache + "/b.cppm-456/build2/producer-chain-v2-0123456789abcdef");
  std::ofstream(cache + "/b.cppm-456/build2/producer-chain-v2-0123456789abcdef/b.pcm") << "1";
  EXPECT_TRUE(cached_bmi(clangd_cache_bmis(dir), "/src/b.cppm", "b"));

  std::filesystem::create_directories(cache + "/.owned-payload-v1/generation-1");
  std::ofstream(cache + "/.owned-payload-v1/generation-1/payload.pcm") << std::string("\0\0CPCH /src/m.cppm\0", 19);
  EXPECT_EQ(owned_payload_sources(dir, false), (std::set<std::string>{"/src/m.cppm"}));
  // A large module file is named by its start alone.
  std::filesystem::create_directories(cache + "/.owned-payload-v1/generation-2");
  std::ofstream(cache + "/.owned-payload-v1/generation-2/payload.pcm")
      << std::string("\0\0CPCH /src/std.cppm\0", 21) << std::string(1 << 20, 'x');
  EXPECT_EQ(owned_payload_sources(dir, false), (std::set<std::string>{"/src/m.cppm", "/src/std.cppm"}));

  // Links are not followed when a directory is measured.
  std::filesystem::create_symlink(dir + "/.cache", dir + "/link");
  EXPECT_EQ(directory_bytes(dir + "/link"), 0u);
  EXPECT_EQ(directory_bytes(dir + "/foo.pcm"), 0u);
  EXPECT_GT(directory_bytes(dir), 5u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace engine::clangd
