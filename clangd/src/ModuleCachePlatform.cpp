//===--- ModuleCachePlatform.cpp ------------------------------------------===//

#include "ModuleCachePlatform.h"

#include <mutex>
#include <sys/resource.h>

namespace clang {
namespace clangd {

namespace {
// The process property bits of the runtime. A clangd started directly by the
// host system has no runtime underneath: it answers no bits, so workers get
// no memory budget from it.
uint64_t processProps() { return 0; }
} // namespace

ModuleCachePlatform::Capabilities
ModuleCachePlatform::fromProcessProps(uint64_t Props) {
  Capabilities C;
  C.openFileLocks = C.relativeDirectories = C.removalWhileOpen = true;
  C.workerCeiling = 0;
  if ((Props & 0x40) && (Props & 0x800))
    C.workerBudget = 2;
  else if ((Props & 0x40) && (Props & 0x1000))
    C.workerBudget = 1;
  else
    C.workerBudget = 0;
  return C;
}

const ModuleCachePlatform::Capabilities &ModuleCachePlatform::stated() {
  static const Capabilities C = fromProcessProps(processProps());
  return C;
}

std::string ModuleCachePlatform::describe(const Capabilities &C) {
  std::string S;
  S += C.openFileLocks ? "" : "no ";
  S += "open-file locks, ";
  S += C.relativeDirectories ? "" : "no ";
  S += "relative directories, ";
  S += C.removalWhileOpen ? "" : "no ";
  S += "removal while open; worker budget: ";
  S += C.workerBudget == 2 ? "hard" : C.workerBudget == 1 ? "supervised" : "none";
  S += "; worker ceiling: ";
  S += C.workerCeiling == 1 ? "watched" : "own";
  return S;
}

uint64_t ModuleCachePlatform::openFiles() {
  static const uint64_t Value = [] {
    struct rlimit Limit;
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0)
      return uint64_t(0);
    return raiseOpenFiles(Limit.rlim_cur, Limit.rlim_max, [&](uint64_t Hard) {
      struct rlimit Raised = Limit;
      Raised.rlim_cur = Hard;
      return setrlimit(RLIMIT_NOFILE, &Raised) == 0;
    });
  }();
  return Value;
}

} // namespace clangd
} // namespace clang
