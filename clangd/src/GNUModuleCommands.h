//===--- GNUModuleCommands.h - Module commands written for GCC --*- C++-*-===//
//
// A command written for GCC's C++20 modules (its module mapper, or the
// standard-library module sources installed with GCC) asks Clang for
// -fmodules, which in Clang also turns on implicit module maps: Clang then
// reads libstdc++'s headers as Clang modules and fails. Such commands get
// -fno-implicit-module-maps instead.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_GNUMODULECOMMANDS_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_GNUMODULECOMMANDS_H

#include "clang/Tooling/CompilationDatabase.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/VirtualFileSystem.h"
#include <string>

namespace clang {
namespace clangd {

/// Whether the last component of Driver names a GCC C or C++ driver (gcc,
/// g++-14, x86_64-w64-mingw32-gcc, g++.exe).
bool isGCCDriverName(llvm::StringRef Driver);

/// Whether the command already says how Clang finds module maps or module
/// files.
bool hasExplicitClangModuleInputs(llvm::ArrayRef<std::string> Args);

/// Whether Text opens like GCC's standard-library module unit: the global
/// module fragment and then `export module std;` (`std.compat` with Compat),
/// apart from comments and directive lines.
bool hasGNUStdProducerRole(llvm::StringRef Text, bool Compat);

/// Adds -fno-implicit-module-maps in front of "--" to the command that
/// compiles GCC's installed bits/std.cc or bits/std.compat.cc, after
/// checking the file on FS; true when it did. Any failure leaves the
/// command unchanged.
bool translateGNUStdModuleProducer(tooling::CompileCommand &Command,
                                   llvm::StringRef ModuleUnit,
                                   llvm::vfs::FileSystem &FS);

/// Inserts -fno-implicit-module-maps in front of the first "--", or at the
/// end.
void disableImplicitModuleMaps(std::vector<std::string> &Args);

} // namespace clangd
} // namespace clang

#endif
