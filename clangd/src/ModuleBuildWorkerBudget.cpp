//===--- ModuleBuildWorkerBudget.cpp - Memory shared by all module workers ===//

#include "ModuleBuildWorkerBudget.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/FormatVariadic.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

namespace clang {
namespace clangd {
namespace {

constexpr llvm::StringLiteral Unavailable =
    "module worker cgroup budget is unavailable on this platform";

llvm::Error unavailable(const llvm::Twine &Why) {
  return llvm::createStringError(llvm::inconvertibleErrorCode(),
                                 (Unavailable + ": " + Why).str());
}

std::string join(llvm::StringRef A, llvm::StringRef B) {
  llvm::SmallString<256> P(A);
  llvm::sys::path::append(P, B);
  return P.str().str();
}

// Files of the cgroup interface are written with one write of the whole
// text, as the kernel reads each write as one command.
std::error_code writeControl(const std::string &Path, llvm::StringRef Text) {
  // Without O_CREAT a missing control file is an error, not a new ordinary file; O_NOFOLLOW
  // refuses a path whose last component is a symbolic link.
  int FD = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (FD < 0)
    return std::error_code(errno, std::generic_category());
  ssize_t N = ::write(FD, Text.data(), Text.size());
  // errno is taken before close can overwrite it. A short write sets no errno, so it is reported
  // as EIO.
  int Err = N == ssize_t(Text.size()) ? 0 : (N < 0 ? errno : EIO);
  ::close(FD);
  return std::error_code(Err, std::generic_category());
}

std::string readControl(const std::string &Path) {
  auto Buffer = llvm::MemoryBuffer::getFile(Path, /*IsText=*/true,
                                            /*RequiresNullTerminator=*/false);
  return Buffer ? (*Buffer)->getBuffer().trim().str() : std::string();
}

// Words are compared whole and empty pieces are dropped: "cpu memory pids" lists "memory", "cpu
// hugememory" does not.
bool listsWord(llvm::StringRef Text, llvm::StringRef Word) {
  llvm::SmallVector<llvm::StringRef, 8> Words;
  Text.split(Words, ' ', -1, false);
  return llvm::is_contained(Words, Word);
}

bool isCgroup2(const std::string &Path) {
  struct statfs S;
  return ::statfs(Path.c_str(), &S) == 0 && S.f_type == CGROUP2_SUPER_MAGIC;
}

} // namespace

// Group is set only once mkdir has succeeded, so a budget whose creation failed earlier removes
// nothing.
ModuleBuildWorkerMemoryBudget::~ModuleBuildWorkerMemoryBudget() {
  if (!Group.empty())
    ::rmdir(Group.c_str());
}

// The field order must match the parsing in enterModuleBuildWorkerMemoryBudget. Process 4242 with
// 1048576 bytes gives "1:1048576:4242:" followed by the group's path.
std::string ModuleBuildWorkerMemoryBudget::bootstrapToken() const {
  return llvm::formatv("{0}:{1}:{2}:{3}", Version, Bytes, Parent, Group).str();
}

llvm::Expected<std::shared_ptr<ModuleBuildWorkerMemoryBudget>>
createModuleBuildWorkerMemoryBudget(llvm::StringRef Root, uint64_t Bytes) {
  // The signed cast refuses zero and all values from 2^63 up; the worker applies the same test to
  // the token.
  if (int64_t(Bytes) <= 0 || !llvm::sys::path::is_absolute(Root) ||
      Root.contains('\0'))
    return llvm::createStringError(
        llvm::inconvertibleErrorCode(),
        "module worker budget needs an absolute root and positive bytes");
  std::string R = Root.str();
  if (!isCgroup2(R))
    return unavailable(R + " is not a cgroup-v2 folder");
  if (!listsWord(readControl(join(R, "cgroup.controllers")), "memory"))
    return unavailable(R + " offers no memory controller");
  // Children get the memory controller only when the folder hands it on.
  if (!listsWord(readControl(join(R, "cgroup.subtree_control")), "memory"))
    if (std::error_code EC = writeControl(join(R, "cgroup.subtree_control"), "+memory"))
      return unavailable("cannot hand the memory controller on in " + R + ": " +
                         EC.message());
  // From here on an error return drops the last reference to the budget, and its destructor
  // removes the group if one was made.
  auto Budget = std::make_shared<ModuleBuildWorkerMemoryBudget>();
  Budget->Bytes = Bytes;
  Budget->Parent = uint64_t(::getpid());
  // mkdir fails on an existing name, so the group is a new one: a second live budget of process
  // 4242 under the same root finds suffix 0 taken and gets 1. Attempts 0 to 15 give sixteen names;
  // an error other than EEXIST ends the search at once.
  for (unsigned Attempt = 0;; ++Attempt) {
    std::string Group =
        join(R, llvm::formatv("clangd-module-workers-{0}-{1}", ::getpid(), Attempt).str());
    if (::mkdir(Group.c_str(), 0755) == 0) {
      Budget->Group = Group;
      break;
    }
    if (errno != EEXIST || Attempt == 15)
      return unavailable("cannot make a group in " + R + ": " +
                         std::strerror(errno));
  }
  // The limit is set before the caller can get a token, so no worker is sent into a group that is
  // still unlimited.
  if (std::error_code EC = writeControl(join(Budget->Group, "memory.max"),
                                        std::to_string(Bytes)))
    return unavailable("cannot set memory.max of " + Budget->Group + ": " +
                       EC.message());
  // Pages are not moved to swap past the budget either, where there is any.
  (void)writeControl(join(Budget->Group, "memory.swap.max"), "0");
  return Budget;
}

llvm::Error enterModuleBuildWorkerMemoryBudget(llvm::StringRef Token) {
  if (Token.empty())
    return llvm::Error::success();
  auto Malformed = [] {
    return llvm::createStringError(llvm::inconvertibleErrorCode(),
                                   "invalid module worker budget token");
  };
  llvm::SmallVector<llvm::StringRef, 4> Parts;
  // At most three splits are made, so colons inside the group's path stay in Parts[3].
  Token.split(Parts, ':', 3);
  uint64_t Version, Bytes, Parent;
  // getAsInteger returns true on failure, so each operand is a reason to refuse. The size test
  // must come first, since the later ones index Parts.
  if (Parts.size() != 4 || Parts[0].getAsInteger(10, Version) || Version != 1 ||
      Parts[1].getAsInteger(10, Bytes) || int64_t(Bytes) <= 0 ||
      Parts[2].getAsInteger(10, Parent) || Parent == 0 ||
      !llvm::sys::path::is_absolute(Parts[3]))
    return Malformed();
  // Only the budget of the clangd that started this worker.
  if (Parent != uint64_t(::getppid()))
    return llvm::createStringError(llvm::inconvertibleErrorCode(),
                                   "module worker budget belongs to another process");
  std::string Group = Parts[3].str();
  if (!isCgroup2(Group))
    return unavailable(Group + " is not a cgroup-v2 folder");
  // A group that no longer has the budget's limit is not the budget.
  if (readControl(join(Group, "memory.max")) != std::to_string(Bytes))
    return unavailable("the limit of " + Group + " is not the budget's");
  // Writing 0 to cgroup.procs moves the writing process itself. Memory it was charged for earlier
  // stays with its old group.
  if (std::error_code EC = writeControl(join(Group, "cgroup.procs"), "0"))
    return unavailable("cannot enter " + Group + ": " + EC.message());
  return llvm::Error::success();
}

} // namespace clangd
} // namespace clang
