// Folders and files the changed clangd's unit tests make on disk, and the
// disk they read them through.
#pragma once

#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/VirtualFileSystem.h"
#include "llvm/Support/raw_ostream.h"
#include "gtest/gtest.h"

#include <string>
#include <system_error>

namespace clang {
namespace clangd {

// A new empty folder named after Name, by its real path (the temporary
// folder may be reached through a link).
inline std::string freshDir(llvm::StringRef Name) {
  llvm::SmallString<128> Dir;
  EXPECT_FALSE(llvm::sys::fs::createUniqueDirectory(Name, Dir));
  llvm::SmallString<128> Real;
  llvm::sys::fs::real_path(Dir, Real);
  return Real.str().str();
}

// Writes Text to Path, making its folders first.
inline void write(llvm::StringRef Path, llvm::StringRef Text) {
  llvm::sys::fs::create_directories(llvm::sys::path::parent_path(Path));
  std::error_code EC;
  llvm::raw_fd_ostream OS(Path, EC);
  ASSERT_FALSE(EC) << Path.str();
  OS << Text;
}

// The real file system, its working folder at Dir.
inline llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> diskAt(llvm::StringRef Dir) {
  auto FS = llvm::vfs::createPhysicalFileSystem();
  FS->setCurrentWorkingDirectory(Dir);
  return FS;
}

} // namespace clangd
} // namespace clang
