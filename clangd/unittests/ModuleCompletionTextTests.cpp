//===--- ModuleCompletionTextTests.cpp - What completion reads of the text -===//

#include "ModuleCompletionText.h"
#include "gtest/gtest.h"

#include <string>

namespace clang {
namespace clangd {
namespace {

LangOptions cxx20() {
  LangOptions LO;
  LO.CPlusPlus = LO.CPlusPlus20 = true;
  return LO;
}

// The cursor is where '^' stands; it is taken out of the text.
struct Cursor {
  std::string Text;
  size_t Offset;
};
Cursor at(llvm::StringRef Marked) {
  size_t Offset = Marked.find('^');
  EXPECT_NE(Offset, llvm::StringRef::npos) << Marked.str();
  return {(Marked.take_front(Offset) + Marked.drop_front(Offset + 1)).str(), Offset};
}

TEST(ModuleCompletionText, TheModulePreambleEndsAtTheFirstOtherDeclaration) {
  struct Case {
    const char *Marked;
    bool Inside;
  } Cases[] = {
      {"^#include \"h.h\"\nimport a;\nint x;\n", true},
      {"#include \"h.h\"\n^import a;\nint x;\n", true},
      {"#include \"h.h\"\nimport ^a;\nint x;\n", true},
      {"#include \"h.h\"\nimport a^;\nint x;\n", true},
      {"#include \"h.h\"\nimport a;^\nint x;\n", false},
      {"#include \"h.h\"\nimport a;\nint ^x;\n", false},
      {"module;\n#include \"h.h\"\nexport module m;\nimport ^a;\nint x;\n", true},
      {"export import a;\nexport import ^b;\nint x;\n", true},
      // An unfinished declaration reaches to the end of its line.
      {"import a\nint x;^\n", false},
      {"import a  ^\nint x;\n", true},
      {"import a\n^int x;\n", false},
      // `export` before anything but a six-letter word ends the walk.
      {"export int f();\nimport ^a;\n", false},
      {"export struct S {};\nimport ^a;\n", false},
      {"int x;\nimport ^a;\n", false},
      {"\xEF\xBB\xBFimport ^a;\nint x;\n", true},
      {"", false},
  };
  for (const Case &C : Cases) {
    if (!*C.Marked) {
      EXPECT_FALSE(inModulePreamble("", 0, cxx20()));
      continue;
    }
    Cursor K = at(C.Marked);
    EXPECT_EQ(inModulePreamble(K.Text, K.Offset, cxx20()), C.Inside) << C.Marked;
  }
}

TEST(ModuleCompletionText, ImportLines) {
  struct Case {
    const char *Line;
    bool Import;
  } Cases[] = {
      {"import a;", true},
      {"  \t export import a;", true},
      {"export\timport a;", true},
      {"import", true},
      {"import<vector>;", true},
      {"importer x;", false},
      {"// import a;", false},
      {"exported import a;", false},
      {"int import_count;", false},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(isModuleImportLine(C.Line), C.Import) << C.Line;
  EXPECT_TRUE(hasModuleImportLine("#include \"h.h\"\n  export import a;\nint x;\n"));
  EXPECT_FALSE(hasModuleImportLine("#include \"h.h\"\n// import a;\nint x;\n"));
}

TEST(ModuleCompletionText, TheIndexAnswersAloneOutsideDirectivesAndComments) {
  struct Case {
    const char *Marked;
    bool NothingTyped;
    bool IndexOnly;
  } Cases[] = {
      {"int x;\nint y = ^", true, true},
      {"int x;\nint y = fo^", false, true},
      {"int x;\nint y = ns::^", false, true},
      {"int x;\nint y = ns::fo^", false, true},
      // A comment line with nothing typed is left to the parser; once
      // something is typed (or after "::") only '#' stops the index.
      {"int x;\n  // ^", true, false},
      {"int x;\n  // ns::^", false, true},
      {"int x;\n  // fo^", false, true},
      {"int x;\n#include \"^", true, false},
      {"int x;\n  #define F fo^", false, false},
      // The first line is read like any other.
      {"#include <^", true, false},
      {"fo^", false, true},
  };
  for (const Case &C : Cases) {
    Cursor K = at(C.Marked);
    EXPECT_EQ(nothingTyped(K.Text, K.Offset), C.NothingTyped) << C.Marked;
    EXPECT_EQ(indexOnlyCursor(K.Text, K.Offset), C.IndexOnly) << C.Marked;
  }
  EXPECT_EQ(cursorLinePrefix("ab\ncd", 4), "c");
  EXPECT_EQ(cursorLinePrefix("ab\ncd", 1), "a");
}

} // namespace
} // namespace clangd
} // namespace clang
