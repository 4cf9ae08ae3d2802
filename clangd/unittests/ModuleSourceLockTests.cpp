//===--- ModuleSourceLockTests.cpp - One unit's builds, one at a time -----===//

#include "ModuleSourceLock.h"
#include "ModulesBuilderDetail.h"
#include "TestFiles.h"
#include "llvm/Support/FileSystem.h"
#include "gtest/gtest.h"

#include <atomic>
#include <memory>
#include <thread>

namespace clang {
namespace clangd {
namespace {

constexpr int64_t Far = int64_t(3600) * 1000000000;

std::string errorText(llvm::Error E) { return llvm::toString(std::move(E)); }

// Threads of one process take a unit's lock in turn: a second thread gets it
// only once the first let go, whichever thread lets go. The lock file stays
// for other processes, and a waiter whose deadline has passed gives up.
TEST(ModuleSourceLock, ThreadsOfOneProcessTakeTurns) {
  std::string Dir = freshDir("module-source-lock");
  std::string Path = Dir + "/unit.lock";

  std::unique_ptr<ModuleSourceLock> First;
  std::thread([&] {
    auto Taken = ModuleSourceLock::acquire(Path, steadyNanos() + Far, 0);
    ASSERT_TRUE(bool(Taken)) << errorText(Taken.takeError());
    First = std::move(*Taken);
  }).join();
  ASSERT_TRUE(First);
  EXPECT_TRUE(llvm::sys::fs::exists(Path + ".lock"));

  auto Late = ModuleSourceLock::acquire(Path, steadyNanos(), 0);
  ASSERT_FALSE(bool(Late));
  EXPECT_EQ(errorText(Late.takeError()),
            "Timed out waiting for module lock " + Path + " after 0s");

  std::atomic<bool> Released{false}, TookItHeld{false};
  std::thread Second([&] {
    auto Taken = ModuleSourceLock::acquire(Path, steadyNanos() + Far, 0);
    ASSERT_TRUE(bool(Taken)) << errorText(Taken.takeError());
    TookItHeld = !Released;
  });
  Released = true;
  First.reset();
  Second.join();
  EXPECT_FALSE(TookItHeld);

  // Let go by both, the lock is free at once.
  auto Again = ModuleSourceLock::acquire(Path, steadyNanos(), 0);
  EXPECT_TRUE(bool(Again)) << errorText(Again.takeError());
  llvm::sys::fs::remove_directories(Dir);
}

} // namespace
} // namespace clangd
} // namespace clang
