// The engine plan's standard-library arguments and its compile database.
#include "normalize/plan.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/base/test_support.h"

namespace {

using Args = std::vector<std::string>;

TEST(StdUnitArguments, keeps_library_macros_and_drops_the_projects_own) {
  Args dropped;
  Args host{"-DNDEBUG",   "-D_GLIBCXX_ASSERTIONS",
            "-include",   "pch.h",
            "-D",         "_LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_FAST",
            "-std=c++23", "-x",
            "c++-module", "-x",
            "c",          "-imacrosm.h",
            "-UX"};
  EXPECT_EQ(normalize::std_unit_arguments(host, &dropped),
            (Args{"-D_GLIBCXX_ASSERTIONS", "-D", "_LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_FAST", "-std=c++23",
                  "-x", "c"}));
  EXPECT_EQ(dropped, (Args{"-DNDEBUG", "-include pch.h", "-imacrosm.h", "-UX"}));

  // The precompiled header goes with its file, which would otherwise stay
  // behind as a second input.
  dropped.clear();
  EXPECT_EQ(normalize::std_unit_arguments(Args{"-include-pch", "p.pch", "-O2", "-x", "c++"}, &dropped), Args{"-O2"});
  EXPECT_EQ(dropped, Args{"-include-pch p.pch"});
  EXPECT_EQ(normalize::std_unit_arguments(Args{"-D"}, nullptr), Args{});
}

TEST(ToolchainUnitArguments, keeps_what_changes_the_module_file) {
  struct Case {
    Args given;
    Args kept;
  } cases[] = {
      {{"-std=c++23", "-stdlib=libc++", "--target=x86_64-linux-gnu", "-fno-exceptions", "-fno-rtti", "-O2",
        "-D_LIBCPP_HARDENING_MODE=1", "-fPIC", "-c"},
       {"-std=c++23", "-stdlib=libc++", "--target=x86_64-linux-gnu", "-fno-exceptions", "-fno-rtti", "-O2",
        "-D_LIBCPP_HARDENING_MODE=1", "-fPIC", "-c"}},
      {{"-I",
        "include",
        "-Iinc",
        "-iquote",
        "src",
        "-idirafter/x",
        "-Wall",
        "-Werror",
        "-w",
        "-pedantic-errors",
        "-fcolor-diagnostics",
        "-fdiagnostics-color=always",
        "-ferror-limit=5",
        "-g",
        "-ggdb3",
        "-MD",
        "-MF",
        "a.d",
        "-MT",
        "a.o",
        "-o",
        "a.o",
        "-oa.o"},
       {}},
      // The toolchain's own paths are made absolute against the host's folder.
      {{"-isystem", "third/inc", "-isystem/abs", "-isystemrel", "--sysroot=sys", "--sysroot", "/sysroot",
        "-resource-dir", "res", "--gcc-toolchain=/gcc", "-Wp,-DX"},
       {"-isystem", "/p/third/inc", "-isystem/abs", "-isystem/p/rel", "--sysroot=/p/sys", "--sysroot", "/sysroot",
        "-resource-dir", "/p/res", "--gcc-toolchain=/gcc", "-Wp,-DX"}},
  };
  for (auto const& c : cases) {
    auto kept = normalize::toolchain_unit_arguments(c.given, "/p");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, c.kept);
  }
  // A response file's contents are the project's: the unit stays with it.
  EXPECT_FALSE(normalize::toolchain_unit_arguments(Args{"-std=c++23", "@flags.rsp"}, "/p").has_value());
}

TEST(StdUnitArguments, standard_library_macro_names) {
  for (char const* kept : {"_HAS_EXCEPTIONS=0", "_LIBCPP_ABI_UNSTABLE", "_LIBCPP_ABI_X", "_LIBCPP_ENABLE_CXX20_X",
                           "_GLIBCXX_DEBUG", "_DEBUG=1", "__cpp_aligned_new=201606L"}) {
    EXPECT_TRUE(normalize::standard_library_macro(kept)) << kept;
  }
  for (char const* project : {"_HAS", "NDEBUG", "_LIBCPP_ENABLE", "_GLIBCXX_DEBUGX", ""}) {
    EXPECT_FALSE(normalize::standard_library_macro(project)) << project;
  }
}

normalize::EnginePlan two_entry_plan() {
  normalize::EnginePlan plan;
  plan.entries.push_back(
      normalize::EngineEntry{.directory = "/p",
                             .file = "a.cppm",
                             .arguments = {"clang++", "-c", "a.cppm"},
                             .module_arguments = {"-fmodule-file=b=/h/b.pcm", "-fmodule-output=/h/a.pcm"}});
  plan.entries.push_back(
      normalize::EngineEntry{.directory = "/p", .file = "b.cppm", .module_arguments = {"-fmodule-file=c=/h/c.pcm"}});
  return plan;
}

TEST(EngineDatabase, module_arguments_go_before_the_source_when_asked) {
  auto plan = two_entry_plan();
  EXPECT_EQ(normalize::to_compile_commands(plan, true).dump(),
            R"([{"arguments":["clang++","-c","-fmodule-file=b=/h/b.pcm","-fmodule-output=/h/a.pcm","a.cppm"],)"
            R"("directory":"/p","file":"a.cppm"},{"arguments":[],"directory":"/p","file":"b.cppm"}])");
  EXPECT_EQ(normalize::to_compile_commands(plan, false)[0]["arguments"], (Args{"clang++", "-c", "a.cppm"}));
  EXPECT_EQ(normalize::to_compile_commands(normalize::EnginePlan{}, true).dump(), "[]");
}

std::string read(std::filesystem::path const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EngineDatabase, written_atomically_into_a_directory_made_with_its_parents) {
  base_test::TempDir dir;
  std::filesystem::path target = dir.path() / "a" / "b";
  ASSERT_TRUE(normalize::write_engine_database(target.generic_string(), normalize::EnginePlan{}));
  EXPECT_EQ(read(target / "compile_commands.json"), "[]");

  ASSERT_TRUE(normalize::write_engine_database(target.generic_string(), two_entry_plan()));
  std::string text = read(target / "compile_commands.json");
  EXPECT_TRUE(text.starts_with("[\n {\n  \"arguments\": [\n   \"clang++\",")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target), {}), 1);  // no temporary left

  std::ofstream(dir.path() / "file") << "x";
  auto blocked = normalize::write_engine_database((dir.path() / "file" / "sub").generic_string(), two_entry_plan());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, "create-directory");
  EXPECT_TRUE(blocked.error().message.starts_with("cannot create ")) << blocked.error().message;
}

}  // namespace
