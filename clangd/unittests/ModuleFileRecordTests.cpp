//===--- ModuleFileRecordTests.cpp - The content record of module files ---===//

#include "ModuleFileRecord.h"
#include "ModuleInputSources.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "gtest/gtest.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace clang {
namespace clangd {
namespace {

class Folder {
public:
  Folder() {
    llvm::SmallString<128> P;
    EXPECT_FALSE(llvm::sys::fs::createUniqueDirectory("module-record-test", P));
    Path = P.str().str();
  }
  ~Folder() { llvm::sys::fs::remove_directories(Path); }
  std::string file(llvm::StringRef Name, const std::string &Bytes) const {
    llvm::SmallString<256> P(Path);
    llvm::sys::path::append(P, Name);
    std::ofstream(P.str().str(), std::ios::binary) << Bytes;
    return P.str().str();
  }
  std::string Path;
};

// 4 KiB in the middle changed in place, size and modification time put back:
// what a disk or copy fault leaves.
void damageInPlace(const std::string &Path) {
  struct stat Before;
  ASSERT_EQ(::stat(Path.c_str(), &Before), 0);
  int FD = ::open(Path.c_str(), O_WRONLY);
  ASSERT_GE(FD, 0);
  std::string Junk(4096, '\x5a');
  ASSERT_EQ(::pwrite(FD, Junk.data(), Junk.size(), Before.st_size / 2 - 2048),
            ssize_t(Junk.size()));
  struct timespec Times[2] = {Before.st_atim, Before.st_mtim};
  ASSERT_EQ(::futimens(FD, Times), 0);
  ::close(FD);
  struct stat After;
  ASSERT_EQ(::stat(Path.c_str(), &After), 0);
  ASSERT_EQ(After.st_size, Before.st_size);
  ASSERT_EQ(After.st_mtim.tv_nsec, Before.st_mtim.tv_nsec);
  ASSERT_EQ(After.st_ino, Before.st_ino);
}

std::string bytes(size_t N) {
  std::string S(N, '\0');
  for (size_t I = 0; I < N; ++I)
    S[I] = char(I * 131 + 7);
  return S;
}

TEST(ModuleFileRecord, ABuiltFileHoldsUntilItsBytesChangeInPlace) {
  Folder F;
  std::string PCM = F.file("m.pcm", bytes(64 * 1024));
  EXPECT_TRUE(moduleFileContentHolds(PCM)) << "no record: nothing to compare";
  ASSERT_FALSE(bool(llvm::errorToBool(writeModuleFileRecord(PCM))));
  auto Recorded = recordedModuleFileDigest(PCM);
  ASSERT_TRUE(Recorded);
  EXPECT_EQ(Recorded->size(), 32u);
  EXPECT_EQ(Recorded, moduleFileContentDigest(PCM));
  EXPECT_TRUE(moduleFileContentHolds(PCM));
  // The next start, which remembers no digest, reads the damage.
  damageInPlace(PCM);
  forgetModuleFileDigests();
  std::string Reason;
  EXPECT_FALSE(moduleFileContentHolds(PCM, &Reason));
  EXPECT_EQ(Reason, "its content differs from the digest recorded when it was built");
  // Built again, the new record holds the new bytes.
  ASSERT_FALSE(bool(llvm::errorToBool(writeModuleFileRecord(PCM, /*InPlace=*/true))));
  EXPECT_TRUE(moduleFileContentHolds(PCM));
  // A file gone after its record was written cannot be vouched for.
  llvm::sys::fs::remove(PCM);
  EXPECT_FALSE(moduleFileContentHolds(PCM, &Reason));
  EXPECT_EQ(Reason, "its content could not be read to check the digest recorded "
                    "when it was built");
}

TEST(ModuleFileRecord, RecordsWithoutADigestVouchForNothing) {
  Folder F;
  std::string PCM = F.file("m.pcm", bytes(100));
  const std::string D(32, 'a');
  struct Case {
    std::string Record;
    bool HasDigest;
  } Cases[] = {
      {std::string("t12\0d", 5) + D + std::string("\0", 1), true},
      {std::string("\0\0t-5\0aabsent.h\0d", 17) + D, true},   // empty pieces dropped
      {std::string("t12", 3), false},                          // an older build's record
      {std::string("t12ab\0d", 7) + D, false},                 // time with letters
      {std::string("d", 1) + D + std::string("\0t12", 4), false}, // time not first
      {std::string("t1\0d", 4) + D.substr(1), false},          // 31 digits
      {std::string("t1\0d", 4) + std::string(32, 'A'), false}, // upper case
      {"", false},
  };
  for (const Case &C : Cases) {
    F.file("m.pcm.inputs", C.Record);
    EXPECT_EQ(recordedModuleFileDigest(PCM).has_value(), C.HasDigest)
        << llvm::StringRef(C.Record).str();
    // A digest that is not the file's fails it; none passes it.
    EXPECT_EQ(moduleFileContentHolds(PCM), !C.HasDigest);
  }
}

void setModified(const std::string &Path, int64_t Nanos) {
  struct timespec Times[2] = {{Nanos / 1000000000, Nanos % 1000000000},
                              {Nanos / 1000000000, Nanos % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0);
}

TEST(ModuleFileRecord, ANameAbsentAtTheBuildThatExistsNowFailsIt) {
  Folder F;
  std::string PCM = F.file("m.pcm", bytes(100));
  llvm::sys::fs::create_directories(F.Path + "/new");
  llvm::sys::fs::create_directories(F.Path + "/old");
  int64_t Built = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string Names = "t" + std::to_string(Built);
  Names.push_back('\0');
  for (const char *N : {"/new/h.h", "/old/h.h", "/gone/h.h"}) {
    Names += "a" + F.Path + N;
    Names.push_back('\0');
  }
  ASSERT_FALSE(bool(llvm::errorToBool(writeModuleFileRecord(PCM, false, Names))));
  EXPECT_TRUE(moduleFileRecordHolds(PCM)) << "all still absent";
  // Made in a folder whose time says it was changed more than 2 s before the
  // build: never looked at.
  F.file("old/h.h", "");
  setModified(F.Path + "/old", Built - 3000000000);
  EXPECT_TRUE(moduleFileAbsentNamesHold(PCM));
  F.file("new/h.h", "");
  std::string Reason;
  EXPECT_FALSE(moduleFileRecordHolds(PCM, &Reason));
  EXPECT_EQ(Reason, F.Path + "/new/h.h was absent when the module was built, and is present now");
  // The digest is kept beside the names.
  EXPECT_EQ(recordedModuleFileDigest(PCM), moduleFileContentDigest(PCM));
}

// A record whose check passed is not read again while the recheck window
// lasts and no file change was reported; a changed record, a reported change
// or no window reads it again.
TEST(ModuleFileRecord, APassedAbsentNameCheckHoldsWithinTheRecheckWindow) {
  Folder F;
  std::string PCM = F.file("m.pcm", bytes(100));
  llvm::sys::fs::create_directories(F.Path + "/inc");
  int64_t Built = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  auto RecordOf = [&](llvm::StringRef Name) {
    std::string Names = "t" + std::to_string(Built);
    Names.push_back('\0');
    Names += "a" + F.Path + Name.str();
    Names.push_back('\0');
    return Names;
  };
  ASSERT_FALSE(llvm::errorToBool(writeModuleFileRecord(PCM, false, RecordOf("/inc/h.h"))));
  auto &Window = ModuleInputSources::recheckMillis();
  auto &Epoch = ModuleInputSources::inputEpoch();
  Window = 600000;
  EXPECT_TRUE(moduleFileAbsentNamesHold(PCM));
  F.file("inc/h.h", "");
  EXPECT_TRUE(moduleFileAbsentNamesHold(PCM)) << "checked within the window";
  Epoch.fetch_add(1);
  EXPECT_FALSE(moduleFileAbsentNamesHold(PCM)) << "a file change was reported";
  EXPECT_FALSE(moduleFileAbsentNamesHold(PCM)) << "a failed check is not kept";

  // A new record (another size) is read at once.
  llvm::sys::fs::remove(F.Path + "/inc/h.h");
  ASSERT_FALSE(llvm::errorToBool(writeModuleFileRecord(PCM, false, RecordOf("/inc/hh.h"))));
  EXPECT_TRUE(moduleFileAbsentNamesHold(PCM));
  F.file("inc/hh.h", "");
  ASSERT_FALSE(llvm::errorToBool(writeModuleFileRecord(PCM, false, RecordOf("/inc/hh.h"))));
  setModified(PCM + ".inputs", Built + 1);
  EXPECT_FALSE(moduleFileAbsentNamesHold(PCM)) << "the record was written again";

  Window = 0;
  llvm::sys::fs::remove(F.Path + "/inc/hh.h");
  EXPECT_TRUE(moduleFileAbsentNamesHold(PCM));
  F.file("inc/hh.h", "");
  EXPECT_FALSE(moduleFileAbsentNamesHold(PCM)) << "no window: every check reads";
}

} // namespace
} // namespace clangd
} // namespace clang
