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
#include <cstdint>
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

/// The settings of a builder whose pool runs PoolLimit builds at once: the
/// workers' address space is shared among them.
ModuleBuildSettings moduleBuildSettings(unsigned PoolLimit);

} // namespace clangd
} // namespace clang

#endif
