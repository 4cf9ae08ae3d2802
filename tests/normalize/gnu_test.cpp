// GNU-style commands translated for the engine, the Windows MSVC arguments,
// and the arguments of units read through a semantic kit.
#include "normalize/gnu.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

toolchain::ToolchainFacts gcc_facts(std::string version) {
  toolchain::ToolchainFacts facts;
  facts.family = spec::Family::gcc;
  facts.version = std::move(version);
  facts.target = "x86_64-linux-gnu";
  facts.gcc_install_directory = "/usr/lib/gcc/x86_64-linux-gnu/13";
  return facts;
}

toolchain::ToolchainFacts clang_facts() {
  toolchain::ToolchainFacts facts;
  facts.family = spec::Family::clang;
  facts.version = "22.1.8";
  facts.target = "x86_64-pc-linux-gnu";
  return facts;
}

struct Unit {
  bool c_language = false;
  bool modular = false;
  bool importable = false;
};

Args translate(Args const& command, toolchain::ToolchainFacts const* facts, Unit unit = {}) {
  normalize::GnuInput input;
  input.arguments = command;
  input.source = "/p/./a.cpp";
  input.directory = "/p";
  input.facts = facts;
  input.c_language = unit.c_language;
  input.modular = unit.modular;
  input.importable = unit.importable;
  return normalize::translate_gnu(input);
}

TEST(TranslateGnu, gcc_command_gets_its_toolchain_made_explicit) {
  auto facts = gcc_facts("13.2.0");
  EXPECT_EQ(translate({"g++", "-std=c++20", "-c", "-o", "a.o", "-MD", "-MF", "a.d", "a.cpp"}, &facts),
            (Args{"-std=c++20", "--no-default-config", "--target=x86_64-linux-gnu", "-stdlib=libstdc++",
                  "--gcc-install-dir=/usr/lib/gcc/x86_64-linux-gnu/13", "-c"}));
}

TEST(TranslateGnu, gcc_pedantic_leaves_out_what_only_clang_warns_about) {
  auto gcc = gcc_facts("12");
  auto clang = clang_facts();
  Args const quiet = {"-Wno-c2y-extensions", "-Wno-gnu-zero-variadic-macro-arguments", "-Wno-nested-anon-types"};
  auto has_quiet = [&](Args const& out) { return std::ranges::search(out, quiet).begin() != out.end(); };
  for (char const* pedantic : {"-Wpedantic", "-pedantic", "-pedantic-errors"}) {
    Args out = translate({"g++", "-std=c++20", pedantic, "-Werror", "a.cpp"}, &gcc);
    EXPECT_TRUE(has_quiet(out)) << pedantic;
    // After the project's own flags, so they win over its -Wpedantic.
    auto at = std::ranges::find(out, std::string(pedantic));
    EXPECT_LT(at - out.begin(), std::ranges::search(out, quiet).begin() - out.begin()) << pedantic;
    // A clang project's pedantic warnings are its own compiler's.
    EXPECT_FALSE(has_quiet(translate({"clang++", pedantic, "-Werror", "a.cpp"}, &clang))) << pedantic;
  }
  EXPECT_FALSE(has_quiet(translate({"g++", "-Wall", "-Werror", "a.cpp"}, &gcc)));
}

TEST(TranslateGnu, dropped_and_kept_arguments_by_family) {
  auto gcc = gcc_facts("13");
  auto clang = clang_facts();
  Args command{"c++",
               "-fmodule-file=x=y.pcm",
               "-fmodules-ts",
               "-B/usr/libexec",
               "-fmodule-mapper=m",
               "-Xclang",
               "-emit-module-interface",
               "-oa.o",
               "-objcmt",
               "-MTx",
               "-xc++",
               "@a.modmap",
               "--precompile",
               "-fmodule-output=a.pcm",
               "-fdeps-format=p1689r5",
               "-fmodules",
               "/p/a.cpp",
               "b.cpp",
               "-O2",
               "-g",
               "-DX",
               "-I",
               "inc",
               "-std=c++latest"};
  Args clang_out = translate(command, &clang);
  EXPECT_EQ(Args(clang_out.begin(), clang_out.end() - 1),
            (Args{"-B/usr/libexec", "-fmodule-mapper=m", "-objcmt", "-fdeps-format=p1689r5", "-fmodules", "b.cpp",
                  "-O2", "-g", "-DX", "-I", "inc", "-std=c++26"}));
  Args gcc_out = translate(command, &gcc);
  EXPECT_EQ(Args(gcc_out.begin(), gcc_out.begin() + 7), (Args{"-objcmt", "b.cpp", "-O2", "-g", "-DX", "-I", "inc"}));
}

TEST(TranslateGnu, gcc_default_standard_follows_version_language_and_modules) {
  struct Case {
    std::string version;
    Unit unit;
    std::optional<std::string> standard;
  };
  Case const cases[] = {
      {"10.2", {}, "-std=gnu++14"},
      {"13", {}, std::nullopt},
      {"16.1", {}, "-std=gnu++20"},
      {"5", {}, "-std=gnu++98"},
      {"16", {.modular = true}, std::nullopt},
      {"7", {.c_language = true}, "-std=gnu11"},
      {"15", {.c_language = true}, "-std=gnu23"},
      {"12", {.c_language = true}, std::nullopt},
      {"x13", {}, std::nullopt},
      {"7", {.c_language = true, .modular = true}, "-std=gnu11"},
  };
  for (Case const& c : cases) {
    auto facts = gcc_facts(c.version);
    Args out = translate({"gcc", "-c", "a.cpp"}, &facts, c.unit);
    std::optional<std::string> standard;
    if (out.front().starts_with("-std=")) standard = out.front();
    EXPECT_EQ(standard, c.standard) << c.version;
  }
  auto facts = gcc_facts("10");
  EXPECT_EQ(translate({"g++", "--std=c++17"}, &facts).front(), "--std=c++17");
}

TEST(TranslateGnu, mingw_root_and_windows_msvc_targets) {
  auto mingw = gcc_facts("13");
  mingw.mingw_root = "/mingw64";
  Args with_root = translate({"g++"}, &mingw);
  EXPECT_NE(std::ranges::find(with_root, "--sysroot=/mingw64"), with_root.end());
  EXPECT_EQ(std::ranges::count_if(with_root, [](std::string const& a) { return a.starts_with("--gcc-install-dir"); }),
            0);
  Args given = translate({"g++", "--sysroot=/other"}, &mingw);
  EXPECT_EQ(
      std::ranges::count_if(
          given, [](std::string const& a) { return a.starts_with("--sysroot") || a.starts_with("--gcc-install-dir"); }),
      1);

  auto windows = clang_facts();
  windows.target = "x86_64-pc-windows-msvc";
  Args msvc = translate({"clang++"}, &windows, {.importable = true});
  EXPECT_EQ(msvc, (Args{"--target=x86_64-pc-windows-msvc", "-c", "-x", "c++-module"}));
  EXPECT_EQ(translate({"clang++"}, nullptr), Args{"-c"});
  auto linux_facts = clang_facts();
  EXPECT_EQ(translate({"clang++"}, &linux_facts), Args{"-c"});  // a linux target adds nothing
}

TEST(WindowsMsvcArguments, only_what_is_not_already_given) {
  toolchain::ToolchainFacts facts = clang_facts();
  facts.target = "x86_64-pc-windows-msvc";
  facts.ms_compatibility_version = "19.40";
  facts.msvc = toolchain::MsvcEnvironment{"/vc", "14.40", "/sdk", ""};
  facts.stdlib = spec::Stdlib{"msvc-stl", "", ""};
  EXPECT_EQ(normalize::windows_msvc_arguments(facts, Args{"-target", "x", "-fms-compatibility-version=19.1"}, false),
            (Args{"-Xmicrosoft-visualc-tools-root", "/vc", "-Xmicrosoft-windows-sdk-root", "/sdk"}));
  EXPECT_EQ(
      normalize::windows_msvc_arguments(facts, Args{}, true),
      (Args{"--target=x86_64-pc-windows-msvc", "-fms-compatibility-version=19.40", "-Xmicrosoft-visualc-tools-root",
            "/vc", "-Xmicrosoft-windows-sdk-root", "/sdk", "-fno-aligned-allocation", "-D__cpp_aligned_new=201606L"}));
  Args translated_off{"--target=t", "-fno-aligned-allocation"};
  auto again = normalize::windows_msvc_arguments(facts, translated_off, true);
  EXPECT_EQ(std::ranges::find(again, "-D__cpp_aligned_new=201606L"), again.end());
  facts.stdlib->name = "libc++";
  auto other_library = normalize::windows_msvc_arguments(facts, Args{"--target=t"}, true);
  EXPECT_EQ(std::ranges::find(other_library, "-fno-aligned-allocation"), other_library.end());
}

TEST(KitArguments, standard_of_a_command) {
  struct Case {
    Args command;
    std::string standard;
  };
  Case const cases[] = {
      {{"c++", "-std=c++20", "/std:c++latest"}, "c++26"},
      {{"c++", "-std=gnu++17"}, "gnu++17"},
      {{"c++", "-std:c++20", "--std=c++20"}, ""},
      {{"cl", "/std:c++23preview"}, "c++23"},
      {{"c++", "-std=c++latest"}, "c++26"},
  };
  for (Case const& c : cases) EXPECT_EQ(normalize::language_standard_of(c.command), c.standard) << c.command[1];
}

TEST(KitArguments, fixed_arguments_around_the_standard) {
  spec::Kit kit;
  kit.target = "x86_64-apple-darwin";
  kit.arguments = {"-DKIT"};
  kit.system_include_directories = {"/k/include"};
  EXPECT_EQ(normalize::kit_arguments(kit, "", "/sdk"), (Args{"--no-default-config", "--target=x86_64-apple-darwin",
                                                             "-std=c++26", "-DKIT", "-isystem", "/k/include", "-c"}));
  kit.sysroot = "/k/root";
  kit.requirements = {"macos-sdk"};
  EXPECT_EQ(normalize::kit_arguments(kit, "c++20", "/sdk"),
            (Args{"--no-default-config", "--target=x86_64-apple-darwin", "-std=c++20", "-DKIT", "-isystem",
                  "/k/include", "--sysroot=/k/root", "-isysroot", "/sdk", "-c"}));
  Args no_sdk = normalize::kit_arguments(kit, "c++20", "");
  EXPECT_EQ(std::ranges::find(no_sdk, "-isysroot"), no_sdk.end());
}

TEST(SemanticSubset, keeps_meaning_in_gnu_spelling) {
  struct Case {
    Args command;
    Args expected;
  };
  Case const cases[] = {
      {{"clang++", "-O2", "-Iinc", "-I", "dir", "-DX", "-c", "a.cpp", "-fno-rtti", "-Wall"},
       {"-Iinc", "-I", "dir", "-DX", "-fno-rtti"}},
      // cl's separate forms are respelled: clang in GNU mode reads "/I" as a file.
      {{"cl", "/I", "inc", "/DX=1", "/FIpch.h", "/EHsc", "/std:c++20", "/D", "Y", "/U", "Z", "/FI", "f.h"},
       {"-I", "inc", "-DX=1", "-include", "pch.h", "-std=c++20", "-D", "Y", "-U", "Z", "-include", "f.h"}},
      // A forced include whose name begins like an option stays a file name.
      {{"cl", "/FI-pch"}, {"-include", "-pch"}},
      // The precompiled header goes with its file, never leaving it as an input.
      {{"clang++", "-include-pch", "pch.h.pch", "-Iinc", "-include", "p.h"}, {"-Iinc", "-include", "p.h"}},
      // A value-taking option at the end would swallow what follows the subset.
      {{"clang++", "-DX", "-I"}, {"-DX"}},
      {{"cl", "/DX", "/I"}, {"-DX"}},
      {{"clang++", "-std=c++latest", "/std:c++latest", "/std:c++23preview", "-fchar8_t", "-fno-char8_t",
        "-fno-exceptions"},
       {"-std=c++26", "-std=c++26", "-std=c++23", "-fchar8_t", "-fno-char8_t", "-fno-exceptions"}},
      {{"clang++"}, {}},
      // A command's own system folders stay its own: the compiler's are off.
      {{"clang++", "--target=x86_64-linux-gnu", "-nostdinc", "-nostdinc++", "-nostdlibinc", "-isystem", "/v1"},
       {"-nostdinc", "-nostdinc++", "-nostdlibinc", "-isystem", "/v1"}},
  };
  for (Case const& c : cases) EXPECT_EQ(normalize::semantic_subset(c.command), c.expected) << c.command.size();
}

}  // namespace
