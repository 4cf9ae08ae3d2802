//===--- PatchedLibraryTests.cpp - The rebuilt Clang libraries ------------===//
//
// What the rebuilt Frontend and Format libraries add: the reason a
// precompiled preamble cannot be reused, and the zuvo format style.

#include "clang/Basic/DiagnosticOptions.h"
#include "clang/Driver/CreateInvocationFromArgs.h"
#include "clang/Format/Format.h"
#include "clang/Frontend/CompilerInstance.h"
#include "clang/Frontend/CompilerInvocation.h"
#include "clang/Frontend/PrecompiledPreamble.h"
#include "clang/Lex/PreprocessorOptions.h"
#include "clang/Serialization/PCHContainerOperations.h"
#include "clang/Tooling/Core/Replacement.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/VirtualFileSystem.h"
#include "gtest/gtest.h"

namespace clang {
namespace {

using llvm::vfs::InMemoryFileSystem;

IntrusiveRefCntPtr<InMemoryFileSystem>
disk(std::initializer_list<std::tuple<const char *, time_t, const char *>>
         Files) {
  auto FS = llvm::makeIntrusiveRefCnt<InMemoryFileSystem>();
  FS->setCurrentWorkingDirectory("/t");
  for (const auto &[Name, Time, Text] : Files)
    FS->addFile(Name, Time, llvm::MemoryBuffer::getMemBufferCopy(Text, Name));
  return FS;
}

// m.h is missing when the preamble is built.
const char *const MainText = "#include \"h.h\"\n"
                             "#include \"m.h\"\n"
                             "int x = H;\n";

// A preamble of MainText, its header 11 bytes at time 100.
struct Built {
  std::shared_ptr<CompilerInvocation> CI;
  std::optional<PrecompiledPreamble> Preamble;

  Built() {
    auto FS = disk({{"/t/h.h", 100, "#define H 1"}, {"/t/main.cpp", 100, MainText}});
    DiagnosticOptions DiagOpts;
    auto Diags = CompilerInstance::createDiagnostics(
        *FS, DiagOpts, new IgnoringDiagConsumer, /*ShouldOwnClient=*/true);
    // As clangd does: a missing header does not end the preamble.
    Diags->setFatalsAsError(true);
    CreateInvocationOptions Opts;
    Opts.Diags = Diags;
    Opts.VFS = FS;
    CI = createInvocation({"clang++", "-fsyntax-only", "-std=c++20", "/t/main.cpp"},
                          Opts);
    EXPECT_TRUE(CI);
    CI->getPreprocessorOpts().AllowPCHWithCompilerErrors = true;
    auto Buffer = llvm::MemoryBuffer::getMemBufferCopy(MainText, "/t/main.cpp");
    PreambleCallbacks Callbacks;
    auto P = PrecompiledPreamble::Build(
        *CI, Buffer.get(), ComputePreambleBounds(CI->getLangOpts(), *Buffer, 0),
        Diags, FS, std::make_shared<PCHContainerOperations>(),
        /*StoreInMemory=*/true, /*StoragePath=*/"", Callbacks);
    EXPECT_TRUE(bool(P));
    if (P)
      Preamble.emplace(std::move(*P));
  }

  // The answer for new contents on a file system, and the reason given.
  std::pair<bool, std::string> check(llvm::StringRef Text,
                                     llvm::vfs::FileSystem &FS) {
    auto Buffer = llvm::MemoryBuffer::getMemBufferCopy(Text, "/t/main.cpp");
    auto Bounds = ComputePreambleBounds(CI->getLangOpts(), *Buffer, 0);
    std::string Reason;
    bool Reusable = Preamble->CanReuse(*CI, *Buffer, Bounds, FS, &Reason);
    // Without a place for the reason the answer is the same.
    EXPECT_EQ(Preamble->CanReuse(*CI, *Buffer, Bounds, FS), Reusable);
    return {Reusable, Reason};
  }
};

TEST(PreambleReuseReason, NamesTheFirstTestThatFailed) {
  Built B;
  ASSERT_TRUE(B.Preamble);
  const std::string Preamble = "#include \"h.h\"\n#include \"m.h\"\n";
  const std::string Text = Preamble + "int x = H;\n";
  struct Case {
    const char *Name;
    std::string Text;
    IntrusiveRefCntPtr<InMemoryFileSystem> FS;
    std::string Reason; // empty: reusable
  } Cases[] = {
      {"an edit below the preamble", Preamble + "int y = H;\n",
       disk({{"/t/h.h", 100, "#define H 1"}}), ""},
      {"a longer preamble", "#include \"h.h\"\n#include \"h.h\"\n" + Preamble,
       disk({{"/t/h.h", 100, "#define H 1"}}),
       "its text is " + std::to_string(Preamble.size()) + " bytes, the new one " +
           std::to_string(Preamble.size() + 30)},
      {"the same length, other bytes",
       "#include \"g.h\"\n#include \"m.h\"\nint x = H;\n",
       disk({{"/t/h.h", 100, "#define H 1"}}), "its text changed"},
      {"an edited header", Text, disk({{"/t/h.h", 200, "#define H 22222"}}),
       "/t/h.h changed: 11 bytes at 100, now 15 at 200"},
      {"a removed header", Text, disk({}), "/t/h.h is gone"},
      {"a missing header created", Text,
       disk({{"/t/h.h", 100, "#define H 1"}, {"/t/m.h", 300, ""}}),
       "missing file /t/m.h exists now"},
  };
  for (auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    auto [Reusable, Reason] = B.check(C.Text, *C.FS);
    EXPECT_EQ(Reusable, C.Reason.empty());
    EXPECT_EQ(Reason, C.Reason);
  }
}

TEST(PreambleReuseReason, RemappedFilesAreNamed) {
  Built B;
  ASSERT_TRUE(B.Preamble);
  auto FS = disk({{"/t/h.h", 100, "#define H 1"}});
  B.CI->getPreprocessorOpts().addRemappedFile("/t/h.h", "/t/gone.h");
  EXPECT_EQ(B.check(MainText, *FS).second, "remapped file /t/gone.h is gone");
  B.CI->getPreprocessorOpts().clearRemappedFiles();
  // A missing file now given as a buffer, which the test keeps: only a
  // compile frees the remapped buffers, and none runs here.
  auto Buffer = llvm::MemoryBuffer::getMemBufferCopy("", "/t/m.h");
  B.CI->getPreprocessorOpts().addRemappedFile("/t/m.h", Buffer.get());
  EXPECT_EQ(B.check(MainText, *FS).second, "missing file /t/m.h is remapped now");
  B.CI->getPreprocessorOpts().clearRemappedFiles();
}

TEST(ZuvoStyle, IsAPredefinedStyleForCppOnly) {
  using format::FormatStyle;
  FormatStyle Zuvo;
  ASSERT_TRUE(format::getPredefinedStyle("zuvo", FormatStyle::LK_Cpp, &Zuvo));
  for (const char *Name : {"ZUVO", "Zuvo"}) {
    FormatStyle Other;
    EXPECT_TRUE(format::getPredefinedStyle(Name, FormatStyle::LK_Cpp, &Other));
    EXPECT_EQ(Other, Zuvo) << Name;
  }
  for (auto Language : {FormatStyle::LK_C, FormatStyle::LK_ObjC,
                        FormatStyle::LK_Json, FormatStyle::LK_Java}) {
    FormatStyle Other;
    EXPECT_FALSE(format::getPredefinedStyle("zuvo", Language, &Other));
  }
  EXPECT_EQ(Zuvo.Language, FormatStyle::LK_Cpp);
}

TEST(ZuvoStyle, SettingsLandInTheirFields) {
  using format::FormatStyle;
  FormatStyle Zuvo, LLVM = format::getLLVMStyle(FormatStyle::LK_Cpp);
  ASSERT_TRUE(format::getPredefinedStyle("zuvo", FormatStyle::LK_Cpp, &Zuvo));
  EXPECT_EQ(Zuvo.IndentWidth, 4u);
  EXPECT_EQ(Zuvo.ColumnLimit, 100u);
  EXPECT_EQ(Zuvo.UseTab, FormatStyle::UT_Never);
  EXPECT_EQ(Zuvo.PointerAlignment, FormatStyle::PAS_Left);
  EXPECT_EQ(Zuvo.QualifierAlignment, FormatStyle::QAS_Left);
  EXPECT_EQ(Zuvo.BreakBeforeBraces, FormatStyle::BS_Attach);
  EXPECT_EQ(Zuvo.AccessModifierOffset, -4);
  EXPECT_EQ(Zuvo.RequiresClausePosition, FormatStyle::RCPS_OwnLine);
  EXPECT_EQ(Zuvo.IncludeStyle.IncludeBlocks, tooling::IncludeStyle::IBS_Regroup);
  ASSERT_EQ(Zuvo.IncludeStyle.IncludeCategories.size(), 2u);
  EXPECT_EQ(Zuvo.IncludeStyle.IncludeCategories[0].Regex, "^<.*>");
  EXPECT_EQ(Zuvo.IncludeStyle.IncludeCategories[0].Priority, 1);
  EXPECT_EQ(Zuvo.IncludeStyle.IncludeCategories[1].Regex, "^\".*\"");
  EXPECT_EQ(Zuvo.IncludeStyle.IncludeCategories[1].Priority, 2);
  // The settings written under the names clang-format gave them since.
  EXPECT_EQ(Zuvo.BreakTemplateDeclarations, FormatStyle::BTDS_Yes);
  EXPECT_EQ(Zuvo.BreakAfterReturnType, FormatStyle::RTBS_None);
  EXPECT_EQ(Zuvo.PackConstructorInitializers, FormatStyle::PCIS_NextLine);
  EXPECT_EQ(Zuvo.BreakConstructorInitializers, FormatStyle::BCIS_BeforeColon);
  EXPECT_EQ(Zuvo.SpacesInParens, FormatStyle::SIPO_Never);
  // What the style does not set stays LLVM's.
  EXPECT_EQ(Zuvo.ContinuationIndentWidth, LLVM.ContinuationIndentWidth);
  EXPECT_EQ(Zuvo.MaxEmptyLinesToKeep, LLVM.MaxEmptyLinesToKeep);
  EXPECT_EQ(Zuvo.AlignOperands, LLVM.AlignOperands);
}

TEST(ZuvoStyle, FormatsAsItSays) {
  format::FormatStyle Based = format::getLLVMStyle();
  ASSERT_FALSE(format::parseConfiguration("BasedOnStyle: zuvo", &Based));
  format::FormatStyle Zuvo;
  ASSERT_TRUE(format::getPredefinedStyle("zuvo", format::FormatStyle::LK_Cpp, &Zuvo));
  EXPECT_EQ(Based, Zuvo);
  struct Case {
    const char *In, *Out;
  } Cases[] = {
      {"int *p;\n", "int* p;\n"},
      {"int const x = 1;\n", "const int x = 1;\n"},
      {"void f() {\n  if (a) b();\n}\n", "void f() {\n    if (a)\n        b();\n}\n"},
      {"template <class T> void g(T);\n", "template <class T>\nvoid g(T);\n"},
      {"class C {\npublic:\n  int x;\n};\n", "class C {\npublic:\n    int x;\n};\n"},
      {"#include \"b.h\"\n#include <a>\n", "#include <a>\n\n#include \"b.h\"\n"},
      {"namespace a {\nnamespace b {\nint x;\n}\n}\n",
       "namespace a { namespace b {\nint x;\n}}  // namespace a::b\n"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.In);
    std::string Code = C.In;
    tooling::Replacements Includes =
        format::sortIncludes(Zuvo, Code, {tooling::Range(0, Code.size())}, "x.cpp");
    Code = *tooling::applyAllReplacements(Code, Includes);
    tooling::Replacements R =
        format::reformat(Zuvo, Code, {tooling::Range(0, Code.size())}, "x.cpp");
    EXPECT_EQ(*tooling::applyAllReplacements(Code, R), C.Out);
  }
}

} // namespace
} // namespace clang
