//===--- ModulesBuilderTests.cpp - Recipes of the modules builder ---------===//

#include "CapturedLog.h"
#include "ModuleCachePlatform.h"
#include "ModulesBuilder.h"
#include "ModulesBuilderDetail.h"
#include "ModulesBuilderOptions.h"
#include "ModulePrerequisites.h"
#include "support/Logger.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"
#include "gtest/gtest.h"

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <sys/wait.h>
#include <unistd.h>

namespace clang {
namespace clangd {
namespace {

// Has no command for any file and reports one root for all of them, which is enough for the
// functions that derive cache paths.
class FakeCDB : public GlobalCompilationDatabase {
public:
  explicit FakeCDB(std::string Root) : Root(std::move(Root)) {}
  std::optional<tooling::CompileCommand> getCompileCommand(PathRef) const override {
    return std::nullopt;
  }
  std::optional<ProjectInfo> getProjectInfo(PathRef) const override {
    // An empty root plays a file that belongs to no project.
    if (Root.empty())
      return std::nullopt;
    return ProjectInfo{Root};
  }
  std::string Root;
};

class FakeProjectModules : public ProjectModules {
public:
  // Module name to unit; unit to the modules it imports.
  std::map<std::string, std::string> Units;
  // Keyed by unit path, not by module name; a unit without an entry imports nothing.
  std::map<std::string, std::vector<std::string>> Imports;
  std::vector<std::string> getRequiredModules(PathRef File) override {
    auto It = Imports.find(File.str());
    return It == Imports.end() ? std::vector<std::string>() : It->second;
  }
  std::string getModuleNameForSource(PathRef File) override {
    for (const auto &[Name, Unit] : Units)
      if (Unit == File)
        return Name;
    return "";
  }
  std::string getSourceForModuleName(llvm::StringRef Name, PathRef) override {
    auto It = Units.find(Name.str());
    return It == Units.end() ? "" : It->second;
  }
  // Declares Name with the unit /p/Name.cppm, which is only a key and never opened. Listing a
  // dependency does not declare it: one that is never passed here has no unit.
  void module(std::string Name, std::vector<std::string> Deps) {
    std::string Unit = "/p/" + Name + ".cppm";
    Units[Name] = Unit;
    Imports[Unit] = std::move(Deps);
  }
};

// Makes a new folder at each call; the caller removes it.
std::string tempDir() {
  llvm::SmallString<128> Dir;
  EXPECT_FALSE(llvm::sys::fs::createUniqueDirectory("modules-builder", Dir));
  return Dir.str().str();
}

// Creates missing parent folders as well, and opens without truncating, so a file already there
// keeps its contents. A failed ASSERT returns from this helper, not from the test that called it.
void touch(llvm::StringRef Path) {
  llvm::sys::fs::create_directories(llvm::sys::path::parent_path(Path));
  int FD = ::open(Path.str().c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(FD, 0) << Path.str();
  ::close(FD);
}

TEST(ModulesBuilderRecipes, HashFormsPrintBytesAndHalvesInTheirOrder) {
  // The lowest byte is printed first: 256 is 0x0100, whose bytes from the low end are 00 and 01,
  // so the text begins "0001".
  struct Case {
    uint64_t Value;
    const char *Printed;
  } Cases[] = {{0, "0000000000000000"},
               {1, "0100000000000000"},
               {256, "0001000000000000"},
               {0x0123456789ABCDEFull, "EFCDAB8967452301"}};
  for (const auto &C : Cases)
    EXPECT_EQ(printHash16(C.Value), C.Printed) << C.Value;
  llvm::XXH128_hash_t V;
  V.high64 = 1;
  V.low64 = 2;
  // The 32-digit form differs from the 16-digit one: the high half comes first, and each half has
  // its most significant digit first, so a half of 1 ends in 1 instead of beginning with 01.
  EXPECT_EQ(printHash32(V), std::string(15, '0') + "1" + std::string(15, '0') + "2");
}

TEST(ModulesBuilderRecipes, CommandHashCoversDirectoryAndArgumentsOnly) {
  tooling::CompileCommand A("/p", "a.cppm", {"clang++", "-std=c++20", "a.cppm"},
                            "a.o");
  // The directory and each argument are followed by a zero byte. The length is given because the
  // literal would otherwise end at its first zero: 3 + 8 + 11 + 7 = 29.
  std::string Bytes("/p\0clang++\0-std=c++20\0a.cppm\0", 29);
  EXPECT_EQ(getCompileCommandStringHash(A),
            printHash16(llvm::xxh3_64bits(llvm::StringRef(Bytes))));
  // File name, output and heuristic differ and the hash stays, so commands that compile the same
  // way share their module files.
  tooling::CompileCommand B = A;
  B.Filename = "other.cppm";
  B.Output = "elsewhere.o";
  B.Heuristic = "guessed";
  EXPECT_EQ(getCompileCommandStringHash(A), getCompileCommandStringHash(B));
  tooling::CompileCommand C = A;
  C.Directory = "/q";
  EXPECT_NE(getCompileCommandStringHash(A), getCompileCommandStringHash(C));
  tooling::CompileCommand D = A;
  // Joined without separators these arguments spell the same text as A's, since "-std=c++2" and
  // "0a.cppm" run together like "-std=c++20" and "a.cppm". The zero bytes are what tells them
  // apart.
  D.CommandLine = {"clang++", "-std=c++2", "0a.cppm"};
  EXPECT_NE(getCompileCommandStringHash(A), getCompileCommandStringHash(D));
}

TEST(ModulesBuilderRecipes, DotComponentsDoNotChangeTheSourceHashOrLock) {
  FakeCDB CDB("/p");
  EXPECT_EQ(getModuleUnitSourcePathHash("/p/a/./b/../c.cppm"),
            getModuleUnitSourcePathHash("/p/a/c.cppm"));
  EXPECT_EQ(getModuleSourceHashLockPath("/p/a/./b/../c.cppm", CDB),
            getModuleSourceHashLockPath("/p/a/c.cppm", CDB));
  // The lock is named by the source path's hash alone, without the command, so builds of one unit
  // with different commands share a lock.
  EXPECT_EQ(getModuleSourceHashLockPath("/p/a/c.cppm", CDB),
            "/p/.cache/clangd/modules/.locks/" +
                getModuleUnitSourcePathHash("/p/a/c.cppm"));
  EXPECT_NE(getModuleUnitSourcePathHash("/p/a/c.cppm"),
            getModuleUnitSourcePathHash("/p/b/c.cppm"));
}

TEST(ModulesBuilderRecipes, ModuleFileNamesAndKeptPaths) {
  EXPECT_EQ(getModuleFileName("a"), "a.pcm");
  EXPECT_EQ(getModuleFileName("a.b"), "a.b.pcm");
  EXPECT_EQ(getModuleFileName("a:impl"), "a-impl.pcm");
  // Just the first colon becomes a dash; a later one stays in the name.
  EXPECT_EQ(getModuleFileName("a:b:c"), "a-b:c.pcm");

  EXPECT_EQ(getModuleBuildKey("CMD", ""), "CMD");
  EXPECT_NE(getModuleBuildKey("CMD", "std:1:x;"), "CMD");
  // The key follows the whole chain text: 1 against 2 in a single field is enough for another key.
  EXPECT_NE(getModuleBuildKey("CMD", "std:1:x;"), getModuleBuildKey("CMD", "std:2:x;"));

  std::string SourceHash = getModuleUnitSourcePathHash("/p/src/a.cppm");
  // The path is built as cache root, unit file name with source hash, command hash, module file,
  // so a unit's variants lie side by side in one folder.
  EXPECT_EQ(getKeptModuleFilePath("/p/.cache/clangd/modules", "/p/src/a.cppm",
                                  "CMD", "", "a"),
            "/p/.cache/clangd/modules/a.cppm-" + SourceHash + "/CMD/a.pcm");
  // With prerequisites, one more folder named by the hash of their chain goes below the command's
  // folder. This is the layout that missingModuleFileReason and the copy scan rely on.
  EXPECT_EQ(getKeptModuleFilePath("/p/.cache/clangd/modules", "/p/src/a.cppm",
                                  "CMD", "std:1:x;", "a:impl"),
            "/p/.cache/clangd/modules/a.cppm-" + SourceHash +
                "/CMD/producer-chain-v2-" +
                printHash16(llvm::xxh3_64bits(llvm::StringRef("std:1:x;"))) +
                "/a-impl.pcm");
}

TEST(ModulesBuilderRecipes, CacheRootIsTheProjectsElseTheUsersOwn) {
  EXPECT_EQ(getModuleCacheRoot("/p/a.cppm", FakeCDB("/p")),
            "/p/.cache/clangd/modules");
  llvm::SmallString<128> UserCache;
  std::string Root = getModuleCacheRoot("/p/a.cppm", FakeCDB(""));
  // The system may have no cache directory for the user, so the expected value is picked by the
  // same question the code has to ask.
  if (llvm::sys::path::cache_directory(UserCache))
    EXPECT_EQ(Root, (UserCache + "/clangd/modules").str());
  else
    EXPECT_EQ(Root, privateFallbackModuleCacheRoot());
  // The user id in the name keeps the fallback folders of different users apart under the shared
  // /tmp.
  EXPECT_EQ(privateFallbackModuleCacheRoot(),
            "/tmp/clangd-" + std::to_string(::geteuid()) + "/modules");
}

TEST(ToolchainModuleRoot, OnlyUnitsWithinAToolchainSourceTakeIt) {
  // One source is written with a trailing slash and one without, and both must match by whole
  // folders. The relative entry must match nothing, not even a file spelled the same way.
  std::vector<std::string> Sources = {"/usr/lib/llvm-22/share/libc++/v1/",
                                      "/home/u/.zuvo/registry", "relative"};
  // Shared expects the cache root back unchanged; otherwise there is none, as when the root is not
  // an absolute path.
  struct Case {
    const char *File;
    const char *Root;
    bool Shared;
  } Cases[] = {
      {"/usr/lib/llvm-22/share/libc++/v1/std.cppm", "/c/tm", true},
      {"/home/u/.zuvo/registry/fmt/fmt.cppm", "/c/tm", true},
      {"/usr/lib/llvm-22/share/libc++/v1/./x/../std.cppm", "/c/tm", true},
      // A name that only begins like a source is another folder.
      {"/home/u/.zuvo/registry2/a.cppm", "/c/tm", false},
      // Dots that lead out of the source leave it.
      {"/usr/lib/llvm-22/share/libc++/v1/../../../../../p/a.cppm", "/c/tm",
       false},
      {"/usr/lib/llvm-22/share/libc++/v1", "/c/tm", false},
      {"/p/a.cppm", "/c/tm", false},
      {"relative/a.cppm", "/c/tm", false},
      {"/usr/lib/llvm-22/share/libc++/v1/std.cppm", "", false},
      {"/usr/lib/llvm-22/share/libc++/v1/std.cppm", "tm", false},
  };
  // Paths are compared after their dots are resolved: five steps up from
  // /usr/lib/llvm-22/share/libc++/v1 lead to /usr, so that case names /usr/p/a.cppm, outside the
  // source. The source folder itself is not a unit within it either.
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string(C.File) + " under " + C.Root);
    auto Root = toolchainModuleCacheRoot(C.File, C.Root, Sources);
    EXPECT_EQ(Root.has_value(), C.Shared);
    if (Root)
      EXPECT_EQ(*Root, C.Root);
  }
}

// Two projects that build one toolchain unit with one command name the same
// module file, and a command that differs in one flag names another; the
// root is taken only while it is a private folder of this user's own, and
// its owned cache admits its own budget.
TEST(ToolchainModuleRoot, ProjectsMeetOnOneKeyUnderAPrivateRoot) {
  std::string Dir = tempDir();
  std::string Store = Dir + "/store", Tree = Dir + "/toolchain";
  // The store has to be private to be accepted; the source tree carries no such condition and is
  // made readable by others.
  ASSERT_EQ(::mkdir(Store.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Tree.c_str(), 0755), 0);
  std::string Unit = Tree + "/std.cppm";
  auto &Options = llvm::cl::getRegisteredOptions();
  llvm::cl::Option *Root = Options.lookup("modules-builder-toolchain-root");
  llvm::cl::Option *Source = Options.lookup("modules-builder-toolchain-source");
  llvm::cl::Option *Budget =
      Options.lookup("modules-builder-toolchain-cache-payload-mib");
  ASSERT_TRUE(Root && Source && Budget);
  // With the options still unset, the unit is cached under the project like any other.
  EXPECT_EQ(getModuleCacheRoot(Unit, FakeCDB("/p")),
            "/p/.cache/clangd/modules");
  ASSERT_FALSE(Root->addOccurrence(0, "modules-builder-toolchain-root", Store));
  ASSERT_FALSE(
      Source->addOccurrence(0, "modules-builder-toolchain-source", Tree));
  // The second argument is the budget that applies when no separate one is set, so the store gets
  // 1024 until the option below says 64.
  EXPECT_EQ(ownedPayloadMiBOf(Store, 1024), 1024u);
  ASSERT_FALSE(Budget->addOccurrence(
      0, "modules-builder-toolchain-cache-payload-mib", "64"));

  FakeCDB First("/p"), Second("/q");
  EXPECT_EQ(getModuleCacheRoot(Unit, First), Store);
  EXPECT_EQ(getModuleCacheRoot(Unit, Second), Store);
  // This file lies outside the toolchain tree, so it stays in the project's own cache while the
  // options are set.
  EXPECT_EQ(getModuleCacheRoot("/p/a.cppm", First), "/p/.cache/clangd/modules");
  // Equal lock paths make builds of the unit from both projects take turns, which they must, as
  // they write to one store.
  EXPECT_EQ(getModuleSourceHashLockPath(Unit, First),
            getModuleSourceHashLockPath(Unit, Second));
  tooling::CompileCommand Plain(Tree, Unit,
                                {"clang++-22", "-std=c++23", "-x",
                                 "c++-module", Unit},
                                "");
  tooling::CompileCommand NoExceptions = Plain;
  // Inserted after the compiler's name, so the first argument still names the compiler.
  NoExceptions.CommandLine.insert(NoExceptions.CommandLine.begin() + 1,
                                  "-fno-exceptions");
  // Puts the path together from the same parts for both projects, so a difference can come only
  // from the cache root or the command's hash.
  auto Kept = [&](const tooling::CompileCommand &Cmd,
                  const GlobalCompilationDatabase &CDB) {
    return getKeptModuleFilePath(getModuleCacheRoot(Unit, CDB), Unit,
                                 getCompileCommandStringHash(Cmd), "", "std");
  };
  EXPECT_EQ(Kept(Plain, First), Kept(Plain, Second));
  EXPECT_TRUE(llvm::StringRef(Kept(Plain, First)).starts_with(Store + "/"));
  EXPECT_NE(Kept(Plain, First), Kept(NoExceptions, Second));
  // The separate budget applies to the store alone; a project's cache keeps the general value.
  EXPECT_EQ(ownedPayloadMiBOf(Store, 1024), 64u);
  EXPECT_EQ(ownedPayloadMiBOf("/p/.cache/clangd/modules", 1024), 1024u);

  // A root others may write, or a link in its place, is not taken.
  ASSERT_EQ(::chmod(Store.c_str(), 0777), 0);
  // The root was accepted a moment ago, so its permissions are looked at again at each call and
  // not remembered.
  EXPECT_EQ(getModuleCacheRoot(Unit, First), "/p/.cache/clangd/modules");
  ASSERT_EQ(::chmod(Store.c_str(), 0700), 0);
  ASSERT_EQ(::rename(Store.c_str(), (Store + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((Store + ".real").c_str(), Store.c_str()), 0);
  // The private folder still exists under its new name and the link leads to it, so the link
  // itself is the ground for refusal.
  EXPECT_EQ(getModuleCacheRoot(Unit, First), "/p/.cache/clangd/modules");
  // The options belong to the whole process; left set, they would redirect the cache paths of
  // later tests.
  Root->reset();
  Source->reset();
  Budget->reset();
  llvm::sys::fs::remove_directories(Dir);
}

TEST(ModulesBuilderRecipes, PrivateRootRefusesLinksAndFoldersOthersMayEnter) {
  std::string Dir = tempDir();
  // A fresh root is made private.
  std::string Fresh = Dir + "/fresh/modules";
  ::mkdir((Dir + "/fresh").c_str(), 0700);
  // errorToBool consumes the error, as LLVM requires, and gives true for a failure.
  EXPECT_FALSE(llvm::errorToBool(ensurePrivateModuleCacheRoot(Fresh)));
  struct stat S;
  ASSERT_EQ(::stat(Fresh.c_str(), &S), 0);
  // Compares all nine permission bits, so access left to group or others fails as well as access
  // missing for the owner.
  EXPECT_EQ(S.st_mode & 0777, 0700u);
  // A folder others may enter, and a link put in its place, are refused.
  std::string Open = Dir + "/open";
  ::mkdir(Open.c_str(), 0777);
  ::chmod(Open.c_str(), 0777);
  // The mode given to mkdir is reduced by the umask, so the chmod after it is what really opens
  // the folder. The refusal is about this parent, since modules below it does not exist yet.
  EXPECT_TRUE(llvm::errorToBool(ensurePrivateModuleCacheRoot(Open + "/modules")));
  std::string Link = Dir + "/link";
  ASSERT_EQ(::symlink((Dir + "/fresh").c_str(), Link.c_str()), 0);
  // The link leads to the folder accepted above, so it is refused for being a link and not for its
  // permissions.
  EXPECT_TRUE(llvm::errorToBool(ensurePrivateModuleCacheRoot(Link + "/modules")));
  llvm::sys::fs::remove_directories(Dir);
}

TEST(ModulesBuilderRecipes, MissingFileReasonCountsOtherCommands) {
  std::string Root = tempDir();
  std::string Unit = Root + "/a.cppm-0000000000000000";
  std::string Mine = Unit + "/1111111111111111/a.pcm";
  EXPECT_EQ(missingModuleFileReason(Mine), "no BMI was built for it before");
  llvm::sys::fs::create_directories(Unit + "/1111111111111111");
  // A folder for the asked command exists now but holds no module file, and it does not count as
  // another command's.
  EXPECT_EQ(missingModuleFileReason(Mine), "no BMI was built for it before");
  llvm::sys::fs::create_directories(Unit + "/2222222222222222");
  llvm::sys::fs::create_directories(Unit + "/3333333333333333");
  // Three command folders exist and the asked one is left out, so the reason counts two.
  EXPECT_EQ(missingModuleFileReason(Mine),
            "no BMI for this command and these prerequisites (2 built with "
            "other commands or prerequisites)");
  // Under a chain folder the sibling command folders count, not other chains.
  llvm::sys::fs::create_directories(
      Unit + "/1111111111111111/producer-chain-v2-4444444444444444");
  // The asked path is one level deeper, yet the count is still taken among the command folders
  // 2222 and 3333. The chain folder 4444 beside the asked one adds nothing.
  EXPECT_EQ(missingModuleFileReason(
                Unit + "/1111111111111111/producer-chain-v2-5555555555555555/a.pcm"),
            "no BMI for this command and these prerequisites (2 built with "
            "other commands or prerequisites)");
  llvm::sys::fs::remove_directories(Root);
}

using ModuleList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The plan main.cpp gets for the required names, over these modules.
llvm::Expected<std::vector<ModuleBuildNode>>
planOf(const ModuleList &Modules, const std::vector<std::string> &Required,
       const std::vector<std::string> &HeldNames) {
  // Required plays the imports of main.cpp, which is not declared here itself; a name in Held
  // counts as already available.
  FakeProjectModules MDB;
  for (const auto &[Name, Deps] : Modules)
    MDB.module(Name, Deps);
  llvm::StringSet<> Held;
  for (const auto &H : HeldNames)
    Held.insert(H);
  return getModuleBuildPlan("/p/main.cpp", MDB, Required, Held);
}

// Each node as module:level, in plan order.
std::vector<std::string> levelsOf(const std::vector<ModuleBuildNode> &Plan) {
  std::vector<std::string> Levels;
  for (const auto &Node : Plan)
    Levels.push_back(Node.ModuleName + ":" + std::to_string(Node.Level));
  return Levels;
}

TEST(ModulesBuilderPlan, OrdersByImportsAndReportsCycles) {
  struct Case {
    const char *Name;
    ModuleList Modules;
    std::vector<std::string> Required;
    std::vector<std::string> Held;
    std::string Error;                     // empty: the plan succeeds
    std::vector<std::string> Order;        // module:level, in plan order
  } Cases[] = {
      {"cycle names the module met twice",
       {{"A", {"B"}}, {"B", {"A"}}}, {"A"}, {}, "Cyclic module dependency involving A", {}},
      {"a unit importing itself",
       {{"A", {"A"}}}, {"A"}, {}, "Cyclic module dependency involving A", {}},
      {"chain std <- a <- b",
       {{"std", {}}, {"a", {"std"}}, {"b", {"a"}}}, {"b", "std"}, {}, "",
       {"std:0", "a:1", "b:2"}},
      {"shared import planned once at its longest level",
       {{"c", {}}, {"x", {"c"}}, {"y", {"x", "c"}}}, {"y", "x"}, {}, "",
       {"c:0", "x:1", "y:2"}},
      {"a held import counts as level 0 and gets no node",
       {{"std", {}}, {"a", {"std"}}}, {"a"}, {"std"}, "", {"a:1"}},
      {"a missing import keeps its chain textual",
       {{"A", {"B"}}, {"B", {"D"}}, {"E", {}}}, {"A", "E"}, {}, "", {"E:0"}},
  };
  // A module's level is one more than the highest level among its imports: y imports c at 0 and x
  // at 1, so it gets 2. Where B imports D and no unit provides D, B and its importer A get no node
  // and no error is raised, while the unrelated E is still planned.
  for (const auto &C : Cases) {
    auto Plan = planOf(C.Modules, C.Required, C.Held);
    // The error is taken out and the case ends here, because a failed Expected has no plan to look
    // at.
    if (!C.Error.empty()) {
      ASSERT_FALSE(bool(Plan)) << C.Name;
      EXPECT_EQ(llvm::toString(Plan.takeError()), C.Error) << C.Name;
      continue;
    }
    ASSERT_TRUE(bool(Plan)) << C.Name << ": " << llvm::toString(Plan.takeError());
    EXPECT_EQ(levelsOf(*Plan), C.Order) << C.Name;
  }
}

TEST(ModulesBuilderPlan, DependenciesIncludeIndirectImportsSorted) {
  FakeProjectModules MDB;
  MDB.module("std", {});
  MDB.module("a", {"std"});
  MDB.module("b", {"a"});
  auto Plan = getModuleBuildPlan("/p/main.cpp", MDB, {"b"}, {});
  ASSERT_TRUE(bool(Plan));
  ASSERT_EQ(Plan->size(), 3u);
  // b imports a alone; std comes in through a. The list is sorted by name, not by build order, so
  // a stands before std although std is built first.
  EXPECT_EQ(Plan->back().Dependencies, (std::vector<std::string>{"a", "std"}));
  EXPECT_EQ(Plan->back().ModuleUnitFileName, "/p/b.cppm");
}

TEST(ModulesBuilderPlan, ModulesWaitForTheLatestLevelTheirDependentsAllow) {
  struct Case {
    const char *Name;
    ModuleList Modules;
    std::vector<std::string> Required, Held, Levels;
  } Cases[] = {
      // Each partition joins the wave of the interface before its own, so
      // no wave holds more than two.
      {"a chain's partitions move beside the chain",
       {{"std", {}},
        {"m0:p", {"std"}},
        {"m0", {"m0:p", "std"}},
        {"m1:p", {"std"}},
        {"m1", {"m0", "m1:p", "std"}},
        {"m2:p", {"std"}},
        {"m2", {"m1", "m2:p"}}},
       {"m2"},
       {},
       {"std:0", "m0:p:1", "m0:2", "m1:p:2", "m1:3", "m2:p:3", "m2:4"}},
      {"a module imported from two levels waits for the nearer",
       {{"a", {}}, {"b", {"a"}}, {"c", {"b", "a"}}},
       {"c", "a"},
       {},
       {"a:0", "b:1", "c:2"}},
      {"a required module no one imports joins the last wave",
       {{"a", {}}, {"b", {"a"}}, {"x", {}}},
       {"b", "x"},
       {},
       {"a:0", "b:1", "x:1"}},
      {"held imports keep their dependents above the first wave",
       {{"std", {}}, {"a", {"std"}}, {"b", {"std"}}, {"c", {"a"}}},
       {"c", "b"},
       {"std"},
       {"a:1", "c:2", "b:2"}},
  };
  // For the chain, m2:p needs only std and could run at level 1. Its one importer m2 is at 4, so
  // it moves to 3, beside m1. A module imported from levels 1 and 2 has to stay at 0, since the
  // nearer importer sets the limit.
  for (const auto &C : Cases) {
    auto Plan = planOf(C.Modules, C.Required, C.Held);
    ASSERT_TRUE(bool(Plan)) << C.Name << ": " << llvm::toString(Plan.takeError());
    // Changes the levels inside the plan, which must already hold valid ones.
    deferToLatestLevels(*Plan);
    EXPECT_EQ(levelsOf(*Plan), C.Levels) << C.Name;
    // No module is ever in or before the wave of something it imports.
    llvm::StringMap<unsigned> At;
    for (const auto &Node : *Plan)
      At[Node.ModuleName] = Node.Level;
    // Dependencies without a node, such as held modules, are skipped. The count check comes first
    // because operator[] would add them at level 0.
    for (const auto &Node : *Plan)
      for (const auto &D : Node.Dependencies)
        if (At.count(D))
          EXPECT_LT(At[D], Node.Level) << C.Name << ": " << Node.ModuleName;
  }
}

TEST(ModuleValidationCacheTest, TheVerdictPastTheBoundClearsTheCache) {
  ModuleValidationCache Cache;
  auto E = std::make_shared<ModuleValidationCache::Entry>();
  const size_t Bound = ModuleValidationCache::MaxEntries;
  // A project of 128 modules with their partitions and std has 258 module
  // files: their verdicts stay together.
  EXPECT_GE(Bound, 1024u);
  // Fills the cache to exactly its bound with distinct keys, which must not clear anything yet.
  for (size_t I = 0; I < Bound; ++I)
    Cache.store("verdict-" + std::to_string(I), E);
  EXPECT_EQ(Cache.size(), Bound);
  EXPECT_TRUE(Cache.lookup("verdict-0"));
  const std::string Past = "verdict-" + std::to_string(Bound);
  Cache.store(Past, E);
  // The entry past the bound empties the whole cache and is then stored alone; no single oldest
  // entry is picked for removal.
  EXPECT_EQ(Cache.size(), 1u);
  EXPECT_FALSE(Cache.lookup("verdict-0"));
  EXPECT_TRUE(Cache.lookup(Past));
  // Replacing a verdict under a known key does not clear.
  Cache.store(Past, E);
  EXPECT_EQ(Cache.size(), 1u);
  // Counts the stores: Bound to fill the cache, one past the bound and one replacement. The
  // clearing itself adds nothing.
  EXPECT_EQ(Cache.changes(), Bound + 2);
}

TEST(ModuleValidationCacheTest, OnlyTheStaleEntryItselfIsErased) {
  ModuleValidationCache Cache;
  auto Old = std::make_shared<ModuleValidationCache::Entry>();
  auto New = std::make_shared<ModuleValidationCache::Entry>();
  Cache.store("k", Old);
  Cache.store("k", New);
  // A check may finish with the old verdict after a newer one took its place. Erasing compares the
  // pointer, so the late check cannot drop the newer verdict.
  Cache.eraseIfSame("k", Old.get());
  EXPECT_EQ(Cache.lookup("k"), New);
  Cache.eraseIfSame("k", New.get());
  EXPECT_FALSE(Cache.lookup("k"));
}

// A verdict found fresh answers again from that check, without its inputs,
// while the recheck window lasts and no file change is reported; the module
// file itself is looked at every time.
TEST(ModuleValidationCacheTest, AFreshVerdictHoldsUntilAChangeIsReported) {
  std::string Dir = tempDir();
  std::string PCM = Dir + "/m.pcm", Input = Dir + "/m.cppm";
  auto Write = [](llvm::StringRef Path, llvm::StringRef Text) {
    std::error_code EC;
    llvm::raw_fd_ostream OS(Path, EC);
    OS << Text;
  };
  Write(PCM, "module bytes");
  Write(Input, "export module m;");
  ReusablePrerequisiteModules None;
  // Spells the key the way the validity check looks it up: module file path, a zero byte, then the
  // chain text that getValidationChainKey appends. With a different spelling the stored verdict
  // would not be found.
  std::string Key = PCM + std::string(1, '\0');
  None.getValidationChainKey(Key);
  // Stores a verdict with the files' identities as they are now. The module file holds plain text
  // that no reader would accept, so a positive answer can come only from this verdict.
  auto Verdict = [&] {
    auto E = std::make_shared<ModuleValidationCache::Entry>();
    E->Module = *fileIdentityOf(PCM);
    E->Inputs.push_back({Input, *fileIdentityOf(Input), ""});
    getModuleValidationCache().store(Key, E);
  };
  auto Valid = [&] {
    return IsModuleFileUpToDate(PCM, None, llvm::vfs::getRealFileSystem());
  };
  // Both are references to values shared by the whole process, so assigning to them changes every
  // check that follows.
  auto &Window = ModuleInputSources::recheckMillis();
  auto &Epoch = ModuleInputSources::inputEpoch();
  // Ten minutes in milliseconds, far longer than the test runs, so the window cannot end by itself
  // between two checks.
  Window = 600000;

  Verdict();
  EXPECT_TRUE(Valid());
  // Taken after the first check, which looked at the inputs and opened the window; the next one
  // should raise the counter by one.
  uint64_t Holding = moduleInputCounters().StillHolding;
  EXPECT_TRUE(Valid());
  EXPECT_EQ(moduleInputCounters().StillHolding, Holding + 1)
      << "answered from the last check";
  // The new text is longer, so the file's identity changes in size even if its time did not
  // advance.
  Write(Input, "export module m; // edited");
  EXPECT_TRUE(Valid()) << "no change was reported";
  // Once the epoch has moved, the last check no longer vouches for the inputs. They are compared
  // again, the edit is found, and the verdict is dropped from the cache.
  Epoch.fetch_add(1);
  EXPECT_FALSE(Valid()) << "a file change was reported";
  EXPECT_FALSE(getModuleValidationCache().lookup(Key));

  // Stores a new verdict that takes in the edited input, so the next failure can only be the
  // module file's.
  Verdict();
  EXPECT_TRUE(Valid());
  // The epoch is left alone here, so the answer has to change through the module file's own
  // identity, inside the window.
  Write(PCM, "other module bytes");
  EXPECT_FALSE(Valid()) << "the module file was rewritten";

  // Sets the shared window to zero so that later checks in this process do not answer from an
  // earlier one.
  Window = 0;
  llvm::sys::fs::remove_directories(Dir);
}

// One full read per verdict key: a second reader waits for the first one's
// end, and the key is free again once it has ended.
TEST(ModuleFileReadsTest, ASecondReaderOfAKeyWaitsForTheFirst) {
  ModuleFileReads Reads;
  // A refused claim puts the running read's end into the future it is given; Unused goes to the
  // claims that succeed and have nothing to wait for.
  std::shared_future<void> Other, Unused;
  // A wait of zero seconds only polls, so a future that never becomes ready fails the check
  // instead of hanging the test.
  auto Ended = [](const std::shared_future<void> &F) {
    return F.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  ASSERT_TRUE(Reads.claim("a", Unused));
  EXPECT_TRUE(Reads.claim("b", Unused)) << "another key is read beside it";
  ASSERT_FALSE(Reads.claim("a", Other));
  EXPECT_FALSE(Ended(Other));
  Reads.end("b");
  EXPECT_FALSE(Ended(Other)) << "the end of another key's read";
  Reads.end("a");
  EXPECT_TRUE(Ended(Other));
  EXPECT_TRUE(Reads.claim("a", Unused)) << "free again once ended";
  Reads.end("a");
  // Ending a key that nobody claimed must do nothing.
  Reads.end("never claimed");
}

TEST(ModulesBuilderRecipes, ProducerDigestFollowsTheFileAndIsBounded) {
  std::string Dir = tempDir();
  std::string Path = Dir + "/m.pcm";
  {
    std::error_code EC;
    llvm::raw_fd_ostream OS(Path, EC);
    OS << "module bytes";
  }
  // The stream above has been closed by now, so its bytes are on disk before the identity is
  // taken.
  auto Id = fileIdentityOf(Path);
  ASSERT_TRUE(Id);
  auto D = producerDigest(*Id, Path, /*Published=*/false);
  ASSERT_TRUE(D);
  EXPECT_EQ(D->size(), 32u);
  // A file whose length no longer matches its identity gets no digest.
  FileIdentity Other = *Id;
  // One byte more than the file really has, as if the file had been replaced after its identity
  // was read.
  Other.Size += 1;
  EXPECT_FALSE(producerDigest(Other, Path, /*Published=*/true));
  llvm::sys::fs::remove_directories(Dir);
}

TEST(CopyOnReadNames, LeaseSitsBesideTheCopy) {
  // LLVM replaces the percent signs with random characters when it creates a unique file, so
  // copies made under the same time stamp still get different names.
  EXPECT_EQ(copyOnReadLeaseModel("/r/u/c/Foo.pcm", "20260101-101010-000001"),
            "/r/u/c/Foo-20260101-101010-000001.-%%%%%%.pcm.lease");
}

TEST(CopyOnReadNames, CopiesCarryEveryByteAndReplaceOlderFiles) {
  llvm::SmallString<128> Dir;
  ASSERT_FALSE(llvm::sys::fs::createUniqueDirectory("copy-contents", Dir));
  std::string From = (Dir + "/kept.pcm").str(), To = (Dir + "/copy.pcm").str();
  std::string Bytes;
  // Builds a little over 3 MiB, so the copy does not end on a round block size. The numbers keep
  // changing, so a piece that is repeated, lost or misplaced shows up.
  for (uint64_t I = 0; Bytes.size() < (3u << 20) + 17; ++I)
    Bytes += std::to_string(I * 7919) + ",";
  // The order matters because all three go to the same target: the empty and the short text must
  // not leave any bytes of the long one behind.
  for (const std::string &Text : {Bytes, std::string(), std::string("short")}) {
    {
      std::error_code EC;
      llvm::raw_fd_ostream OS(From, EC);
      ASSERT_FALSE(EC);
      OS << Text;
    }
    ASSERT_FALSE(copyFileContents(From, To));
    auto Copy = llvm::MemoryBuffer::getFile(To);
    ASSERT_TRUE(bool(Copy));
    EXPECT_EQ((*Copy)->getBuffer().size(), Text.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE((*Copy)->getBuffer() == Text);
  }
  EXPECT_TRUE(bool(copyFileContents((Dir + "/missing.pcm").str(), To)));
  llvm::sys::fs::remove_directories(Dir);
}

TEST(CopyScan, EntersOnlyCacheShapedFolders) {
  std::string H(16, 'a');
  struct Case {
    // Counted from the cache root: 0 for unit folders, 1 for command folders, 2 for the chain
    // folders inside them.
    unsigned Depth;
    std::string Name;
    bool Enters;
  } Cases[] = {
      {0, "a.cppm-" + H, true},      {0, "a.cppm-" + std::string(15, 'a'), false},
      {0, ".locks", false},          {0, ".owned-payload-v1", false},
      {1, H, true},                  {1, "a" + H, false},
      {2, "producer-chain-v2-" + H, true},
      {2, "producer-chain-v2-" + std::string(15, 'a'), false},
      {2, "other", false},           {3, H, false},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(copyScanEnters(C.Depth, C.Name), C.Enters) << C.Depth << " " << C.Name;
  // Copies lie in a command folder or in a chain folder below it, so files count at depths 2 and 3
  // and at no other. A lease is no candidate by its own name; it goes with its copy.
  EXPECT_TRUE(copyScanCandidate(2, "a-x.-abcdef.pcm"));
  EXPECT_TRUE(copyScanCandidate(3, "a-x.-abcdef.pcm"));
  EXPECT_FALSE(copyScanCandidate(1, "a.pcm"));
  EXPECT_FALSE(copyScanCandidate(4, "a.pcm"));
  EXPECT_FALSE(copyScanCandidate(2, "a.pcm.lease"));
}

TEST(CopyScan, RemovesAbandonedCopiesAlsoUnderProducerChains) {
  std::string Root = tempDir();
  std::string H(16, 'B');
  // The two layouts of the cache: module files directly in a command folder, and one level deeper
  // in a chain folder.
  std::string Plain = Root + "/std.cppm-" + H + "/" + H;
  std::string Chain = Root + "/a.cppm-" + H + "/" + H + "/producer-chain-v2-" + H;
  for (const std::string &Dir : {Plain, Chain}) {
    touch(Dir + "/m.pcm");                       // a kept module file
    touch(Dir + "/m-20260101-000000-000000.-abcdef.pcm");
    touch(Dir + "/m-20260101-000000-000000.-abcdef.pcm.lease");
  }
  // A copy whose lease another process holds survives.
  std::string Held = Chain + "/m-20260101-000000-000000.-123456.pcm";
  touch(Held);
  touch(Held + ".lease");
  // The pipe carries one byte once the child has taken its lock. Without it the scan could run
  // first and remove the copy that should survive.
  int Ready[2];
  ASSERT_EQ(::pipe(Ready), 0);
  // Locks taken with F_SETLK belong to the process, so a real second process is needed to play
  // another user of the cache.
  pid_t Child = ::fork();
  if (Child == 0) {
    int FD = ::open((Held + ".lease").c_str(), O_RDWR);
    // The zeroed start and length, together with SEEK_SET, make the lock cover the whole file.
    struct flock L = {};
    L.l_type = F_WRLCK;
    L.l_whence = SEEK_SET;
    ::fcntl(FD, F_SETLK, &L);
    char C = 1;
    (void)!::write(Ready[1], &C, 1);
    ::pause();
    // Ends the child here if pause ever returns, so it cannot run on into the rest of the tests.
    _exit(0);
  }
  char C;
  ASSERT_EQ(::read(Ready[0], &C, 1), 1);

  CopyScanStep Step = collectAbandonedCopies(Root);
  // One copy from each folder; the leases removed with them are not counted.
  EXPECT_EQ(Step.Removed, 2u);
  EXPECT_FALSE(Step.More);
  for (const std::string &Dir : {Plain, Chain}) {
    EXPECT_TRUE(llvm::sys::fs::exists(Dir + "/m.pcm")) << Dir;
    EXPECT_FALSE(llvm::sys::fs::exists(Dir + "/m-20260101-000000-000000.-abcdef.pcm")) << Dir;
    EXPECT_FALSE(llvm::sys::fs::exists(Dir + "/m-20260101-000000-000000.-abcdef.pcm.lease")) << Dir;
  }
  EXPECT_TRUE(llvm::sys::fs::exists(Held));
  EXPECT_TRUE(llvm::sys::fs::exists(Held + ".lease"));

  ::kill(Child, SIGKILL);
  ::waitpid(Child, nullptr, 0);
  // The kill ends the child's lock, and waitpid makes sure the child is gone before this scan, so
  // the one copy left is now abandoned.
  EXPECT_EQ(collectAbandonedCopies(Root).Removed, 1u);
  EXPECT_FALSE(llvm::sys::fs::exists(Held));
  llvm::sys::fs::remove_directories(Root);
}

TEST(ModuleCachePlatformTest, CapabilitiesFollowThePropertyBits) {
  struct Case {
    uint64_t Props;
    int Budget;
  } Cases[] = {{0, 0}, {0x800, 0}, {0x40, 0}, {0x40 | 0x800, 2},
               {0x40 | 0x1000, 1}, {0x40 | 0x800 | 0x1000, 2}};
  // The rows show how the bits combine: 0x800 gives nothing without 0x40, 0x40 with 0x1000 gives
  // 1, and with all three set the result is 2, so 0x800 outranks 0x1000. The owned cache is
  // provided in every row, whatever the bits.
  for (const auto &C : Cases) {
    auto Caps = ModuleCachePlatform::fromProcessProps(C.Props);
    EXPECT_EQ(Caps.workerBudget, C.Budget) << C.Props;
    EXPECT_TRUE(ModuleCachePlatform::providesOwnedCache(Caps));
  }
  EXPECT_EQ(ModuleCachePlatform::describe(ModuleCachePlatform::fromProcessProps(0x840)),
            "open-file locks, relative directories, removal while open; worker "
            "budget: hard; worker ceiling: own");
  ModuleCachePlatform::Capabilities None;
  // A value outside 0 to 2 is described as no budget, so an unexpected number never reads as a
  // promise.
  None.workerBudget = 7;
  None.workerCeiling = 1;
  EXPECT_EQ(ModuleCachePlatform::describe(None),
            "no open-file locks, no relative directories, no removal while "
            "open; worker budget: none; worker ceiling: watched");
}

TEST(ModuleCachePlatformTest, OpenFilesRaisesTheSoftLimit) {
  int Calls = 0;
  // Makes a setter that counts its calls and succeeds or fails as told, so the real limits of the
  // process are not touched.
  auto Set = [&](bool Works) {
    return [&Calls, Works](uint64_t) {
      ++Calls;
      return Works;
    };
  };
  // The soft limit already equals the hard one, so the setter must not be called at all.
  EXPECT_EQ(ModuleCachePlatform::raiseOpenFiles(1024, 1024, Set(true)), 1024u);
  EXPECT_EQ(Calls, 0);
  EXPECT_EQ(ModuleCachePlatform::raiseOpenFiles(256, 4096, Set(true)), 4096u);
  // A refused raise reports the limit still in force, 256, and not the one that was asked for.
  EXPECT_EQ(ModuleCachePlatform::raiseOpenFiles(256, 4096, Set(false)), 256u);
  EXPECT_EQ(Calls, 2);
}

// A builder made with no options says how it builds modules in its start-up
// line: in workers with a 1024 MiB owned cache where the system provides the
// owned cache, which is what the options' help promises.
TEST(ModulesBuilderOptions, DefaultsUseWorkersAndTheOwnedCacheWhereProvided) {
  CapturedLog Log;
  FakeCDB CDB("");
  { ModulesBuilder Builder(CDB); }
  // The expected text is built from what this system states about itself, so the test holds both
  // where the owned cache is provided and where it is not.
  const auto &Stated = ModuleCachePlatform::stated();
  std::string Builds = ModuleCachePlatform::providesOwnedCache(Stated)
                           ? "in supervised workers; owned module cache 1024 MiB"
                           : "in clangd; owned module cache not used";
  auto Started = Log.startingWith("Module builds: ");
  // An ASSERT, because the next check reads the first element.
  ASSERT_EQ(Started.size(), 1u);
  EXPECT_EQ(Started[0], "Module builds: " + Builds + "; the system provides " +
                            ModuleCachePlatform::describe(Stated) + "; " +
                            std::to_string(ModuleCachePlatform::openFiles()) +
                            " open files");
  EXPECT_TRUE(Log.startingWith("Module worker configuration failed").empty());
}

// A mix of options that cannot work does not move module builds into
// clangd: they stay with the workers the policy asks for, which refuse
// them, and the start-up line says so.
TEST(ModulesBuilderOptions, ARefusedMixStillNamesTheWorkers) {
  constexpr llvm::StringLiteral PolicyName = "modules-builder-worker-policy";
  constexpr llvm::StringLiteral TimeoutName =
      "modules-builder-worker-timeout-seconds";
  auto &Options = llvm::cl::getRegisteredOptions();
  llvm::cl::Option *Policy = Options.lookup(PolicyName);
  llvm::cl::Option *Timeout = Options.lookup(TimeoutName);
  ASSERT_TRUE(Policy && Timeout);
  // Workers are required but given zero seconds to finish, which is the mix that cannot work.
  ASSERT_FALSE(Policy->addOccurrence(0, PolicyName, "required"));
  ASSERT_FALSE(Timeout->addOccurrence(0, TimeoutName, "0"));
  CapturedLog Log;
  FakeCDB CDB("");
  { ModulesBuilder Builder(CDB); }
  // Cleared before the checks, so an ASSERT that fails cannot leave the options set for later
  // tests.
  Policy->reset();
  Timeout->reset();
  auto Started = Log.startingWith("Module builds: ");
  ASSERT_EQ(Started.size(), 1u);
  EXPECT_TRUE(llvm::StringRef(Started[0]).starts_with(
      "Module builds: in supervised workers; "))
      << Started[0];
  EXPECT_EQ(Log.startingWith("Module worker configuration failed").size(), 1u);
}

// The option of the access-time collection that owner leases replaced is
// still accepted, so that a client that passes it starts clangd, and it
// changes nothing of how modules are built.
TEST(ModulesBuilderOptions, TheVersionedCollectionThresholdIsAcceptedAndChangesNothing) {
  constexpr llvm::StringLiteral Name =
      "modules-builder-versioned-gc-threshold-seconds";
  // Collects the start-up line and the derived settings in one tuple, so a single comparison
  // covers them. ConfigurationError comes last, at index 8, and is checked by itself below.
  auto Settings = [] {
    CapturedLog Log;
    FakeCDB CDB("");
    { ModulesBuilder Builder(CDB); }
    ModuleBuildSettings S = moduleBuildSettings(2);
    return std::make_tuple(Log.startingWith("Module builds: "),
                           S.Worker.Policy, S.Worker.DeadlineMilliseconds,
                           S.Worker.AddressSpaceLimitBytes,
                           S.Worker.OutputLimitBytes, S.OwnedPayloadMiB,
                           S.OwnedGenerations, S.LockStaleBreakSeconds,
                           S.ConfigurationError);
  };
  const auto Before = Settings();
  llvm::cl::Option *Threshold = llvm::cl::getRegisteredOptions().lookup(Name);
  ASSERT_TRUE(Threshold);
  ASSERT_FALSE(Threshold->addOccurrence(0, Name, "5"));
  const auto After = Settings();
  Threshold->reset();
  // Checked apart from the comparison, which two runs that both logged nothing would also pass.
  EXPECT_EQ(std::get<0>(After).size(), 1u);
  EXPECT_TRUE(std::get<8>(After).empty()) << std::get<8>(After);
  EXPECT_TRUE(Before == After);
}

// ---- The build pool ----

llvm::ThreadPoolStrategy poolOf(unsigned Threads) {
  // Limit caps the request at the machine's own threads, so asking for 2 can give 1. The tests
  // therefore go by Pool.limit() and not by the number they asked for.
  llvm::ThreadPoolStrategy S;
  S.ThreadsRequested = Threads;
  S.Limit = true;
  S.UseJobserver = false;
  return S;
}

/// Builds that stay running until let go, one at a time or all at once.
struct HeldBuilds {
  std::mutex Mutex;
  std::condition_variable Changed;
  // Mutex guards these counters and the lists below, and a change that a waiter may depend on is
  // followed by a notify on Changed.
  unsigned Running = 0, MostRunning = 0, Finished = 0, Permits = 0;
  bool All = false;
  std::vector<std::string> Started;
  std::vector<std::thread::id> Threads;

  // Returns a build that records its name and thread, then blocks until All is set or a permit is
  // there to take. The returned function points back to this object, which must outlive it.
  llvm::unique_function<void()> build(std::string Name) {
    return [this, Name] {
      std::unique_lock<std::mutex> Lock(Mutex);
      Started.push_back(Name);
      Threads.push_back(std::this_thread::get_id());
      MostRunning = std::max(MostRunning, ++Running);
      Changed.notify_all();
      // Waiting releases the mutex, so other builds can start and be counted as running meanwhile.
      Changed.wait(Lock, [&] { return All || Permits > 0; });
      // With All set there may be no permit left, and taking one from zero would wrap the unsigned
      // count round.
      if (!All)
        --Permits;
      --Running;
      ++Finished;
      Changed.notify_all();
    };
  }
  // The bound only ends a test that hangs.
  template <typename Pred> bool until(Pred P) {
    // The predicate runs with Mutex held, so it may read the fields directly but must not lock
    // again.
    std::unique_lock<std::mutex> Lock(Mutex);
    return Changed.wait_for(Lock, std::chrono::minutes(1), P);
  }
  void letOneGo() {
    std::lock_guard<std::mutex> Lock(Mutex);
    ++Permits;
    // Builds and the test itself wait on the same condition, so waking a single waiter could pick
    // one that cannot go on.
    Changed.notify_all();
  }
  void letAllGo() {
    std::lock_guard<std::mutex> Lock(Mutex);
    All = true;
    Changed.notify_all();
  }
};

// Requests of several threads share one pool: however many of them wait for
// their builds, no more builds run at once than the limit, and none runs on
// the thread that asked for it.
TEST(ModuleBuildPoolTest, RunsAtMostItsLimitAndOnlyOnItsThreads) {
  ModuleBuildPool Pool(poolOf(2));
  const unsigned Limit = Pool.limit(), Callers = 6, Each = 2;
  HeldBuilds Held;
  std::mutex CallersMutex;
  std::vector<std::thread::id> CallerIds;
  std::vector<std::thread> Requests;
  for (unsigned C = 0; C < Callers; ++C)
    Requests.emplace_back([&, C] {
      {
        // The ids are gathered by several request threads at once, hence a lock of their own.
        std::lock_guard<std::mutex> Lock(CallersMutex);
        CallerIds.push_back(std::this_thread::get_id());
      }
      std::vector<std::future<void>> Done;
      for (unsigned B = 0; B < Each; ++B)
        Done.push_back(Pool.submit(C % 2 ? ModuleBuildPool::Queue::Index
                                         : ModuleBuildPool::Queue::Editor,
                                   Held.build(std::to_string(C))));
      for (auto &D : Done)
        D.wait();
    });
  const unsigned Total = Callers * Each;
  for (unsigned Left = Total; Left > 0; --Left) {
    // Near the end fewer builds are left than the limit allows: with a limit of 2 and one left,
    // waiting for two would never succeed.
    ASSERT_TRUE(Held.until([&] { return Held.Running >= std::min(Limit, Left); }));
    Held.letOneGo();
    // With 12 builds, the first round waits for 12 - 12 + 1 = 1 finished and the last for 12 - 1 +
    // 1 = 12, so exactly one build ends per round.
    ASSERT_TRUE(Held.until([&] { return Held.Finished == Total - Left + 1; }));
  }
  for (std::thread &R : Requests)
    R.join();
  // Equality checks both sides: the pool never goes past its limit, and it does make full use of
  // it.
  EXPECT_EQ(Held.MostRunning, Limit);
  for (std::thread::id Id : Held.Threads)
    EXPECT_FALSE(llvm::is_contained(CallerIds, Id));
}

// Once a thread is free it takes the editor's builds before the background
// index's, each queue in its order; a build already running is not stopped.
TEST(ModuleBuildPoolTest, EditorBuildsGoBeforeWaitingIndexBuilds) {
  ModuleBuildPool Pool(poolOf(1));
  // With a single thread the order in which builds start is the order in which the pool chose
  // them.
  ASSERT_EQ(Pool.limit(), 1u);
  HeldBuilds Held;
  using Q = ModuleBuildPool::Queue;
  std::vector<std::future<void>> Done;
  Done.push_back(Pool.submit(Q::Index, Held.build("index 0")));
  // Waits until the first build holds the only thread, so the four submitted next are all queued
  // before the pool has to choose again.
  ASSERT_TRUE(Held.until([&] { return Held.Running == 1; }));
  for (auto [Queue, Name] :
       {std::pair{Q::Index, "index 1"}, {Q::Editor, "editor 1"},
        {Q::Index, "index 2"}, {Q::Editor, "editor 2"}})
    Done.push_back(Pool.submit(Queue, Held.build(Name)));
  Held.letAllGo();
  for (auto &D : Done)
    D.wait();
  EXPECT_EQ(Held.Started, (std::vector<std::string>{"index 0", "editor 1",
                                                    "editor 2", "index 1",
                                                    "index 2"}));
}

// A module file two requests need is made once: the second waits for the
// first's build instead of taking a pool thread. An editor's request does
// not wait for a background index build still queued behind the editor's;
// it takes the module over, and later requests wait for its build.
TEST(ModuleBuildsInFlightTest, TheFirstClaimBuildsAndLaterOnesWaitForIt) {
  using Q = ModuleBuildPool::Queue;
  struct Case {
    const char *Name;
    Q First;
    // Whether the first build has been marked as running before the second claim arrives, which
    // decides if an editor's request may take the module over.
    bool FirstBegun;
    Q Second;
    bool SecondWaits;
  } Cases[] = {
      {"editor, then editor", Q::Editor, false, Q::Editor, true},
      {"editor, then index", Q::Editor, false, Q::Index, true},
      {"index queued, then index", Q::Index, false, Q::Index, true},
      {"index queued, then editor", Q::Index, false, Q::Editor, false},
      {"index running, then editor", Q::Index, true, Q::Editor, true},
  };
  for (const Case &C : Cases) {
    ModuleBuildsInFlight InFlight;
    // A claim gives the caller either Own, and then the caller has to build, or Other, the end of
    // a build that somebody else makes.
    auto First = InFlight.claim("m", C.First);
    ASSERT_TRUE(First.Own) << C.Name;
    EXPECT_FALSE(First.Other.valid()) << C.Name;
    if (C.FirstBegun)
      ModuleBuildsInFlight::begun(*First.Own);
    auto Second = InFlight.claim("m", C.Second);
    EXPECT_EQ(bool(Second.Own), !C.SecondWaits) << C.Name;
    EXPECT_EQ(Second.Other.valid(), C.SecondWaits) << C.Name;
    // Another module is claimed apart.
    EXPECT_TRUE(InFlight.claim("n", C.Second).Own) << C.Name;
    // The build waited for is the one whose end wakes the waiter.
    auto Waited = C.SecondWaits ? First.Own : Second.Own;
    auto Third = InFlight.claim("m", Q::Index);
    ASSERT_TRUE(Third.Other.valid()) << C.Name;
    // A timeout from a zero wait means that the build waited for has not ended.
    EXPECT_EQ(Third.Other.wait_for(std::chrono::seconds(0)),
              std::future_status::timeout)
        << C.Name;
    if (!C.SecondWaits) {
      // The index build taken over ends first: the editor's stays claimed.
      InFlight.ended("m", First.Own);
      EXPECT_EQ(Third.Other.wait_for(std::chrono::seconds(0)),
                std::future_status::timeout)
          << C.Name;
      EXPECT_TRUE(InFlight.claim("m", Q::Editor).Other.valid()) << C.Name;
    }
    // Its end wakes them at once; a wrong build waited for fails here
    // rather than hanging.
    InFlight.ended("m", Waited);
    EXPECT_EQ(Third.Other.wait_for(std::chrono::seconds(0)),
              std::future_status::ready)
        << C.Name;
    if (C.SecondWaits)
      EXPECT_EQ(Second.Other.wait_for(std::chrono::seconds(0)),
                std::future_status::ready)
          << C.Name;
    // Ended, the module is no longer in flight: the next claim builds.
    EXPECT_TRUE(InFlight.claim("m", Q::Editor).Own) << C.Name;
  }
}

} // namespace
} // namespace clangd
} // namespace clang
