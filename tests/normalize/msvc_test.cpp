// cl-style commands translated for the engine.
#include "normalize/msvc.h"

#include <gtest/gtest.h>

#include "spec/options.h"

namespace {

using Args = std::vector<std::string>;

Args translate(Args const& command, toolchain::ToolchainFacts const* facts = nullptr, bool importable = false) {
  normalize::MsvcInput input;
  input.arguments = command;
  input.source = "C:\\src\\a.cpp";
  input.directory = "C:/src";
  input.facts = facts;
  input.importable = importable;
  return normalize::translate_msvc(input);
}

toolchain::ToolchainFacts msvc_facts() {
  toolchain::ToolchainFacts facts;
  facts.family = spec::Family::msvc;
  facts.target = "x86_64-pc-windows-msvc";
  facts.ms_compatibility_version = "19.40";
  facts.msvc = toolchain::MsvcEnvironment{"C:/VC/Tools/MSVC/14.40", "14.40", "C:/SDK", "10.0.22621.0"};
  return facts;
}

TEST(TranslateMsvc, the_cl_example) {
  auto facts = msvc_facts();
  EXPECT_EQ(translate({"cl.exe", "/nologo", "/c", "/EHsc", "/MDd", "/std:c++latest", "/DWIN32", "/I", "inc", "/FI",
                       "pch.h", "/Fo:x.obj", "a.cpp"},
                      &facts),
            (Args{"--no-default-config", "-fcxx-exceptions", "-fexceptions", "-std=c++26", "-DWIN32", "-Iinc",
                  "-include", "pch.h", "-fms-runtime-lib=dll_dbg", "--target=x86_64-pc-windows-msvc",
                  "-fms-compatibility-version=19.40", "-Xmicrosoft-visualc-tools-root", "C:/VC/Tools/MSVC/14.40",
                  "-Xmicrosoft-windows-sdk-root", "C:/SDK", "-Xmicrosoft-windows-sdk-version", "10.0.22621.0", "-c"}));
}

// The arguments between "--no-default-config" and the closing standard,
// runtime and "-c", for a command without facts.
Args middle(Args const& command) {
  Args out = translate(command);
  EXPECT_GE(out.size(), 3u);
  return Args(out.begin() + 1, out.end() - 3);
}

TEST(TranslateMsvc, argument_table) {
  struct Case {
    Args command;
    Args expected;
  };
  Case const cases[] = {
      {{"cl", "/D"}, {}},
      {{"cl", "/Tp", "b.cpp", "/Tcc.c"}, {}},
      {{"cl", "/DA", "/link", "/Iafter"}, {"-DA"}},
      {{"cl", "/clang:-fno-ms-compatibility", "/clang:-O2", "-fmodules-ts", "-fsanitize=address", "-fp:fast"},
       {"-fno-ms-compatibility"}},
      {{"cl", "/Zp", "/Zp8", "/J", "/GR-", "/GR", "/Zc:char8_t-", "/Zc:__cplusplus", "/arch:AVX2", "/arch:AVX512BW"},
       {"-fpack-struct=1", "-fpack-struct=8", "-funsigned-char", "-fno-rtti", "-fno-char8_t", "-mavx2", "-mavx512f"}},
      {{"cl", "/EHs-c-", "/EHa"}, {"-fno-cxx-exceptions", "-fno-exceptions", "-fcxx-exceptions", "-fexceptions"}},
      {{"cl", "/UX", "-Iinc", "/external:I", "e", "/external:Ie2", "/imsvc", "m", "/FIf.h", "/FI"},
       {"-UX", "-Iinc", "-isystem", "e", "-isystem", "e2", "-isystem", "m", "-include", "f.h"}},
      {{"cl", "--target=x86_64-pc-windows-msvc", "-Wno-unused", "-mavx", "/ifcOutput", "x.ifc", "/reference",
        "m=m.ifc"},
       {"--target=x86_64-pc-windows-msvc", "-Wno-unused", "-mavx"}},
      {{"cl", "/DA", "C:\\src\\a.cpp", "-Dz", "b.cpp"}, {"-DA", "-Dz"}},
      // An empty value goes with its option, never leaving "-I" to take the next argument.
      {{"cl", "-I", "", "/D", "", "/FIx.h"}, {"-include", "x.h"}},
  };
  for (Case const& c : cases) EXPECT_EQ(middle(c.command), c.expected) << c.command[1];
}

// Options whose value is the next argument take it with them, in the
// engine's translation as in the structured options, though the value looks
// like an option: an output path spelled /Users/... must not undefine a
// macro, nor an -Xclang value reach the engine as an option of its own.
TEST(TranslateMsvc, values_of_output_options_and_xclang_go_with_them) {
  Args const command{
      "cl",          "/Fo:",    "/Devel/a.obj",       "/Fe:", "/Install/app.exe", "/Fd:", "/Users/me/vc.pdb", "/Fp:",
      "/Dist/a.pch", "-Xclang", "-fno-pch-timestamp", "/DA"};
  EXPECT_EQ(middle(command), Args{"-DA"});
  spec::SemanticOptions options = spec::structure_arguments(std::span(command).subspan(1), spec::Family::clang_cl);
  EXPECT_EQ(options.macros, (std::vector<spec::Macro>{{"A", std::nullopt, false}}));
  EXPECT_TRUE(options.include_directories.user.empty());
  ASSERT_EQ(options.raw_semantic_arguments.size(), 1u);
  EXPECT_EQ(options.raw_semantic_arguments[0].second, (Args{"-Xclang", "-fno-pch-timestamp"}));
}

TEST(TranslateMsvc, a_source_spelled_like_an_option_is_left_out) {
  Args command{"clang-cl", "/DATA", "/data/a.cpp"};
  normalize::MsvcInput input;
  input.arguments = command;
  input.source = "/Data/a.cpp";  // cases are ignored
  input.directory = "/Data";
  EXPECT_EQ(normalize::translate_msvc(input),
            (Args{"--no-default-config", "-DATA", "-std=c++14", "-fms-runtime-lib=static", "-c"}));
}

TEST(TranslateMsvc, standards_and_runtime) {
  struct Case {
    Args command;
    std::string standard;
    std::string runtime;
  };
  Case const cases[] = {
      {{"cl"}, "-std=c++14", "-fms-runtime-lib=static"},
      {{"cl", "/std:c++20", "/MD"}, "-std=c++20", "-fms-runtime-lib=dll"},
      {{"cl", "/std:c++23preview", "/MD", "/MT"}, "-std=c++23", "-fms-runtime-lib=static"},
      {{"cl", "-std:c++latest", "/MTd"}, "-std=c++26", "-fms-runtime-lib=static_dbg"},
  };
  for (Case const& c : cases) {
    Args out = translate(c.command);
    EXPECT_NE(std::ranges::find(out, c.standard), out.end()) << c.standard;
    EXPECT_NE(std::ranges::find(out, c.runtime), out.end()) << c.runtime;
    EXPECT_EQ(out.back(), "-c");
  }
  // A standard forwarded to clang counts as given, and clang gets its spelling.
  EXPECT_EQ(translate({"cl", "/clang:-std=c++latest"}),
            (Args{"--no-default-config", "-std=c++26", "-fms-runtime-lib=static", "-c"}));
}

TEST(TranslateMsvc, facts_and_importable_units_close_the_list) {
  Args plain = translate({"cl", "/DX"});
  for (std::string const& a : plain) {
    EXPECT_FALSE(a.starts_with("--target") || a.starts_with("-fms-compatibility-version") ||
                 a.starts_with("-Xmicrosoft"))
        << a;
  }
  Args module = translate({"cl", "/interface", "a.ixx"}, nullptr, true);
  EXPECT_EQ(Args(module.end() - 3, module.end()), (Args{"-c", "-x", "c++-module"}));
}

}  // namespace
