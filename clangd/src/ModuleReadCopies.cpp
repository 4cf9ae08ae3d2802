//===--- ModuleReadCopies.cpp - How read copies are made and found --------===//
//
// A reader of a kept module file reads a private copy, made beside the kept
// file under a read lease named after it. Here is how the copy is written and
// named, and which entries the scan for abandoned copies enters and looks at.
//
//===----------------------------------------------------------------------===//

#include "ModulesBuilderDetail.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include <cerrno>
#include <unistd.h>

namespace clang {
namespace clangd {

namespace {

bool isHex16(llvm::StringRef S) {
  return S.size() == 16 && llvm::all_of(S, llvm::isHexDigit);
}

} // namespace

// The kernel moves the bytes where it can: a module file runs to tens of
// megabytes and its reader waits for the copy.
std::error_code copyFileContents(llvm::StringRef From, llvm::StringRef To) {
#ifdef __linux__
  int In = -1;
  if (std::error_code EC = llvm::sys::fs::openFileForRead(From, In))
    return EC;
  int Out = -1;
  if (std::error_code EC = llvm::sys::fs::openFileForWrite(
          To, Out, llvm::sys::fs::CD_CreateAlways, llvm::sys::fs::OF_None)) {
    ::close(In);
    return EC;
  }
  std::error_code EC;
  bool Moved = false, Unsupported = false;
  while (true) {
    ssize_t N = ::copy_file_range(In, nullptr, Out, nullptr, size_t(1) << 30, 0);
    if (N > 0) {
      Moved = true;
      continue;
    }
    if (N == 0)
      break;
    if (errno == EINTR)
      continue;
    if (!Moved && (errno == ENOSYS || errno == EXDEV || errno == EINVAL ||
                   errno == EOPNOTSUPP || errno == EPERM))
      Unsupported = true;
    else
      EC = std::error_code(errno, std::generic_category());
    break;
  }
  ::close(In);
  if (::close(Out) != 0 && !EC && !Unsupported)
    EC = std::error_code(errno, std::generic_category());
  if (Unsupported)
    return llvm::sys::fs::copy_file(From, To);
  return EC;
#else
  return llvm::sys::fs::copy_file(From, To);
#endif
}


std::string copyOnReadLeaseModel(llvm::StringRef KeptModuleFile,
                                 llvm::StringRef Stamp) {
  llvm::SmallString<256> Model(llvm::sys::path::parent_path(KeptModuleFile));
  llvm::sys::path::append(Model,
                          llvm::sys::path::stem(KeptModuleFile) + "-" + Stamp +
                              llvm::sys::path::extension(KeptModuleFile));
  llvm::sys::path::replace_extension(Model, "-%%%%%%.pcm.lease");
  return Model.str().str();
}

bool copyScanEnters(unsigned Depth, llvm::StringRef Name) {
  switch (Depth) {
  case 0:
    return Name.size() > 17 && Name[Name.size() - 17] == '-' &&
           isHex16(Name.take_back(16));
  case 1:
    return isHex16(Name);
  case 2:
    // Copies of modules built on prerequisites sit one level deeper.
    return Name.size() == 34 && Name.starts_with("producer-chain-v2-") &&
           isHex16(Name.take_back(16));
  default:
    return false;
  }
}

bool copyScanCandidate(unsigned Depth, llvm::StringRef Name) {
  return (Depth == 2 || Depth == 3) && Name != "." && Name != ".." &&
         llvm::sys::path::extension(Name) == ".pcm";
}

} // namespace clangd
} // namespace clang
