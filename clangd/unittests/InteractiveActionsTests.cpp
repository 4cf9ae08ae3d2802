//===--- InteractiveActionsTests.cpp - Completions beside AST builds ------===//
//
// With --interactive-actions, completions and signature helps take slots of
// their own: they run while AST work holds every asynchronous slot.
//
//===----------------------------------------------------------------------===//

#include "ClangdServer.h"
#include "GlobalCompilationDatabase.h"
#include "TUScheduler.h"
#include "support/Threading.h"
#include "support/ThreadsafeFS.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/VirtualFileSystem.h"
#include "gtest/gtest.h"
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace clang {
namespace clangd {
namespace {

constexpr llvm::StringLiteral File = "/interactive/a.cpp";
constexpr llvm::StringLiteral Text = "int x;\n";

class OneFileFS : public ThreadsafeFS {
  llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> viewImpl() const override {
    auto FS = llvm::makeIntrusiveRefCnt<llvm::vfs::InMemoryFileSystem>();
    FS->addFile(File, 0, llvm::MemoryBuffer::getMemBuffer(Text));
    return FS;
  }
};

class NoCommands : public GlobalCompilationDatabase {
  std::optional<tooling::CompileCommand>
  getCompileCommand(PathRef) const override {
    return std::nullopt;
  }
};

TEST(InteractiveActions, CompletionsRunWhileAnASTActionHoldsTheOnlySlot) {
  NoCommands CDB;
  OneFileFS FS;
  TUScheduler::Options Opts(ClangdServer::optsForTest());
  Opts.AsyncThreadsCount = 1;
  Opts.InteractiveActions = 2;
  TUScheduler S(CDB, Opts);
  ParseInputs Inputs;
  Inputs.CompileCommand = CDB.getFallbackCommand(File);
  Inputs.TFS = &FS;
  Inputs.Contents = Text.str();
  S.update(File, Inputs, WantDiagnostics::No);

  Notification Holding, Release;
  S.runWithAST("hold", File, [&](llvm::Expected<InputsAndAST> AST) {
    EXPECT_TRUE(bool(AST));
    if (!AST)
      llvm::consumeError(AST.takeError());
    Holding.notify();
    Release.wait(timeoutSeconds(60));
  });
  ASSERT_TRUE(Holding.wait(timeoutSeconds(60)));
  // Each completion waits until both run: they can only meet if neither
  // waits for the slot the AST action holds.
  std::mutex Mu;
  std::condition_variable CV;
  int Running = 0;
  std::atomic<int> Met{0};
  for (const char *Name : {"first", "second"})
    S.runWithPreamble(Name, File, TUScheduler::Stale,
                      [&](llvm::Expected<InputsAndPreamble> P) {
                        if (!P)
                          llvm::consumeError(P.takeError());
                        std::unique_lock<std::mutex> Lock(Mu);
                        ++Running;
                        CV.notify_all();
                        if (CV.wait_for(Lock, std::chrono::seconds(60),
                                        [&] { return Running == 2; }))
                          ++Met;
                      });
  {
    std::unique_lock<std::mutex> Lock(Mu);
    CV.wait_for(Lock, std::chrono::seconds(60), [&] { return Running == 2; });
  }
  Release.notify();
  ASSERT_TRUE(S.blockUntilIdle(timeoutSeconds(60)));
  EXPECT_EQ(Met, 2);
}

} // namespace
} // namespace clangd
} // namespace clang
