//===--- ZeroPrefixPreambleTests.cpp - A file beside an empty prefix -----===//

#include "Compiler.h"
#include "Diagnostics.h"
#include "ParsedAST.h"
#include "Preamble.h"
#include "TestFiles.h"
#include "support/ThreadsafeFS.h"
#include "gtest/gtest.h"

#include <memory>
#include <string>
#include <vector>

namespace clang {
namespace clangd {
namespace {

// A preamble built with a zero prefix holds none of the main file, so the
// file is parsed whole, as the compiler reads it: its text's own preamble
// bounds can end inside a conditional block (an import under #ifdef on the
// first line), and a parse that began there would meet an #else and an
// #endif without their #if and take the skipped import as active. Includes
// and macros at the top are read once, where they are written.
TEST(ZeroPrefixPreamble, TheFileIsParsedWholeFromItsFirstByte) {
  struct Case {
    const char *Name;
    const char *Text;
  } Cases[] = {
      {"conditional-import.cpp",
       "#ifdef WITH_MODULE\nimport m;\n#else\n#include \"m.h\"\n#endif\n"
       "int main() { return m_value() + missing_value; }\n"},
      {"includes-and-macros.cpp",
       "#include \"m.h\"\n#define TWO 2\n"
       "int main() { return m_value() + TWO + missing_value; }\n"},
      {"nested-conditionals.cpp",
       "#if defined(WITH_MODULE)\n#ifdef OTHER\n#endif\nimport m;\n"
       "#elif 1\n#include \"m.h\"\n#endif\n"
       "int main() { return m_value() + missing_value; }\n"},
  };
  std::string Dir = freshDir("zero-prefix-preamble");
  write(Dir + "/m.h", "#pragma once\ninline int m_value() { return 1; }\n");
  RealThreadsafeFS FS;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Path = Dir + "/" + C.Name;
    write(Path, C.Text);
    ParseInputs Inputs;
    Inputs.TFS = &FS;
    Inputs.Contents = C.Text;
    Inputs.Opts.SkipPreambleBuild = true;
    Inputs.CompileCommand.Directory = Dir;
    Inputs.CompileCommand.Filename = Path;
    Inputs.CompileCommand.CommandLine = {"clang++-22", "-std=c++20", "-c",
                                         Path};
    IgnoreDiagnostics Ignore;
    auto CI = buildCompilerInvocation(Inputs, Ignore);
    ASSERT_TRUE(CI);
    auto Preamble = buildPreamble(Path, *CI, Inputs, /*StoreInMemory=*/true,
                                  /*PreambleCallback=*/nullptr);
    ASSERT_TRUE(Preamble);
    ASSERT_TRUE(Preamble->EmptyPrefix);
    auto AST = ParsedAST::build(Path, Inputs, std::move(CI), {}, Preamble);
    ASSERT_TRUE(AST);
    std::vector<std::string> Errors;
    for (const Diag &D : AST->getDiagnostics())
      if (D.Source == Diag::Clang && D.Severity >= DiagnosticsEngine::Warning)
        Errors.push_back(std::to_string(D.Range.start.line) + ": " + D.Message);
    std::string Last = std::to_string(llvm::StringRef(C.Text).count('\n') - 1);
    EXPECT_EQ(Errors,
              std::vector<std::string>{Last + ": use of undeclared identifier "
                                              "'missing_value'"});
    EXPECT_EQ(AST->getIncludeStructure().MainFileIncludes.size(), 1u);
  }
}

} // namespace
} // namespace clangd
} // namespace clang
