//===--- TextualModulePreambleTests.cpp - Preambles from text alone --------===//

#include "TextualModulePreamble.h"
#include "support/Cancellation.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Process.h"
#include "gtest/gtest.h"
#include "TestFiles.h"

namespace clang {
namespace clangd {
namespace {

class NoCommands : public tooling::CompilationDatabase {
public:
  std::vector<tooling::CompileCommand>
  getCompileCommands(llvm::StringRef) const override {
    return {};
  }
};

// What a preamble compile of Dir/b.cpp saw: its header, read whole.
std::shared_ptr<const ModuleScanManifest> compiled(llvm::StringRef Dir) {
  auto M = std::make_shared<ModuleScanManifest>();
  M->WorkingDirectory = Dir.str();
  llvm::IntrusiveRefCntPtr<ModuleScanRecordingFS> R(
      new ModuleScanRecordingFS(diskAt(Dir), M));
  auto F = R->openFileForRead("h.h");
  EXPECT_TRUE(bool(F));
  (void)(*F)->status();
  (void)(*F)->getBuffer("h.h");
  (*F)->close();
  return M;
}

TEST(TextualModulePreamble, OtherScanKeysAreAcceptedWhileTheRecordHolds) {
  std::string Dir = freshDir("textual-preamble");
  write(Dir + "/h.h", "#define H 2\n");
  std::string File = Dir + "/b.cpp";
  auto Database = std::make_shared<NoCommands>();
  ProjectModules::VerifiedInputs Built{Database, "built"};
  TextualPreambleProof Proof;
  Proof.Manifest = compiled(Dir);
  auto Key = [&](int I) {
    return ProjectModules::VerifiedInputs{Database, "key" + std::to_string(I)};
  };

  // The inputs it was built with hold without a look at the disk, and no
  // other database's scans prove anything.
  EXPECT_TRUE(textualModuleInputsHold(Built, &Proof, Built, *diskAt(Dir), File));
  EXPECT_TRUE(textualModuleInputsHold(Built, nullptr, Built, *diskAt(Dir), File));
  EXPECT_FALSE(textualModuleInputsHold(std::nullopt, &Proof, Built, *diskAt(Dir), File));
  EXPECT_FALSE(textualModuleInputsHold(
      Built, &Proof, {std::make_shared<NoCommands>(), "built"}, *diskAt(Dir), File));
  EXPECT_FALSE(textualModuleInputsHold(Built, nullptr, Key(0), *diskAt(Dir), File));

  for (int I = 0; I < 16; ++I)
    EXPECT_TRUE(textualModuleInputsHold(Built, &Proof, Key(I), *diskAt(Dir), File));
  EXPECT_EQ(Proof.AcceptedKeys.size(), 16u);
  // Accepted keys answer without a replay: the edit is not seen, while a
  // new key's replay sees it...
  llvm::sys::fs::file_status Was;
  ASSERT_FALSE(llvm::sys::fs::status(Dir + "/h.h", Was));
  write(Dir + "/h.h", "#define H 22\n");
  EXPECT_TRUE(textualModuleInputsHold(Built, &Proof, Key(0), *diskAt(Dir), File));
  EXPECT_FALSE(textualModuleInputsHold(Built, &Proof, Key(20), *diskAt(Dir), File));
  // ...and a seventeenth key accepted pushes the oldest out.
  write(Dir + "/h.h", "#define H 2\n");
  {
    int FD;
    ASSERT_FALSE(llvm::sys::fs::openFileForWrite(Dir + "/h.h", FD,
                                                 llvm::sys::fs::CD_OpenExisting,
                                                 llvm::sys::fs::OF_Append));
    ASSERT_FALSE(llvm::sys::fs::setLastAccessAndModificationTime(
        FD, Was.getLastAccessedTime(), Was.getLastModificationTime()));
    llvm::sys::Process::SafelyCloseFileDescriptor(FD);
  }
  EXPECT_TRUE(textualModuleInputsHold(Built, &Proof, Key(16), *diskAt(Dir), File));
  EXPECT_EQ(Proof.AcceptedKeys.size(), 16u);
  EXPECT_EQ(Proof.AcceptedKeys.front(), "key1");
  write(Dir + "/h.h", "#define H 22\n");
  EXPECT_FALSE(textualModuleInputsHold(Built, &Proof, Key(0), *diskAt(Dir), File));
  EXPECT_FALSE(textualModuleInputsHold(Built, &Proof, Key(17), *diskAt(Dir), File));
}

TEST(TextualModulePreamble, LiveFilesAreTheOpenOnesInTheirSlots) {
  // In memory: the test holds more files open than a process may.
  llvm::IntrusiveRefCntPtr<llvm::vfs::InMemoryFileSystem> Memory(
      new llvm::vfs::InMemoryFileSystem);
  Memory->addFile("/w/h.h", 0, llvm::MemoryBuffer::getMemBuffer("#define H 2\n"));
  Memory->setCurrentWorkingDirectory("/w");
  auto M = std::make_shared<ModuleScanManifest>();
  M->WorkingDirectory = "/w";
  auto Live = std::make_shared<ModuleScanRecordingFS::LiveFiles>();
  llvm::IntrusiveRefCntPtr<ModuleScanRecordingFS> R(
      new ModuleScanRecordingFS(Memory, M, Live));

  std::vector<std::unique_ptr<llvm::vfs::File>> Open;
  for (int I = 0; I < 3; ++I)
    Open.push_back(std::move(*R->openFileForRead("h.h")));
  EXPECT_EQ(Live->NextUnused, 3u);
  // Closing twice counts once; the slot freed last is taken first.
  Open[0]->close();
  Open[0]->close();
  Open[1].reset();
  EXPECT_EQ(M->OpenFiles, 1u);
  EXPECT_EQ(Live->Files[0], nullptr);
  EXPECT_EQ(Live->Files[1], nullptr);
  Open.push_back(std::move(*R->openFileForRead("h.h")));
  EXPECT_EQ(Live->Files[1], Open.back().get());
  EXPECT_EQ(Live->NextUnused, 3u);
  EXPECT_TRUE(M->Complete);

  // The 8,193rd file open at once cannot be shown: the record is not kept.
  std::vector<std::unique_ptr<llvm::vfs::File>> Many;
  while (Live->NextUnused < ModuleScanRecordingFS::LiveFiles::Slots ||
         Live->FreeCount > 0)
    Many.push_back(std::move(*R->openFileForRead("h.h")));
  EXPECT_TRUE(M->Complete);
  Many.push_back(std::move(*R->openFileForRead("h.h")));
  EXPECT_FALSE(M->Complete);
}

TEST(TextualModulePreamble, TheAuditReadsEveryOpenFileAgainWithinItsBudget) {
  std::string Dir = freshDir("textual-preamble");
  write(Dir + "/h.h", "#define H 2\n");      // 12 bytes
  write(Dir + "/g.h", "#define G 333\n");    // 14 bytes
  auto Recorded = [&](std::shared_ptr<ModuleScanRecordingFS::LiveFiles> Live,
                      std::vector<std::unique_ptr<llvm::vfs::File>> &Open) {
    auto M = std::make_shared<ModuleScanManifest>();
    M->WorkingDirectory = Dir;
    llvm::IntrusiveRefCntPtr<ModuleScanRecordingFS> R(
        new ModuleScanRecordingFS(diskAt(Dir), M, Live));
    Open.push_back(std::move(*R->openFileForRead("h.h")));
    Open.push_back(std::move(*R->openFileForRead("g.h")));
    auto Closed = std::move(*R->openFileForRead("h.h"));
    Closed->close();
    return M;
  };
  std::vector<std::unique_ptr<llvm::vfs::File>> Open;
  auto Live = std::make_shared<ModuleScanRecordingFS::LiveFiles>();
  auto M = Recorded(Live, Open);
  size_t Before = M->observations().size();
  EXPECT_TRUE(auditLiveFiles(Live.get(), *M));
  // Each open file's status, name and bytes are now part of the record.
  EXPECT_GT(M->observations().size(), Before);
  EXPECT_TRUE(M->matches(*diskAt(Dir)));

  EXPECT_TRUE(auditLiveFiles(Live.get(), *M, /*Budget=*/26));
  EXPECT_FALSE(auditLiveFiles(Live.get(), *M, /*Budget=*/25));
  EXPECT_FALSE(auditLiveFiles(nullptr, *M));
  {
    auto Task = cancelableTask();
    WithContext Within(std::move(Task.first));
    Task.second();
    EXPECT_FALSE(auditLiveFiles(Live.get(), *M));
  }
  // No file left open: the record's completeness decides.
  Open.clear();
  EXPECT_TRUE(auditLiveFiles(Live.get(), *M));
  auto Incomplete = Recorded(Live, Open);
  Incomplete->Complete = false;
  EXPECT_FALSE(auditLiveFiles(Live.get(), *Incomplete));
}

} // namespace
} // namespace clangd
} // namespace clang
