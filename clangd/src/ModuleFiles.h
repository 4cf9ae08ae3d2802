//===--- ModuleFiles.h - The module files a prerequisite set holds -*-
// C++-*-===//
//
// A prerequisite set holds module files of four kinds: one a compile command
// names (prebuilt, not ours), one a build just wrote (it stays as a kept
// module file), a published generation of the owned module cache read in
// place under its lease, and a reader's private copy of a kept module file.
// They differ in the file a later build is validated against (the published
// source: the kept or owned file, never a private copy) and in what goes when
// the last holder lets go. The builder's memory of the files it handed out
// is here too: it finds one again while some request still holds it.
//
//===----------------------------------------------------------------------===//

#ifndef LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEFILES_H
#define LLVM_CLANG_TOOLS_EXTRA_CLANGD_MODULEFILES_H

#include "ModuleBuildCache.h"
#include "ModulesBuilderDetail.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Support/Error.h"
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace clang {
namespace clangd {

class ModuleFile {
protected:
  ModuleFile(llvm::StringRef ModuleName, llvm::StringRef ModuleFilePath,
             llvm::StringRef PublishedSourcePath)
      : ModuleName(ModuleName.str()), ModuleFilePath(ModuleFilePath.str()),
        PublishedSourcePath(PublishedSourcePath.str()) {}

public:
  ModuleFile(const ModuleFile &) = delete;
  ModuleFile &operator=(const ModuleFile &) = delete;
  virtual ~ModuleFile() = default;

  llvm::StringRef getModuleName() const { return ModuleName; }
  /// What a compile of this request reads.
  llvm::StringRef getModuleFilePath() const { return ModuleFilePath; }
  /// What later builds were and are validated against.
  llvm::StringRef getPublishedSourcePath() const { return PublishedSourcePath; }
  /// The published source's identity when this file was taken; none when
  /// the file is read where it stands.
  virtual const std::optional<FileIdentity> &
  getPublishedSourceIdentity() const {
    static const std::optional<FileIdentity> None;
    return None;
  }

protected:
  std::string ModuleName;
  std::string ModuleFilePath;
  std::string PublishedSourcePath;
};

/// Named by a compile command; not ours.
class PrebuiltModuleFile : public ModuleFile {
public:
  PrebuiltModuleFile(llvm::StringRef Name, llvm::StringRef Path)
      : ModuleFile(Name, Path, Path) {}
};

/// Just written by a build; it stays on disk as a kept module file.
class BuiltModuleFile : public ModuleFile {
public:
  BuiltModuleFile(llvm::StringRef Name, llvm::StringRef Path)
      : ModuleFile(Name, Path, Path) {}
  static std::shared_ptr<BuiltModuleFile> make(llvm::StringRef Name,
                                               llvm::StringRef Path) {
    return std::make_shared<BuiltModuleFile>(Name, Path);
  }
};

/// A published generation of the owned module cache, read in place under a
/// shared lease that keeps every clangd from reclaiming it.
class OwnedModuleFile : public ModuleFile {
public:
  OwnedModuleFile(llvm::StringRef Name,
                  std::shared_ptr<ModuleBuildCacheLease> Lease)
      : ModuleFile(Name, Lease->payload(), Lease->payload()),
        Identity(fileIdentityOf(Lease->payload())), Lease(std::move(Lease)) {}
  const std::optional<FileIdentity> &
  getPublishedSourceIdentity() const override {
    return Identity;
  }

private:
  std::optional<FileIdentity> Identity;
  std::shared_ptr<ModuleBuildCacheLease> Lease;
};

/// The lock a reader holds on its copy (ModuleReadCopies.cpp).
struct ModuleReadLease;

/// A private copy of a kept module file, held under a read lease; the copy
/// goes with it, unless module files are kept for debugging.
class CopyOnReadModuleFile : public ModuleFile {
public:
  CopyOnReadModuleFile(llvm::StringRef Name, llvm::StringRef Copy,
                       llvm::StringRef Kept,
                       std::unique_ptr<ModuleReadLease> Lease);
  ~CopyOnReadModuleFile() override;
  const std::optional<FileIdentity> &
  getPublishedSourceIdentity() const override {
    return Identity;
  }

private:
  std::optional<FileIdentity> Identity;
  std::unique_ptr<ModuleReadLease> Lease;
};

/// A private copy of the kept module file for one reader, beside it.
llvm::Expected<std::shared_ptr<CopyOnReadModuleFile>>
copyModuleFileForRead(llvm::StringRef ModuleName, llvm::StringRef Kept);

/// The module files a builder handed out, by module, unit and build key,
/// while any request still holds them. Thread-safe.
class ModuleFileCache {
public:
  std::shared_ptr<const ModuleFile> getModule(llvm::StringRef ModuleName,
                                              llvm::StringRef Unit,
                                              llvm::StringRef Key) {
    std::lock_guard<std::mutex> Lock(Mutex);
    auto It = Files.find(cacheKey(ModuleName, Unit, Key));
    if (It == Files.end())
      return nullptr;
    if (auto MF = It->second.lock())
      return MF;
    Files.erase(It);
    return nullptr;
  }
  void add(llvm::StringRef ModuleName, llvm::StringRef Unit,
           llvm::StringRef Key, std::shared_ptr<const ModuleFile> MF) {
    std::lock_guard<std::mutex> Lock(Mutex);
    Files[cacheKey(ModuleName, Unit, Key)] = MF;
  }
  void remove(llvm::StringRef ModuleName, llvm::StringRef Unit,
              llvm::StringRef Key) {
    std::lock_guard<std::mutex> Lock(Mutex);
    Files.erase(cacheKey(ModuleName, Unit, Key));
  }

  /// One module file's name among those of its builder: its module, its
  /// unit (case folded where paths are) and its build key.
  static std::string cacheKey(llvm::StringRef ModuleName,
                              llvm::StringRef ModuleUnitFileName,
                              llvm::StringRef Key) {
    std::string K = ModuleName.str();
    K.push_back('\0');
    K += maybeCaseFoldPath(ModuleUnitFileName);
    K.push_back('\0');
    K += Key;
    return K;
  }

private:
  std::mutex Mutex;
  llvm::StringMap<std::weak_ptr<const ModuleFile>> Files;
};

} // namespace clangd
} // namespace clang

#endif
