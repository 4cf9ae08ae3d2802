//===--- ModuleBuildCacheTests.cpp - The owned module cache ---------------===//

#include "ModuleBuildCache.h"
#include "ModuleCachePlatform.h"
#include "ModuleSourceLock.h"
#include "ModulesBuilderDetail.h"
#include "clang/Frontend/CompilerInvocation.h"
#include "clang/Lex/HeaderSearchOptions.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/xxhash.h"
#include "gtest/gtest.h"

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace clang {
namespace clangd {
namespace {

using namespace owned;

std::string errorText(llvm::Error E) { return llvm::toString(std::move(E)); }

// Longer than any test waits for a lock it can have at once.
constexpr int64_t Far = 60'000'000'000;

// Base with the "/"-separated names of Rest appended in the native path
// style, so that the same cases run where that style is Windows.
std::string in(llvm::StringRef Base, llvm::StringRef Rest) {
  llvm::SmallString<256> P(Base);
  for (auto It = llvm::sys::path::begin(Rest, llvm::sys::path::Style::posix),
            End = llvm::sys::path::end(Rest);
       It != End; ++It)
    llvm::sys::path::append(P, *It);
  return P.str().str();
}

class TempDir {
public:
  TempDir() {
    llvm::SmallString<128> P;
    EXPECT_FALSE(llvm::sys::fs::createUniqueDirectory("owned-cache-test", P));
    Path = P.str().str();
  }
  ~TempDir() { llvm::sys::fs::remove_directories(Path); }
  std::string operator/(llvm::StringRef Name) const { return in(Path, Name); }
  std::string Path;
};

Record validRecord(uint64_t Sequence, uint64_t State = Free) {
  Record R;
  R.sequence = Sequence;
  R.state = State;
  R.checksum = checksumOf(R);
  return R;
}

// Raw access to a ledger file, as another process or a crash leaves it.
struct Ledger {
  std::string Path;
  Record copy(unsigned Slot, unsigned Copy) const {
    Record R;
    int FD = ::open(Path.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(FD, &R, sizeof(R), 40 + Slot * 2560 + Copy * 1280),
              ssize_t(sizeof(R)));
    ::close(FD);
    return R;
  }
  Record current(unsigned Slot) const {
    auto R = newestRecord(copy(Slot, 0), copy(Slot, 1));
    EXPECT_TRUE(R.has_value());
    return R.value_or(Record());
  }
  void put(unsigned Slot, Record R) const {
    R.sequence = current(Slot).sequence + 1;
    R.checksum = checksumOf(R);
    int FD = ::open(Path.c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(FD, &R, sizeof(R), 40 + Slot * 2560 + (R.sequence & 1) * 1280),
              ssize_t(sizeof(R)));
    ::close(FD);
  }
  uint64_t header(unsigned Offset) const {
    uint64_t V = 0;
    int FD = ::open(Path.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(FD, &V, 8, Offset), 8);
    ::close(FD);
    return V;
  }
};

std::string writeText(const std::string &Path, llvm::StringRef Text) {
  int FD = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(FD, 0);
  EXPECT_EQ(::write(FD, Text.data(), Text.size()), ssize_t(Text.size()));
  ::close(FD);
  return Path;
}

TEST(OwnedCacheRecords, Validity) {
  struct Case {
    const char *Name;
    std::function<void(Record &)> Spoil;
    bool Valid;
  } Cases[] = {
      {"plain", [](Record &) {}, true},
      {"state 3", [](Record &R) { R.state = 3; }, true},
      {"state 6", [](Record &R) { R.state = 6; }, false},
      {"sequence 0", [](Record &R) { R.sequence = 0; }, false},
      {"byte after the payload name",
       [](Record &R) { reinterpret_cast<char *>(&R)[123] = 'x'; }, false},
      {"byte 240", [](Record &R) { reinterpret_cast<char *>(&R)[240] = 'x'; }, false},
      {"byte 1264", [](Record &R) { reinterpret_cast<char *>(&R)[1264] = 'x'; }, false},
  };
  for (const Case &C : Cases) {
    Record R = validRecord(5);
    C.Spoil(R);
    R.checksum = checksumOf(R);
    EXPECT_EQ(isValid(R), C.Valid) << C.Name;
  }
  Record Torn = validRecord(5);
  Torn.charged = 9; // written after its checksum: a torn copy
  EXPECT_FALSE(isValid(Torn));

  Record Zero;
  std::memset(&Zero, 0, sizeof(Zero));
  EXPECT_EQ(newestRecord(Zero, validRecord(1))->sequence, 1u);
  EXPECT_EQ(newestRecord(validRecord(3), validRecord(2))->sequence, 3u);
  EXPECT_EQ(newestRecord(validRecord(2), validRecord(3))->sequence, 3u);
  Record A = validRecord(4, Free), B = validRecord(4, Reserved);
  EXPECT_EQ(newestRecord(A, B)->state, uint64_t(Free)) << "a tie goes to copy 0";
  EXPECT_EQ(newestRecord(Torn, validRecord(2))->sequence, 2u);
  EXPECT_FALSE(newestRecord(Torn, Torn));
  EXPECT_EQ(newestRecord(validRecord(2), Torn)->sequence, 2u);

  // A copy 1 never written (a new ledger is sparse) is the initial record,
  // beside an invalid copy 0; a copy 0 never written is no record.
  for (const Record &First : {Zero, Torn}) {
    auto Initial = newestRecord(First, Zero);
    ASSERT_TRUE(Initial);
    EXPECT_EQ(Initial->sequence, 1u);
    EXPECT_EQ(Initial->state, uint64_t(Free));
    EXPECT_EQ(Initial->generation, 0u);
    EXPECT_TRUE(isValid(*Initial));
  }
  EXPECT_EQ(newestRecord(validRecord(2), Zero)->sequence, 2u);
  EXPECT_FALSE(newestRecord(Zero, Torn));
}

TEST(OwnedCacheRecords, NamesAndTexts) {
  Record R;
  R.generation = 12;
  R.leaseDevice = 2049;
  R.leaseInode = 131;
  EXPECT_EQ(marker(7, R), "clangd-owned-generation-v2\n7\n12\n2049\n131\n");
  EXPECT_EQ(digest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(generationName(3, 9), "generation-3-9");
  llvm::Error E = ioError(EIO, "sync bundle payload");
  std::error_code Code = llvm::errorToErrorCode(std::move(E));
  EXPECT_EQ(Code.value(), EIO);
  EXPECT_EQ(errorText(ioError(EIO, "sync bundle payload")),
            "sync bundle payload: " + std::error_code(EIO, std::generic_category()).message());
}

TEST(OwnedCacheOpen, CreatesChecksAndRefuses) {
  TempDir T;
  std::string Root = T / "owned";
  auto Cache = ModuleBuildCache::open(Root, 1000, 4);
  ASSERT_TRUE(bool(Cache)) << errorText(Cache.takeError());
  struct stat S;
  Ledger L{in(Root, "ledger-v1")};
  ASSERT_EQ(::stat(L.Path.c_str(), &S), 0);
  EXPECT_EQ(S.st_size, 40 + 4 * 2560);
  // Only the header is written: every slot reads Free with sequence 1 from
  // a copy 1 never written.
  for (unsigned Slot = 0; Slot < 4; ++Slot) {
    EXPECT_FALSE(isValid(L.copy(Slot, 0)));
    EXPECT_EQ(L.copy(Slot, 1).sequence, 0u);
    EXPECT_EQ(L.current(Slot).sequence, 1u);
    EXPECT_EQ(L.current(Slot).state, uint64_t(Free));
  }
  EXPECT_EQ(L.header(0), Magic);
  EXPECT_EQ(L.header(24), 1000u);

  auto Again = ModuleBuildCache::open(Root, 2000, 4);
  ASSERT_TRUE(bool(Again)) << errorText(Again.takeError());
  EXPECT_EQ(L.header(24), 2000u);

  EXPECT_EQ(errorText(ModuleBuildCache::open(Root, 2000, 5).takeError()),
            "owned module cache: incompatible marked ledger or limits");
  for (unsigned Slots : {0u, 4097u})
    EXPECT_EQ(errorText(ModuleBuildCache::open(T / "other", 1, Slots).takeError()),
              "owned module cache: invalid root or payload/slot limits");
  EXPECT_FALSE(llvm::sys::fs::exists(T / "other"));

  std::string Busy = T / "busy";
  ::mkdir(Busy.c_str(), 0700);
  writeText(in(Busy, "stray"), "x");
  EXPECT_EQ(errorText(ModuleBuildCache::open(Busy, 1, 1).takeError()),
            "owned module cache: unmarked nonempty namespace");
  writeText(in(Busy, "ledger-v1"), "");
  EXPECT_EQ(errorText(ModuleBuildCache::open(Busy, 1, 1).takeError()),
            "owned module cache: unmarked nonempty namespace");
  std::string Empty = T / "empty";
  ::mkdir(Empty.c_str(), 0700);
  writeText(in(Empty, "ledger-v1"), "");
  EXPECT_TRUE(bool(ModuleBuildCache::open(Empty, 1, 1)));
}

// Apart from the cases above, which the runtime's systems all answer: the
// modes it may not report, and links it may not make.
TEST(OwnedCacheOpen, APrivateRootAndNoLinkInItsPlace) {
  TempDir T;
  std::string Root = T / "owned";
  ASSERT_TRUE(bool(ModuleBuildCache::open(Root, 1000, 4)));
  struct stat S;
  ASSERT_EQ(::stat(Root.c_str(), &S), 0);
  EXPECT_EQ(S.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(in(Root, "ledger-v1").c_str(), &S), 0);
  EXPECT_EQ(S.st_mode & 0777, 0600u);

  std::string Link = T / "link";
  ASSERT_EQ(::symlink(Root.c_str(), Link.c_str()), 0);
  EXPECT_FALSE(bool(ModuleBuildCache::open(Link, 1000, 4)));
}

std::string magicBytes(const std::string &Path) {
  char Bytes[8] = {};
  int FD = ::open(Path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(FD, Bytes, 8, 0), 8);
  ::close(FD);
  return std::string(Bytes, 8);
}

void putMagic(const std::string &Path, llvm::StringRef Bytes) {
  int FD = ::open(Path.c_str(), O_WRONLY);
  EXPECT_EQ(::pwrite(FD, Bytes.data(), 8, 0), 8);
  ::close(FD);
}

// A ledger begins with the eight bytes "ZVCACHE2"; a ledger that begins
// with anything else is refused, its records left as they are.
TEST(OwnedCacheOpen, LedgerMagic) {
  TempDir T;
  std::string Root = T / "owned";
  Ledger L{in(Root, "ledger-v1")};
  ASSERT_TRUE(bool(ModuleBuildCache::open(Root, 1000, 4)));
  EXPECT_EQ(magicBytes(L.Path), "ZVCACHE2");
  for (const char *Other : {"VZCACHE2", "ZVCACHE1"}) {
    putMagic(L.Path, Other);
    EXPECT_EQ(errorText(ModuleBuildCache::open(Root, 1000, 4).takeError()),
              "owned module cache: incompatible marked ledger or limits")
        << Other;
    EXPECT_EQ(magicBytes(L.Path), Other);
  }
}

struct Fixture {
  TempDir T;
  std::string Root = T / "modules/.owned-payload-v1";
  std::string Guard = T / "modules/.locks/0123456789ABCDEF";
  Ledger L{in(Root, "ledger-v1")};
  std::shared_ptr<ModuleBuildCache> open(uint64_t Limit = 1000, unsigned Slots = 4) {
    llvm::sys::fs::create_directories(T / "modules/.locks");
    auto C = ModuleBuildCache::open(Root, Limit, Slots);
    EXPECT_TRUE(bool(C)) << errorText(C.takeError());
    return C ? *C : nullptr;
  }
  std::shared_ptr<ModuleBuildCacheLease> reserve(ModuleBuildCache &C,
                                                 llvm::StringRef Key,
                                                 uint64_t Envelope = 100) {
    auto L = C.reserve(Key, Guard, Envelope, Envelope, 0);
    EXPECT_TRUE(bool(L)) << errorText(L.takeError());
    return L ? *L : nullptr;
  }
  void payload(const ModuleBuildCacheLease &L, llvm::StringRef Bytes) {
    writeText(L.payload(), Bytes);
  }
};

TEST(OwnedCacheGenerations, ReservePublishLookupAcrossHandles) {
  Fixture F;
  auto Cache = F.open();
  auto Lease = F.reserve(*Cache, "m\n/p/m.cppm\nKEY");
  ASSERT_TRUE(Lease);
  Record R = F.L.current(Lease->slot());
  EXPECT_EQ(R.state, uint64_t(Reserved));
  EXPECT_EQ(R.generation, 1u);
  EXPECT_NE(R.directoryInode, 0u);
  EXPECT_NE(R.leaseInode, 0u);
  EXPECT_EQ(R.sequence, 3u) << "two writes after the initial record";
  EXPECT_EQ(F.L.copy(Lease->slot(), 1).sequence, 3u);
  EXPECT_EQ(F.L.copy(Lease->slot(), 0).sequence, 2u);
  EXPECT_EQ(Lease->payload(), in(F.Root, "generation-0-1/payload.pcm"));
  EXPECT_EQ(Lease->workers(), in(F.Root, "generation-0-1/workers"));

  // Nothing is found before publication, and a second handle (another
  // process) does not take the reserved slot.
  auto Other = F.open();
  EXPECT_FALSE(*Other->lookup("m\n/p/m.cppm\nKEY", nullptr));
  auto Second = F.reserve(*Other, "n\n/p/n.cppm\nKEY");
  ASSERT_TRUE(Second);
  EXPECT_EQ(Second->slot(), 1u);

  F.payload(*Lease, "0123456789");
  ASSERT_EQ(errorText(Lease->publish()), "");
  R = F.L.current(0);
  EXPECT_EQ(R.state, uint64_t(Published));
  EXPECT_EQ(R.charged, 10u);
  EXPECT_EQ(R.payloadSize, 10u);

  // Another handle finds it while the publisher still holds its lease.
  std::vector<std::string> Seen;
  auto Found = Other->lookup("m\n/p/m.cppm\nKEY", [&](llvm::StringRef P) {
    Seen.push_back(P.str());
    return true;
  });
  ASSERT_TRUE(bool(Found));
  ASSERT_TRUE(*Found);
  EXPECT_EQ((*Found)->payload(), Lease->payload());
  EXPECT_EQ(Seen, std::vector<std::string>{Lease->payload()});
  // A validator that refuses skips the candidate.
  EXPECT_FALSE(*Other->lookup("m\n/p/m.cppm\nKEY", [](llvm::StringRef) { return false; }));

  // A payload that changed is skipped.
  writeText(Lease->payload(), "01234");
  EXPECT_FALSE(*Other->lookup("m\n/p/m.cppm\nKEY", nullptr));
}

// Permissions are not part of the bundle: a clangd that reads the files
// through the runtime sees other bits than the one that published them.
TEST(OwnedCacheGenerations, PermissionsAreNoPartOfTheBundle) {
  Fixture F;
  auto Cache = F.open();
  auto Lease = F.reserve(*Cache, "k");
  F.payload(*Lease, "0123456789");
  ASSERT_EQ(errorText(Lease->publish()), "");
  auto Other = F.open();
  ASSERT_EQ(::chmod(Lease->payload().c_str(), 0400), 0);
  EXPECT_TRUE(*Other->lookup("k", nullptr));
  ASSERT_EQ(::chmod(Lease->payload().c_str(), 0600), 0);
  EXPECT_TRUE(*Other->lookup("k", nullptr));
}

// One scan of the ledger leaves a hint for every published key, so a new
// handle's lookups of other keys read only their own slot; a hint whose slot
// no longer serves its key is not taken for it.
TEST(OwnedCacheGenerations, OneScanHintsEveryPublishedKey) {
  Fixture F;
  auto Cache = F.open();
  std::vector<std::shared_ptr<ModuleBuildCacheLease>> Held;
  for (llvm::StringRef Key : {"a\n/p/a.cppm\nK", "b\n/p/b.cppm\nK", "c\n/p/c.cppm\nK"}) {
    Held.push_back(F.reserve(*Cache, Key));
    ASSERT_TRUE(Held.back());
    F.payload(*Held.back(), "0123456789");
    ASSERT_EQ(errorText(Held.back()->publish()), "");
  }
  auto Other = F.open();
  auto A = Other->lookup("a\n/p/a.cppm\nK", nullptr);
  ASSERT_TRUE(bool(A) && *A) << (A ? "" : errorText(A.takeError()));

  // Slot 3 made unreadable: any further whole-ledger scan fails on it.
  std::vector<uint8_t> Spoilt(2560, 0xAB);
  int FD = ::open(F.L.Path.c_str(), O_WRONLY);
  EXPECT_EQ(::pwrite(FD, Spoilt.data(), Spoilt.size(), 40 + 3 * 2560), 2560);
  ::close(FD);
  auto B = Other->lookup("b\n/p/b.cppm\nK", nullptr);
  ASSERT_TRUE(bool(B)) << errorText(B.takeError());
  ASSERT_TRUE(*B);
  EXPECT_EQ((*B)->payload(), Held[1]->payload());

  // C's slot now holds another key: its hint is refused and the scan that
  // follows is the one that meets the spoilt slot.
  Record R = F.L.current(2);
  std::strcpy(R.keyDigest, std::string(64, 'f').c_str());
  F.L.put(2, R);
  auto C = Other->lookup("c\n/p/c.cppm\nK", nullptr);
  ASSERT_FALSE(bool(C));
  EXPECT_NE(errorText(C.takeError()).find("ambiguous ledger record"), std::string::npos);
  Record Free = validRecord(1);
  FD = ::open(F.L.Path.c_str(), O_WRONLY);
  EXPECT_EQ(::pwrite(FD, &Free, sizeof(Free), 40 + 3 * 2560), ssize_t(sizeof(Free)));
  EXPECT_EQ(::pwrite(FD, &Free, sizeof(Free), 40 + 3 * 2560 + 1280), ssize_t(sizeof(Free)));
  ::close(FD);
  C = Other->lookup("c\n/p/c.cppm\nK", nullptr);
  ASSERT_TRUE(bool(C)) << errorText(C.takeError());
  EXPECT_FALSE(*C);
}

TEST(OwnedCacheGenerations, PublicationChecksTheBundle) {
  Fixture F;
  auto Cache = F.open();
  auto Exact = F.reserve(*Cache, "a", 10);
  F.payload(*Exact, "0123456789");
  EXPECT_EQ(errorText(Exact->publish()), "") << "a bundle of exactly the envelope";
  auto Over = F.reserve(*Cache, "b", 10);
  F.payload(*Over, "0123456789X");
  EXPECT_EQ(errorText(Over->publish()),
            "owned module cache: invalid stable bundle or output envelope");
  auto Empty = F.reserve(*Cache, "c", 10);
  F.payload(*Empty, "");
  EXPECT_EQ(errorText(Empty->publish()),
            "owned module cache: invalid stable bundle or output envelope");
  auto Workers = F.reserve(*Cache, "d", 10);
  F.payload(*Workers, "x");
  ::mkdir(Workers->workers().c_str(), 0700);
  EXPECT_EQ(errorText(Workers->publish()),
            "owned module cache: worker root cleanup remains charged");
}

TEST(OwnedCacheGenerations, DroppedReservationIsCleanedAndFreed) {
  Fixture F;
  auto Cache = F.open();
  auto Lease = F.reserve(*Cache, "k");
  std::string Dir = llvm::sys::path::parent_path(Lease->payload()).str();
  writeText(in(Dir, "staged.pcm"), "half");
  uint64_t Before = F.L.current(0).sequence;
  Lease.reset();
  Record R = F.L.current(0);
  EXPECT_EQ(R.state, uint64_t(Free));
  EXPECT_EQ(R.charged, 0u);
  EXPECT_EQ(R.sequence, Before + 3) << "Cleaning, Cleaned, Free";
  EXPECT_FALSE(llvm::sys::fs::exists(Dir));

  // A stray file keeps the generation and its slot.
  auto Kept = F.reserve(*Cache, "k");
  std::string KeptDir = llvm::sys::path::parent_path(Kept->payload()).str();
  writeText(in(KeptDir, "stray"), "x");
  uint64_t KeptSequence = F.L.current(0).sequence;
  Kept.reset();
  EXPECT_EQ(F.L.current(0).state, uint64_t(Reserved));
  EXPECT_EQ(F.L.current(0).sequence, KeptSequence);
  EXPECT_TRUE(llvm::sys::fs::exists(KeptDir));
}

TEST(OwnedCacheGenerations, PressureAndDeadline) {
  Fixture F;
  auto Cache = F.open(/*Limit=*/300, /*Slots=*/2);
  auto A = F.reserve(*Cache, "a", 100);
  auto B = F.reserve(*Cache, "b", 100);
  auto Refused = Cache->reserve("c", F.Guard, 50, 50, 0);
  ASSERT_FALSE(bool(Refused));
  EXPECT_TRUE(Refused.errorIsA<ModuleCachePressure>());
  EXPECT_EQ(errorText(Refused.takeError()),
            "owned module cache: payload or generation admission exhausted");
  EXPECT_EQ(F.L.header(32), 50u);
  int Hooks = 0;
  auto Until = Cache->reserveUntil(
      "c", F.Guard, 50, 50, 0,
      std::chrono::steady_clock::now() + std::chrono::milliseconds(80), nullptr,
      [&] { ++Hooks; });
  EXPECT_EQ(errorText(Until.takeError()),
            "owned module cache: worker admission deadline exhausted");
  EXPECT_EQ(Hooks, 1);
  EXPECT_EQ(errorText(Cache->reserveUntil("c", F.Guard, 50, 50, 0,
                                          std::chrono::steady_clock::now(),
                                          [] { return true; }, nullptr)
                          .takeError()),
            "owned module cache: worker admission cancelled");

  B.reset();
  // Charged plus envelope exactly the limit is admitted; a byte more is not.
  EXPECT_TRUE(bool(Cache->reserve("c", F.Guard, 200, 200, 0)));
  auto C = Cache->reserve("c", F.Guard, 201, 201, 0);
  EXPECT_TRUE(C.errorIsA<ModuleCachePressure>());
  llvm::consumeError(C.takeError());

  for (const char *Guard : {"relative/guard", ""})
    EXPECT_EQ(errorText(Cache->reserve("c", Guard, 1, 1, 0).takeError()),
              "owned module cache: invalid reservation envelope/source guard");
  EXPECT_EQ(errorText(Cache->reserve("c", F.Guard, 0, 1, 0).takeError()),
            "owned module cache: invalid reservation envelope/source guard");
  EXPECT_EQ(errorText(Cache->reserve("c", "/" + std::string(1023, 'g'), 1, 1, 0)
                          .takeError()),
            "owned module cache: invalid reservation envelope/source guard");
}

// Scans read only what the file holds: a record far past the first slots,
// amid never written ones, is still seen by a reservation and a lookup.
TEST(OwnedCacheGenerations, ScansSeeRecordsAmidNeverWrittenSlots) {
  Fixture F;
  auto Cache = F.open(/*Limit=*/300, /*Slots=*/MaxSlots);
  Record Far;
  Far.state = Published;
  Far.charged = 300;
  F.L.put(3001, Far);
  int FD = ::open(F.L.Path.c_str(), O_RDWR);
  ASSERT_EQ(::fdatasync(FD), 0);
  ::close(FD);
  auto Refused = Cache->reserve("c", F.Guard, 1, 1, 0);
  EXPECT_TRUE(Refused.errorIsA<ModuleCachePressure>())
      << "the far slot's charge counts";
  llvm::consumeError(Refused.takeError());
  EXPECT_EQ(F.L.current(0).sequence, 1u) << "no slot was taken";
}

// A clangd that ends in the middle of a build leaves its slot to the
// collection of any other.
TEST(OwnedCacheCollection, ReclaimsWhatAnEndedProcessLeft) {
  Fixture F;
  auto Cache = F.open(1000, 4);
  pid_t Child = ::fork();
  if (Child == 0) {
    auto C = ModuleBuildCache::open(F.Root, 1000, 4);
    if (!C)
      std::_Exit(2);
    auto L = (*C)->reserve("k", F.Guard, 100, 100, 0);
    if (!L)
      std::_Exit(3);
    writeText(in(llvm::sys::path::parent_path((*L)->payload()), "staged.pcm"), "x");
    // Killed while it made a worker unit: the unit has no marker yet.
    std::string Workers = (*L)->workers();
    if (llvm::sys::fs::create_directories(in(Workers, "unit-5a995b")))
      std::_Exit(4);
    writeText(in(Workers, "owned.root"), "clangd-worker-root-v1\n");
    writeText(in(Workers, "unit-5a995b/parent.lease"), "");
    writeText(in(Workers, "unit-5a995b/worker.lease"), "");
    std::_Exit(0); // no release: the process is gone mid-build
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_EQ(F.L.current(0).state, uint64_t(Reserved));
  EXPECT_EQ(*Cache->collect(128), 1u);
  EXPECT_EQ(F.L.current(0).state, uint64_t(Free));
  EXPECT_EQ(F.L.current(0).charged, 0u);
  EXPECT_FALSE(llvm::sys::fs::exists(in(F.Root, "generation-0-1")));
}

// What a crash between two record writes leaves is reclaimed by the first
// pass; published generations only while a refused reservation waits.
TEST(OwnedCacheCollection, ReclaimsPublicationsOnlyUnderPressure) {
  Fixture F;
  auto Cache = F.open(1000, 4);
  // A crash between the slot's two record writes: reserved, no folder.
  Record Half = F.L.current(0);
  writeText(in(F.Root, "lease-0"), "");
  struct stat LS;
  ::stat(in(F.Root, "lease-0").c_str(), &LS);
  Half.state = Reserved;
  Half.generation = 5;
  Half.charged = 100;
  Half.leaseDevice = LS.st_dev;
  Half.leaseInode = LS.st_ino;
  std::strcpy(Half.sourceGuard, F.Guard.c_str());
  F.L.put(0, Half);

  // A generation whose folder is already gone, with the absent-name record
  // in another one: neither keeps its slot.
  auto Third = F.reserve(*Cache, "t");
  auto Fourth = F.reserve(*Cache, "u");
  ASSERT_EQ(Third->slot(), 1u);
  ASSERT_EQ(Fourth->slot(), 2u);
  F.payload(*Third, "abc");
  ASSERT_EQ(errorText(Third->publish()), "");
  F.payload(*Fourth, "abc");
  writeText(Fourth->payload() + ".inputs", llvm::StringRef("t1\0", 3));
  ASSERT_EQ(errorText(Fourth->publish()), "");
  std::string ThirdDir = llvm::sys::path::parent_path(Third->payload()).str();
  Third.reset();
  Fourth.reset();
  llvm::sys::fs::remove_directories(ThirdDir);
  // Published slots are reclaimed only under pressure.
  EXPECT_EQ(*Cache->collect(128), 1u);
  EXPECT_EQ(F.L.current(0).state, uint64_t(Free));
  EXPECT_EQ(F.L.current(0).charged, 0u);
  EXPECT_EQ(F.L.current(1).state, uint64_t(Published));
  EXPECT_EQ(F.L.current(2).state, uint64_t(Published));
  auto Pressed = Cache->reserve("big", F.Guard, 996, 996, 0);
  EXPECT_TRUE(Pressed.errorIsA<ModuleCachePressure>());
  llvm::consumeError(Pressed.takeError());
  EXPECT_EQ(*Cache->collect(128), 2u);
  EXPECT_EQ(F.L.current(1).state, uint64_t(Free));
  EXPECT_EQ(F.L.current(2).state, uint64_t(Free));
  EXPECT_EQ(F.L.header(32), 996u) << "cleared by the next pass";
  EXPECT_EQ(*Cache->collect(0), 0u);
  EXPECT_EQ(F.L.header(32), 0u);
}

TEST(OwnedCacheCollection, LeavesHeldAndForeignGuards) {
  Fixture F;
  auto Cache = F.open(1000, 2);
  auto Held = F.reserve(*Cache, "held");
  // A reservation whose guard names a path outside the cache's lock folder
  // is never touched: that path came from a file others may write.
  Record Foreign = F.L.current(1);
  writeText(in(F.Root, "lease-1"), "");
  struct stat LS;
  ::stat(in(F.Root, "lease-1").c_str(), &LS);
  Foreign.state = Reserved;
  Foreign.generation = 1;
  Foreign.leaseDevice = LS.st_dev;
  Foreign.leaseInode = LS.st_ino;
  std::string Outside = F.T / "elsewhere/guard";
  std::strcpy(Foreign.sourceGuard, Outside.c_str());
  F.L.put(1, Foreign);
  EXPECT_EQ(*Cache->collect(128), 0u);
  EXPECT_EQ(F.L.current(0).state, uint64_t(Reserved));
  EXPECT_EQ(F.L.current(1).state, uint64_t(Reserved));
  EXPECT_FALSE(llvm::sys::fs::exists(F.T / "elsewhere"));
}

TEST(OwnedCacheCollection, ReclaimsChangedPublicationsOnceUnheld) {
  Fixture F;
  auto Cache = F.open(1000, 4);
  std::vector<std::string> Folders;
  for (llvm::StringRef Key : {"intact", "damaged", "taken", "read"}) {
    auto L = F.reserve(*Cache, Key);
    F.payload(*L, "0123456789");
    ASSERT_EQ(errorText(L->publish()), "");
    Folders.push_back(llvm::sys::path::parent_path(L->payload()).str());
  }
  // A reader holds "read" from before its damage.
  auto Reader = F.open();
  auto Held = Reader->lookup("read", nullptr);
  ASSERT_TRUE(Held && *Held);
  // Damage in place keeps the size; the time it leaves differs.
  struct timespec Old[2] = {{1, 0}, {1, 0}};
  for (unsigned I : {1u, 3u}) {
    std::string Payload = writeText(in(Folders[I], "payload.pcm"), "0123X56789");
    ASSERT_EQ(::utimensat(AT_FDCWD, Payload.c_str(), Old, 0), 0);
  }
  // A payload taken out of its generation, the rest left behind.
  ASSERT_EQ(::unlink(in(Folders[2], "payload.pcm").c_str()), 0);

  // What a lookup found changed is looked at first, and stays noticed while
  // the build of its module into another slot holds the module's lock.
  {
    auto Building = ModuleSourceLock::acquire(F.Guard, steadyNanos() + Far, 0);
    ASSERT_TRUE(Building && *Building);
    EXPECT_FALSE(*Cache->lookup("taken", nullptr));
    EXPECT_EQ(*Cache->collect(1), 0u);
  }
  EXPECT_EQ(*Cache->collect(1), 1u);
  EXPECT_EQ(F.L.current(2).state, uint64_t(Free));
  EXPECT_FALSE(llvm::sys::fs::exists(Folders[2]));
  EXPECT_EQ(F.L.current(1).state, uint64_t(Published)) << "not reached yet";

  EXPECT_EQ(*Cache->collect(128), 1u) << "without pressure";
  EXPECT_EQ(F.L.current(0).state, uint64_t(Published));
  EXPECT_EQ(F.L.current(1).state, uint64_t(Free));
  EXPECT_EQ(F.L.current(1).charged, 0u);
  EXPECT_EQ(F.L.current(3).state, uint64_t(Published)) << "still read";
  EXPECT_TRUE(llvm::sys::fs::exists(Folders[0]));
  EXPECT_FALSE(llvm::sys::fs::exists(Folders[1]));
  EXPECT_TRUE(llvm::sys::fs::exists(in(Folders[3], "payload.pcm")));
  EXPECT_EQ(F.L.header(32), 0u) << "no pressure was raised";

  Held->reset();
  EXPECT_EQ(*Cache->collect(128), 1u);
  EXPECT_EQ(F.L.current(3).state, uint64_t(Free));
  EXPECT_FALSE(llvm::sys::fs::exists(Folders[3]));
  EXPECT_TRUE(*Cache->lookup("intact", nullptr));
}

// The cursor comes back to a slot only after every other one: a changed
// generation it meets while its module is being built again stays noticed,
// and goes at the next pass once the build ends.
TEST(OwnedCacheCollection, ChangedPublicationTheCursorMetStaysNoticed) {
  Fixture F;
  auto Cache = F.open(1000, 64);
  std::vector<std::string> Folders;
  for (llvm::StringRef Key : {"damaged", "b", "c"}) {
    auto L = F.reserve(*Cache, Key);
    F.payload(*L, "0123456789");
    ASSERT_EQ(errorText(L->publish()), "");
    Folders.push_back(llvm::sys::path::parent_path(L->payload()).str());
  }
  struct timespec Old[2] = {{1, 0}, {1, 0}};
  std::string Payload = writeText(in(Folders[0], "payload.pcm"), "0123X56789");
  ASSERT_EQ(::utimensat(AT_FDCWD, Payload.c_str(), Old, 0), 0);
  {
    auto Building = ModuleSourceLock::acquire(F.Guard, steadyNanos() + Far, 0);
    ASSERT_TRUE(Building && *Building);
    EXPECT_EQ(*Cache->collect(1), 0u);
    EXPECT_EQ(F.L.current(0).state, uint64_t(Published));
  }
  EXPECT_EQ(*Cache->collect(1), 1u);
  EXPECT_EQ(F.L.current(0).state, uint64_t(Free));
  EXPECT_FALSE(llvm::sys::fs::exists(Folders[0]));
  EXPECT_EQ(*Cache->collect(128), 0u);
  EXPECT_TRUE(llvm::sys::fs::exists(Folders[1]));
}

// A generation folder is known by its name directly in an owned cache's
// root; a folder anywhere else is no input of the cache at all.
TEST(OwnedCacheWorkers, ManagedPathsByNameAndPlace) {
  struct Case {
    const char *Directory;
    const char *Error; // null: managed, empty: not managed
  } Cases[] = {
      {"/p/.owned-payload-v1/generation-3-17", nullptr},
      {"/p/prebuilt/generation-3-17", ""},
      {"/p/.owned-payload-v1/gen-3", "invalid managed generation name"},
      {"/p/.owned-payload-v1/generation-",
       "invalid managed generation identifier"},
      {"/p/.owned-payload-v1/generation-3",
       "invalid managed generation identifier"},
      {"/p/.owned-payload-v1/generation-3-0",
       "invalid managed generation identifier"},
      {"/p/.owned-payload-v1/generation-4096-1",
       "invalid managed generation identifier"},
      {"/p/.owned-payload-v1/generation-x-1",
       "invalid managed generation identifier"},
      {"/p/.owned-payload-v1/generation-+3-1",
       "invalid managed generation identifier"},
      {"/p/.owned-payload-v1/generation-3-1-2",
       "invalid managed generation identifier"},
  };
  for (const Case &C : Cases) {
    auto M = identifyManaged(C.Directory);
    if (C.Error && *C.Error) {
      EXPECT_EQ(errorText(M.takeError()),
                std::string("owned module cache: ") + C.Error)
          << C.Directory;
      continue;
    }
    ASSERT_TRUE(bool(M)) << errorText(M.takeError());
    EXPECT_EQ(M->has_value(), C.Error == nullptr) << C.Directory;
  }
  auto M = identifyManaged("/p/.owned-payload-v1/generation-3-17");
  ASSERT_TRUE(M && *M);
  EXPECT_EQ((*M)->root, "/p/.owned-payload-v1");
  EXPECT_EQ((*M)->slot, 3u);
  EXPECT_EQ((*M)->generation, 17u);
  EXPECT_EQ(errorText(ModuleBuildCache::acquireInput(
                          "/p/.owned-payload-v1/generation-3-17/other.pcm")
                          .takeError()),
            "owned module cache: unknown managed input filename");
  auto Prebuilt = ModuleBuildCache::acquireInput("/p/prebuilt/m.pcm");
  ASSERT_TRUE(bool(Prebuilt));
  EXPECT_FALSE(*Prebuilt);
}

// A worker's unit must lie in a generation reserved with its envelope, and
// a module file it reads must be a published payload as it was published.
TEST(OwnedCacheWorkers, WorkerAndInputChecksFollowTheLedger) {
  Fixture F;
  auto Cache = F.open();
  auto Reserved = Cache->reserve("k", F.Guard, 150, 100, 50);
  ASSERT_TRUE(bool(Reserved)) << errorText(Reserved.takeError());
  auto Check = [](llvm::StringRef Unit, uint64_t Output) {
    return errorText(ModuleBuildCache::validateWorker(Unit, Output));
  };
  std::string Unit = in((*Reserved)->workers(), "unit-123456");
  EXPECT_EQ(Check(Unit, 100), "");
  for (uint64_t Wrong : {uint64_t(0), uint64_t(99), uint64_t(101)})
    EXPECT_EQ(Check(Unit, Wrong),
              "owned module cache: managed worker envelope changed");
  EXPECT_EQ(Check(F.T / "elsewhere/workers/unit-1", 100),
            "owned module cache: managed worker has no reservation");
  EXPECT_EQ(Check(in(F.Root, "generation-0-1/other/unit-1"), 100),
            "owned module cache: managed worker has no reservation");
  EXPECT_EQ(Check(in(F.Root, "generation-9-1/workers/unit-1"), 100),
            "owned module cache: managed slot out of range");
  EXPECT_EQ(Check(in(F.Root, "generation-0-2/workers/unit-1"), 100),
            "owned module cache: managed worker envelope changed");
  // A generation being built is held by its builder alone.
  std::string Payload = (*Reserved)->payload();
  EXPECT_NE(errorText(ModuleBuildCache::acquireInput(Payload).takeError()), "");

  F.payload(**Reserved, "0123456789");
  ASSERT_EQ(errorText((*Reserved)->publish()), "");
  EXPECT_EQ(Check(Unit, 100),
            "owned module cache: managed worker envelope changed");
  // Two readers share it, one naming it through "..".
  auto Input = ModuleBuildCache::acquireInput(Payload);
  ASSERT_TRUE(bool(Input)) << errorText(Input.takeError());
  ASSERT_TRUE(*Input);
  EXPECT_EQ((*Input)->slot(), 0u);
  auto Dotted = ModuleBuildCache::acquireInput(
      in(F.Root, "generation-0-1/../generation-0-1/payload.pcm"));
  ASSERT_TRUE(bool(Dotted)) << errorText(Dotted.takeError());
  EXPECT_TRUE(*Dotted);
  EXPECT_EQ(errorText(ModuleBuildCache::acquireInput(
                          in(F.Root, "generation-0-2/payload.pcm"))
                          .takeError()),
            "owned module cache: managed input retired or identity changed");
  writeText(Payload, "01234");
  EXPECT_EQ(errorText(ModuleBuildCache::acquireInput(Payload).takeError()),
            "owned module cache: managed input payload changed");
  writeText(Payload, "0123456789");
  writeText(in(F.Root, "generation-0-1/extra"), "x");
  EXPECT_NE(errorText(ModuleBuildCache::acquireInput(Payload).takeError()), "");
}

TEST(OwnedCacheBundles, Inventory) {
  TempDir T;
  std::string G = T / "g";
  ::mkdir(G.c_str(), 0700);
  writeText(in(G, "payload.pcm"), "12345");
  writeText(in(G, "owned.generation"), "m");
  auto Inventory = [&](bool AllowStaged) {
    int FD = ::open(G.c_str(), O_RDONLY | O_DIRECTORY);
    auto I = inventoryBundle(FD, AllowStaged);
    ::close(FD);
    return I;
  };
  auto I = Inventory(false);
  ASSERT_TRUE(bool(I));
  EXPECT_EQ(I->totalBytes, 5u);
  EXPECT_EQ(I->payloadSize, 5u);
  EXPECT_EQ(I->implicitOutputs, 0u);
  auto Digest = I->treeDigest;
  struct timespec Times[2] = {{0, UTIME_OMIT}, {1234, 0}};
  ::utimensat(AT_FDCWD, in(G, "payload.pcm").c_str(), Times, 0);
  auto Touched = Inventory(false);
  EXPECT_NE(Touched->treeDigest, Digest);
  EXPECT_EQ(Touched->totalBytes, 5u);

  writeText(in(G, "staged.pcm"), "s");
  EXPECT_EQ(errorText(Inventory(false).takeError()),
            "owned module cache: unknown generation payload");
  EXPECT_TRUE(bool(Inventory(true)));
  ::unlink(in(G, "staged.pcm").c_str());

  std::string Cache = in(G, "workers/unit-abcdef/module-cache/x");
  llvm::sys::fs::create_directories(Cache);
  writeText(in(G, "workers/owned.root"), "clangd-worker-root-v1\n");
  writeText(in(G, "workers/unit-abcdef/bundle.unit"), "clangd-worker-bundle-v1\n");
  for (int N = 0; N < 128; ++N)
    writeText(in(Cache, "m") + std::to_string(N) + ".pcm", "p");
  auto Full = Inventory(false);
  ASSERT_TRUE(bool(Full)) << errorText(Full.takeError());
  EXPECT_EQ(Full->implicitOutputs, 128u);
  EXPECT_EQ(Full->totalBytes, 5u + 128u);
  writeText(in(Cache, "m128.pcm"), "p");
  EXPECT_EQ(errorText(Inventory(false).takeError()),
            "owned module cache: unknown or excessive implicit bundle output");
  ::unlink(in(Cache, "m128.pcm").c_str());

  writeText(in(G, "workers/owned.root"), "clangd-worker-root-v1\nX");
  EXPECT_EQ(errorText(Inventory(false).takeError()),
            "owned module cache: bundle ownership marker missing");
  writeText(in(G, "workers/owned.root"), "clangd-worker-root-v1\n");
  llvm::sys::fs::create_directories(in(G, "workers/unit-second"));
  EXPECT_EQ(errorText(Inventory(false).takeError()),
            "owned module cache: unknown bundle directory");
  ::rmdir(in(G, "workers/unit-second").c_str());
  ASSERT_EQ(::symlink("payload.pcm", in(G, "alias").c_str()), 0);
  EXPECT_EQ(errorText(Inventory(false).takeError()),
            "owned module cache: bundle contains foreign, aliased or nonregular output");
}

TEST(OwnedCacheBundles, EntryLimit) {
  TempDir T;
  std::string G = T / "g";
  std::string Cache = in(G, "workers/unit-abcdef/module-cache");
  llvm::sys::fs::create_directories(Cache);
  writeText(in(G, "payload.pcm"), "1");
  writeText(in(G, "workers/owned.root"), "clangd-worker-root-v1\n");
  writeText(in(G, "workers/unit-abcdef/bundle.unit"), "clangd-worker-bundle-v1\n");
  // Directories are not outputs: only the entry limit holds them.
  for (int N = 0; N < 4608; ++N)
    ::mkdir((in(Cache, "d") + std::to_string(N)).c_str(), 0700);
  int FD = ::open(G.c_str(), O_RDONLY | O_DIRECTORY);
  auto I = inventoryBundle(FD, false);
  ::close(FD);
  EXPECT_EQ(errorText(I.takeError()), "owned module cache: bundle inventory entry limit");
}

TEST(OwnedCacheRefusal, OwnedModuleFilesInCommands) {
  TempDir T;
  std::string Cache = T / "modules/.owned-payload-v1/generation-0-1";
  llvm::sys::fs::create_directories(Cache);
  std::string Link = T / "link";
  ASSERT_EQ(::symlink(Cache.c_str(), Link.c_str()), 0);
  struct Case {
    std::string Path;
    bool Refused;
  } Cases[] = {
      {in(Cache, "payload.pcm"), true},
      {"modules/x/../.owned-payload-v1/y/payload.pcm", true},
      {in(Link, "payload.pcm"), false}, // resolved below once it exists
      {T / "modules/.owned-payload-v1x/payload.pcm", false},
  };
  writeText(in(Cache, "payload.pcm"), "p");
  Cases[2].Refused = true;
  for (const Case &C : Cases) {
    CompilerInvocation CI;
    CI.getHeaderSearchOpts().PrebuiltModuleFiles["m"] = C.Path;
    llvm::Error E = rejectUnleasedOwnedModuleInputs(CI, T.Path);
    EXPECT_EQ(bool(E), C.Refused) << C.Path;
    if (E)
      EXPECT_EQ(errorText(std::move(E)),
                "owned module cache: explicit prebuilt module input has no "
                "owned generation lease");
  }
  CompilerInvocation Loaded;
  Loaded.getFrontendOpts().ModuleFiles.push_back(in(Cache, "payload.pcm"));
  EXPECT_TRUE(bool(rejectUnleasedOwnedModuleInputs(Loaded, T.Path)));
}

TEST(OwnedCachePlatform, MeasureAndLocks) {
  TempDir T;
  EXPECT_EQ(ModuleCachePlatform::measure(T.Path), "");
  EXPECT_EQ(ModuleCachePlatform::measure(T.Path), "");
  std::string Link = T / "link";
  ::symlink(T.Path.c_str(), Link.c_str());
  EXPECT_EQ(ModuleCachePlatform::measure(Link), "");
  std::error_code EC;
  unsigned Left = 0;
  for (llvm::sys::fs::directory_iterator It(T.Path, EC), End; !EC && It != End;
       It.increment(EC))
    Left += llvm::sys::path::filename(It->path()).starts_with(".measure-");
  EXPECT_EQ(Left, 0u) << "no probe is left behind";

  std::string File = writeText(T / "lease", "");
  int A = ::open(File.c_str(), O_RDWR), B = ::open(File.c_str(), O_RDWR);
  EXPECT_EQ(ModuleCachePlatform::lock(A, true, false), 0);
  EXPECT_NE(ModuleCachePlatform::lock(B, false, false), 0) << "one process, two opens";
  EXPECT_EQ(ModuleCachePlatform::downgrade(A), 0);
  EXPECT_EQ(ModuleCachePlatform::lock(B, false, false), 0);
  EXPECT_NE(ModuleCachePlatform::lock(B, true, false), 0);
  ::close(A);
  ::close(B);

  // The ledger's lock, on a file of its own as the ledger is: flock where
  // the path style is POSIX, a byte past the records where it is Windows.
  std::string Ledger = writeText(T / "ledger", "");
  A = ::open(Ledger.c_str(), O_RDWR);
  B = ::open(Ledger.c_str(), O_RDWR);
  EXPECT_EQ(ModuleCachePlatform::lockLedger(A, false), 0);
  int Refused = ModuleCachePlatform::lockLedger(B, false);
  if (llvm::sys::path::detail::native_style_is_windows())
    EXPECT_TRUE(Refused == EAGAIN || Refused == EACCES) << Refused;
  else
    EXPECT_EQ(Refused, EWOULDBLOCK);
  // Records are read and written through other opens meanwhile.
  EXPECT_EQ(::pwrite(B, "r", 1, 0), 1);
  EXPECT_EQ(ModuleCachePlatform::unlockLedger(A), 0);
  EXPECT_EQ(ModuleCachePlatform::lockLedger(B, false), 0);
  EXPECT_NE(ModuleCachePlatform::lockLedger(A, false), 0);
  ::close(A);
  ::close(B);
}

// Where the system tells holes from data, a hole may be skipped; no answer
// ever lies past data, and one that cannot tell is the offset asked from.
TEST(OwnedCachePlatform, DataFromNeverSkipsData) {
  TempDir T;
  std::string File = T / "sparse";
  int FD = ::open(File.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(FD, 0);
  const uint64_t Mi = 1 << 20;
  ASSERT_EQ(::ftruncate(FD, 4 * Mi), 0);
  ASSERT_EQ(::pwrite(FD, "x", 1, 2 * Mi + 10), 1);
  ASSERT_EQ(::fdatasync(FD), 0);
  uint64_t First = ModuleCachePlatform::dataFrom(FD, 0, 4 * Mi);
  EXPECT_LE(First, 2 * Mi + 10);
  EXPECT_LE(ModuleCachePlatform::dataFrom(FD, First, 4 * Mi), 2 * Mi + 10);
  EXPECT_EQ(ModuleCachePlatform::dataFrom(FD, 2 * Mi + 10, 4 * Mi), 2 * Mi + 10);
  EXPECT_GT(ModuleCachePlatform::holeFrom(FD, 2 * Mi + 10, 4 * Mi), 2 * Mi + 10);
  for (uint64_t From : {3 * Mi, 4 * Mi - 1}) {
    uint64_t After = ModuleCachePlatform::dataFrom(FD, From, 4 * Mi);
    EXPECT_TRUE(After == From || After == 4 * Mi) << After;
  }
  ::close(FD);
  EXPECT_EQ(ModuleCachePlatform::dataFrom(-1, 7, 9), 7u);
}

} // namespace
} // namespace clangd
} // namespace clang
