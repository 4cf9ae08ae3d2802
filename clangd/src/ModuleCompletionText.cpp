//===--- ModuleCompletionText.cpp - What completion reads of the text ------===//

#include "ModuleCompletionText.h"
#include "clang/Basic/CharInfo.h"
#include "clang/Lex/Lexer.h"
#include "clang/Lex/Token.h"

namespace clang {
namespace clangd {
namespace {

// Answers questions about the cursor's place from the draft's text alone. The preamble test runs a
// raw lexer over the leading directives and module declarations, while the other tests compare
// characters on single lines. Nothing is kept between calls.
bool wordAt(llvm::StringRef Text, llvm::StringRef Word) {
  // The character after the word decides: "import <a>" matches, "important" does not. The size is
  // compared first so that the index stays inside Text.
  return Text.starts_with(Word) &&
         (Text.size() == Word.size() || !isAsciiIdentifierContinue(Text[Word.size()]));
}

constexpr llvm::StringLiteral LineSpace = " \t\n\v\f\r";

} // namespace

bool inModulePreamble(llvm::StringRef Contents, size_t Offset,
                      const LangOptions &LangOpts) {
  size_t Start = Contents.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const char *Begin = Contents.data();
  // With an empty start location a token's raw encoding is its byte offset in Contents, byte order
  // mark included. The lexer needs a zero byte right after the text.
  Lexer L(SourceLocation(), LangOpts, Begin, Begin + Start,
          Begin + Contents.size());
  auto At = [&](const Token &T) {
    return size_t(T.getLocation().getRawEncoding());
  };
  auto Word = [&](const Token &T, llvm::StringRef W) {
    return T.is(tok::raw_identifier) && T.getRawIdentifier() == W;
  };
  // The end of the line that holds the last character of T.
  auto LineEnd = [&](const Token &T) {
    size_t End = At(T) + T.getLength();
    size_t NL = Contents.find('\n', End == 0 ? 0 : End - 1);
    return NL == llvm::StringRef::npos ? Contents.size() : NL;
  };
  Token T;
  L.LexFromRawLexer(T);
  while (true) {
    if (T.is(tok::eof))
      return false;
    if (T.is(tok::hash) && T.isAtStartOfLine()) {
      if (Offset < At(T))
        return true;
      do
        L.LexFromRawLexer(T);
      while (T.isNot(tok::eof) && !T.isAtStartOfLine());
      continue;
    }
    if (Word(T, "export")) {
      L.LexFromRawLexer(T);
      // Both words that may follow have six letters. "export class" stops here, while "export
      // struct" gets through and is refused by the word test on the next round.
      if (!T.is(tok::raw_identifier) || T.getLength() != 6)
        return false;
      continue;
    }
    if (!Word(T, "import") && !Word(T, "module"))
      return false;
    if (Offset < At(T))
      return true;
    Token Last = T;
    while (true) {
      L.LexFromRawLexer(T);
      if (T.is(tok::semi)) {
        if (At(T) >= Offset)
          return true;
        L.LexFromRawLexer(T);
        break;
      }
      if (T.is(tok::eof) || T.isAtStartOfLine()) {
        // With no semicolon the declaration reaches to its line's end: in "import st" offset 9
        // still counts. T is not consumed, so the outer loop examines it next.
        if (Offset <= LineEnd(Last))
          return true;
        break;
      }
      Last = T;
    }
  }
}

bool isModuleImportLine(llvm::StringRef Line) {
  Line = Line.ltrim(LineSpace);
  if (wordAt(Line, "export"))
    Line = Line.drop_front(6).ltrim(LineSpace);
  return wordAt(Line, "import");
}

bool hasModuleImportLine(llvm::StringRef Contents) {
  while (!Contents.empty()) {
    auto [Line, Rest] = Contents.split('\n');
    if (isModuleImportLine(Line))
      return true;
    Contents = Rest;
  }
  return false;
}

llvm::StringRef cursorLinePrefix(llvm::StringRef Contents, size_t Offset) {
  // An offset past the end is cut to the whole text.
  llvm::StringRef Before = Contents.take_front(Offset);
  size_t NL = Before.rfind('\n');
  // The first line is read like the others: a directive there is one too.
  return NL == llvm::StringRef::npos ? Before : Before.drop_front(NL + 1);
}

bool nothingTyped(llvm::StringRef Contents, size_t Offset) {
  llvm::StringRef Before = Contents.take_front(Offset);
  if (!Before.empty() && isAsciiIdentifierContinue(Before.back()))
    return false;
  return !Before.ends_with("::");
}

bool indexOnlyCursor(llvm::StringRef Contents, size_t Offset) {
  llvm::StringRef Prefix = cursorLinePrefix(Contents, Offset);
  if (Prefix.contains('#'))
    return false;
  // After "// fo" the index may answer, after "// " it may not.
  return !nothingTyped(Contents, Offset) ||
         !Prefix.ltrim(LineSpace).starts_with("//");
}

} // namespace clangd
} // namespace clang
