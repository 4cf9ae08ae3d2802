//===--- ModuleCompletionText.h - What completion reads of the text -*- C++-*-===//
//
// Completion in a file that imports modules decides from the draft's text
// alone, before any compile, whether the cursor stands in the module
// preamble (the leading directives and module declarations, which the
// module checks must not second-guess), whether the draft imports anything
// at all, and whether the index alone may answer.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULECOMPLETIONTEXT_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULECOMPLETIONTEXT_H

#include "clang/Basic/LangOptions.h"
#include "llvm/ADT/StringRef.h"
#include <cstddef>

namespace clang {
namespace clangd {

/// Whether Offset lies in the leading run of directives and module or
/// import declarations of Contents (an unfinished declaration reaches to
/// the end of its line).
bool inModulePreamble(llvm::StringRef Contents, size_t Offset,
                      const LangOptions &LangOpts);

/// A line that begins, after white space, with the word `import` or with
/// `export` and then `import`.
bool isModuleImportLine(llvm::StringRef Line);
bool hasModuleImportLine(llvm::StringRef Contents);

/// The text of the cursor's line before the cursor.
llvm::StringRef cursorLinePrefix(llvm::StringRef Contents, size_t Offset);

/// No identifier character stands right before the cursor and it does not
/// follow "::".
bool nothingTyped(llvm::StringRef Contents, size_t Offset);

/// Whether the cursor's line lets the index answer alone: not a directive,
/// and not a comment line unless something is being typed.
bool indexOnlyCursor(llvm::StringRef Contents, size_t Offset);

} // namespace clangd
} // namespace clang

#endif
