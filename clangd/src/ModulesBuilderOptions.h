//===--- ModulesBuilderOptions.h - The modules builder's settings -*-
// C++-*-===//
//
// The modules builder's command-line options, and the settings a builder
// makes of them once: where its builds run, with what bounds, and whether the
// owned module cache is used. A mix of options that cannot work together is
// not corrected: it becomes the configuration error every build fails with.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULESBUILDEROPTIONS_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULESBUILDEROPTIONS_H

#include "ModuleBuildWorker.h"
#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"
#include <cstdint>
#include <optional>
#include <string>

namespace clang {
namespace clangd {

/// --debug-modules-builder: the module files clangd builds, and the read
/// copies it makes, stay on disk.
bool keepModuleFilesForDebugging();

/// The builds a builder asks its pool for at once (1-4).
unsigned requestedModuleBuilds();

struct ModuleBuildSettings {
  ModuleBuildWorkerOptions Worker;
  /// 0 when the owned module cache is not used.
  uint32_t OwnedPayloadMiB = 0;
  unsigned OwnedGenerations = 0;
  /// A lock's dead owner is waited for this long first; 0 never breaks it.
  unsigned LockStaleBreakSeconds = 0;
  /// Empty unless the options do not work together.
  std::string ConfigurationError;
};

/// The root a unit of the toolchain's own is kept under, shared by every
/// project that builds it: Root when File lies within one of Sources (both
/// absolute), else none. A unit of a project never lies there, so its files
/// stay under the project's root.
std::optional<std::string>
toolchainModuleCacheRoot(llvm::StringRef File, llvm::StringRef Root,
                         llvm::ArrayRef<std::string> Sources);
/// The same with --modules-builder-toolchain-root and
/// --modules-builder-toolchain-source, once the root was found to be a real
/// folder of this user's own that no other user may write.
std::optional<std::string> toolchainModuleCacheRoot(llvm::StringRef File);
/// The payload limit of the owned cache under Root in MiB: the toolchain
/// root's own when Root is it and it was given, else Default.
uint32_t ownedPayloadMiBOf(llvm::StringRef Root, uint32_t Default);

/// The settings of a builder whose pool runs PoolLimit builds at once: the
/// workers' address space is shared among them.
ModuleBuildSettings moduleBuildSettings(unsigned PoolLimit);

} // namespace clangd
} // namespace clang

#endif
