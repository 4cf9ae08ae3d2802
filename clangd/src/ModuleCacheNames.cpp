//===--- ModuleCacheNames.cpp - Where module files are kept ---------------===//
//
// The names the modules builder keeps module files under: the cache root, the
// folder of each unit and command, the file of each module, and the lock of
// each unit's builds. Every clangd of a project finds the others' files by
// these names alone.
//
//===----------------------------------------------------------------------===//

#include "ModulesBuilderDetail.h"
#include "ModulesBuilderOptions.h"
#include "support/Path.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/Path.h"
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace clang {
namespace clangd {

// Turns paths, commands and module names into the hashes, file names and directories of the module
// cache. A module file's path is built from the cache root, a folder for the source unit, one for
// the command and, when there is a build chain, one for that chain. The functions keep no state,
// so equal inputs give equal names in different processes; only the private root's setup creates
// directories, and the missing-file report reads them.
std::string printHash16(uint64_t Value) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string S;
  for (int Byte = 0; Byte < 8; ++Byte) {
    // The lowest byte comes first, with its high digit before its low one: 0x0123456789ABCDEF
    // prints as EFCDAB8967452301. Changing the order would rename the existing folders.
    unsigned B = (Value >> (8 * Byte)) & 0xFF;
    S.push_back(Digits[B >> 4]);
    S.push_back(Digits[B & 15]);
  }
  return S;
}

// Unlike printHash16, this prints the most significant digits first and in lower case, padding
// each half to 16 digits so that the result has a fixed width of 32.
std::string printHash32(llvm::XXH128_hash_t Value) {
  return llvm::formatv("{0:x-16}{1:x-16}", Value.high64, Value.low64).str();
}

// The zero byte after each part keeps the boundaries in the hash: the arguments "ab", "c" and "a",
// "bc" differ. Cmd.Filename and Cmd.Output count only as far as the arguments repeat them.
std::string getCompileCommandStringHash(const tooling::CompileCommand &Cmd) {
  std::string Bytes = Cmd.Directory;
  Bytes.push_back('\0');
  for (const auto &Arg : Cmd.CommandLine) {
    Bytes += Arg;
    Bytes.push_back('\0');
  }
  return printHash16(llvm::xxh3_64bits(llvm::StringRef(Bytes)));
}

std::string getModuleUnitSourcePathHash(llvm::StringRef ModuleUnitFileName) {
  llvm::SmallString<256> Path(ModuleUnitFileName);
  // Dots are removed from the text alone, so /a/b/../c.cppm and /a/c.cppm share a hash, while a
  // symbolic link keeps a hash of its own.
  llvm::sys::path::remove_dots(Path, /*remove_dot_dot=*/true);
  return printHash16(llvm::xxh3_64bits(llvm::StringRef(maybeCaseFoldPath(Path))));
}

std::string privateFallbackModuleCacheRoot() {
  return llvm::formatv("/tmp/clangd-{0}/modules", ::geteuid()).str();
}

llvm::Error ensurePrivateModuleCacheRoot(llvm::StringRef Root) {
  llvm::StringRef Private = llvm::sys::path::parent_path(Root);
  std::string P = Private.str();
  // A directory that exists already is accepted here, because the checks below decide whether it
  // may be used.
  if (::mkdir(P.c_str(), 0700) != 0 && errno != EEXIST)
    return llvm::createStringError(
        llvm::formatv("Failed to create module cache root {0}: {1}", P,
                      std::strerror(errno)));
  struct stat S;
  // lstat does not follow a symbolic link, so a link under this name fails the directory test. Any
  // group or other permission bit refuses the directory: 0700 passes, while 0755 leaves 055 under
  // the mask.
  if (::lstat(P.c_str(), &S) != 0 || !S_ISDIR(S.st_mode) ||
      S.st_uid != ::geteuid() || (S.st_mode & 077) != 0)
    return llvm::createStringError(llvm::formatv(
        "Module cache root {0} is not a private directory of this user", P));
  std::string R = Root.str();
  if (::mkdir(R.c_str(), 0700) != 0 && errno != EEXIST)
    return llvm::createStringError(
        llvm::formatv("Failed to create module cache root {0}: {1}", R,
                      std::strerror(errno)));
  // The mode is not tested again, since the parent just checked already shuts other users out.
  if (::lstat(R.c_str(), &S) != 0 || !S_ISDIR(S.st_mode) ||
      S.st_uid != ::geteuid())
    return llvm::createStringError(llvm::formatv(
        "Module cache root {0} is not a private directory of this user", R));
  return llvm::Error::success();
}

std::string getModuleCacheRoot(llvm::StringRef File,
                               const GlobalCompilationDatabase &CDB) {
  // The toolchain's own units meet under one root whatever project asks,
  // so a second project reuses what the first built.
  if (auto Toolchain = toolchainModuleCacheRoot(File))
    return *Toolchain;
  llvm::SmallString<256> Root;
  if (auto Info = CDB.getProjectInfo(File); Info && !Info->SourceRoot.empty()) {
    Root = Info->SourceRoot;
    llvm::sys::path::append(Root, ".cache", "clangd", "modules");
    return Root.str().str();
  }
  if (llvm::sys::path::cache_directory(Root)) {
    llvm::sys::path::append(Root, "clangd", "modules");
    return Root.str().str();
  }
  return privateFallbackModuleCacheRoot();
}

// The path depends on the source but not on the command, so builds of one unit under different
// commands share a lock.
std::string getModuleSourceHashLockPath(llvm::StringRef ModuleUnitFileName,
                                        const GlobalCompilationDatabase &CDB) {
  llvm::SmallString<256> Path(getModuleCacheRoot(ModuleUnitFileName, CDB));
  llvm::sys::path::append(Path, ".locks",
                          getModuleUnitSourcePathHash(ModuleUnitFileName));
  return Path.str().str();
}

std::string getModuleFileName(llvm::StringRef ModuleName) {
  auto [Primary, Partition] = ModuleName.split(':');
  std::string Name = Primary.str();
  // A partition M:P becomes M-P.pcm and a plain M becomes M.pcm; a module name cannot itself
  // contain the hyphen.
  if (!Partition.empty())
    Name += "-" + Partition.str();
  return Name + ".pcm";
}

std::string getModuleBuildKey(llvm::StringRef CommandHash,
                              llvm::StringRef BuildChainKey) {
  // Without a chain the key is the command hash itself, unchanged.
  if (BuildChainKey.empty())
    return CommandHash.str();
  std::string Bytes =
      (CommandHash + "\nproducer-chain-v2\n" + BuildChainKey).str();
  return printHash16(llvm::xxh3_64bits(llvm::StringRef(Bytes)));
}

std::string getKeptModuleFilePath(llvm::StringRef Root,
                                  llvm::StringRef ModuleUnitFileName,
                                  llvm::StringRef CommandHash,
                                  llvm::StringRef BuildChainKey,
                                  llvm::StringRef ModuleName) {
  llvm::SmallString<256> Path(Root);
  llvm::sys::path::append(
      Path, (llvm::sys::path::filename(ModuleUnitFileName) + "-" +
             getModuleUnitSourcePathHash(ModuleUnitFileName)));
  llvm::sys::path::append(Path, CommandHash);
  // The folder is left out for an empty chain, so such a file lies directly in the command's
  // folder. missingModuleFileReason recognises this prefix, and the two must change together.
  if (!BuildChainKey.empty())
    llvm::sys::path::append(
        Path, "producer-chain-v2-" + printHash16(llvm::xxh3_64bits(BuildChainKey)));
  llvm::sys::path::append(Path, getModuleFileName(ModuleName));
  return Path.str().str();
}

std::string missingModuleFileReason(llvm::StringRef ModuleFilePath) {
  llvm::StringRef Dir = llvm::sys::path::parent_path(ModuleFilePath);
  llvm::StringRef Last = llvm::sys::path::filename(Dir);
  // Steps over the chain folder, whose prefix is 18 characters long, so that Dir is the command's
  // folder and its siblings are those of the unit's other commands.
  if (Last.size() >= 18 && Last.starts_with("producer-chain-v2-"))
    Dir = llvm::sys::path::parent_path(Dir);
  llvm::StringRef Name = llvm::sys::path::filename(Dir);
  llvm::StringRef Parent = llvm::sys::path::parent_path(Dir);
  unsigned Count = 0;
  std::error_code EC;
  // A unit folder that does not exist sets EC, which ends the loop at once with a count of 0.
  for (llvm::sys::fs::directory_iterator It(Parent, EC), End; !EC && It != End;
       It.increment(EC)) {
    if (It->path().empty())
      break;
    if (llvm::sys::path::filename(It->path()) != Name)
      ++Count;
  }
  if (Count > 0)
    return llvm::formatv("no BMI for this command and these prerequisites ({0} "
                         "built with other commands or prerequisites)",
                         Count)
        .str();
  return "no BMI was built for it before";
}

} // namespace clangd
} // namespace clang
