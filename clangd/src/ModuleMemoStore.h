//===--- ModuleMemoStore.h - Module memos across sessions -------*- C++-*-===//
//
// Keeps the module-file verdicts and the dependency scans of a clangd
// process in module-memos.json, so that the next process on the same memo
// directory starts with them. Every kept record is checked again before it
// is used.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEMEMOSTORE_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEMEMOSTORE_H

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/JSON.h"
#include <cstdint>
#include <optional>
#include <string>

namespace clang {
namespace clangd {

/// The caches' versions as of the last write of this process.
struct ModuleMemoVersions {
  uint64_t Validation = 0;
  uint64_t Scans = 0;
};

/// Starts the store's thread, which reads the memo file once and rewrites it
/// every 30 s while a cache changed. Nothing for an empty directory or when
/// a store is running already.
void startModuleMemoStore(llvm::StringRef Directory);
/// Stops the thread and writes a last time.
void flushModuleMemoStore();
/// Waits, at most a short while, until the store has put what it read into
/// the caches; at once when there is no store or it is done reading.
void awaitModuleMemos();

std::string memoPath(llvm::StringRef Directory);
/// Writes the file when a cache changed since Versions, then updates them.
bool writeModuleMemos(llvm::StringRef Directory, ModuleMemoVersions &Versions);

struct ModuleMemoCounts {
  uint64_t Verdicts = 0;
  uint64_t Scans = 0;
  uint64_t Unreadable = 0;
};
/// Reads the records of an accepted memo document into the caches.
ModuleMemoCounts adoptModuleMemos(const llvm::json::Object &Top);
/// The JSON value of a memo file's text, as llvm::json::parse reads it but
/// faster on large documents; none when the text is no JSON.
std::optional<llvm::json::Value> readModuleMemoDocument(llvm::StringRef Text);
/// Whether the document was written by this build in this format.
bool acceptedModuleMemos(const llvm::json::Value &Document);

} // namespace clangd
} // namespace clang

#endif
