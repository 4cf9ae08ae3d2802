//===--- ModuleFileRecord.h - What a built module file was at its build ---===//
//
// A module file kept on disk is read by later builds and later clangd
// processes. Its size and time say nothing about its bytes: a disk or copy
// fault that changes them in place makes clang's reader fail or crash on
// every start. So the builder records, beside each module file it builds
// (in its "<file>.inputs" record), a digest of the file's content, and every
// reuse checks it before anything reads the file.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEFILERECORD_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEFILERECORD_H

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/Error.h"
#include <optional>
#include <string>

namespace clang {
namespace clangd {

/// The 32-digit content digest of a file, remembered by its identity
/// (device, inode, size, modification and change times); none when it
/// cannot be read whole.
std::optional<std::string> moduleFileContentDigest(llvm::StringRef Path);

/// Forgets the digests remembered so far, as a new process starts.
void forgetModuleFileDigests();

/// Writes "<ModuleFilePath>.inputs": the build time and the content digest
/// of the module file, replacing an older record whole. InPlace writes the
/// record itself rather than a file renamed over it, for a folder that may
/// hold no name but its own (an owned generation, where a torn record only
/// makes the unpublished payload fail its check).
/// AbsentNames, the record of a worker build ("t<launch>" then "a<path>"
/// pieces), gives the build time and the names that were looked for and not
/// found; without it the build time is now.
llvm::Error writeModuleFileRecord(llvm::StringRef ModuleFilePath,
                                  bool InPlace = false,
                                  llvm::StringRef AbsentNames = "");

/// Whether every name the record says was absent when the module was built
/// is still absent; the first that exists now is the reason otherwise. Names
/// in a folder untouched since the build are not looked at.
bool moduleFileAbsentNamesHold(llvm::StringRef ModuleFilePath,
                               std::string *Reason = nullptr);

/// The digest the record beside the module file holds; none without a
/// record, or with one that is malformed or carries no digest.
std::optional<std::string> recordedModuleFileDigest(llvm::StringRef ModuleFilePath);

/// Whether the module file's content is what its record says. A file whose
/// record carries no digest holds (nothing to compare); one whose content
/// cannot be read or differs does not, with the reason set when asked.
bool moduleFileContentHolds(llvm::StringRef ModuleFilePath,
                            std::string *Reason = nullptr);

/// Both of the above: what the module builder asks before any reuse.
bool moduleFileRecordHolds(llvm::StringRef ModuleFilePath,
                           std::string *Reason = nullptr);

} // namespace clangd
} // namespace clang

#endif
