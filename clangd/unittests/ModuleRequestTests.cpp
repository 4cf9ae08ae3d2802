//===--- ModuleRequestTests.cpp - Requests with the editor's text ---------===//

#include "ModuleRequest.h"
#include "CapturedLog.h"
#include "DraftStore.h"
#include "DraftStoreFS.h"
#include "ModulesBuilder.h"
#include "ModulesBuilderDetail.h"
#include "support/Cancellation.h"
#include "support/ThreadsafeFS.h"
#include "clang/Lex/HeaderSearchOptions.h"
#include "clang/Lex/PreprocessorOptions.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/VirtualFileSystem.h"
#include "llvm/Support/raw_ostream.h"
#include "gtest/gtest.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <sys/stat.h>

namespace clang {
namespace clangd {
namespace {

using Names = std::vector<std::string>;

/// Files held in memory; optionally shown to other processes as the disk.
class MemoryTFS : public ThreadsafeFS {
public:
  // Path to text. viewImpl copies the texts into a new file system for each view, so a change made
  // here shows in the next view and not in one already taken.
  std::map<std::string, std::string> Files;
  // When false, snapshotForModuleBuild returns nullopt, which tells the layers above that this
  // base cannot be handed to another process.
  bool Exportable = true;
  std::optional<ModuleBuildFileSystemSnapshot>
  snapshotForModuleBuild() const override {
    if (!Exportable)
      return std::nullopt;
    // An engaged but empty snapshot: the base can be handed over and lists no texts of its own, so
    // any file a test finds in a combined snapshot came from a layer above.
    return ModuleBuildFileSystemSnapshot();
  }

private:
  llvm::IntrusiveRefCntPtr<llvm::vfs::FileSystem> viewImpl() const override {
    // Files is read here without a lock, so a test has to finish changing it before a build on
    // another thread takes a view.
    auto FS = llvm::makeIntrusiveRefCnt<llvm::vfs::InMemoryFileSystem>();
    // The files get modification time 1000, so a time of 0 seen through RequestModuleFS must
    // belong to the request's text.
    for (const auto &[Path, Text] : Files)
      FS->addFile(Path, 1000, llvm::MemoryBuffer::getMemBufferCopy(Text, Path));
    return FS;
  }
};

// Reads through a fresh view, with CWD as its working directory when one is given. A file that
// cannot be opened gives "<missing>", so the failure shows up in the caller's comparison instead
// of ending the test run.
std::string readThrough(const ThreadsafeFS &TFS, llvm::StringRef Path,
                        std::optional<std::string> CWD = std::nullopt) {
  auto FS = CWD ? TFS.view(llvm::StringRef(*CWD)) : TFS.view(std::nullopt);
  auto Buffer = FS->getBufferForFile(Path);
  return Buffer ? (*Buffer)->getBuffer().str() : "<missing>";
}

TEST(RequestModuleFSTest, ShowsTheRequestTextOverItsBase) {
  MemoryTFS Base;
  Base.Files = {{"/p/main.cpp", "disk"}, {"/p/other.h", "other"}};
  RequestModuleFS Request(Base, "/p/main.cpp", "draft");
  EXPECT_EQ(readThrough(Request, "/p/main.cpp"), "draft");
  EXPECT_EQ(readThrough(Request, "/p/other.h"), "other");
  // The relative name reaches the same file through the working directory /p, so the overlay has
  // to match on the resolved path and not on the spelling it was created with.
  EXPECT_EQ(readThrough(Request, "main.cpp", "/p"), "draft");
  auto Status = Request.view(std::nullopt)->status("/p/main.cpp");
  ASSERT_TRUE(bool(Status));
  EXPECT_EQ(llvm::sys::toTimeT(Status->getLastModificationTime()), 0);

  auto Snapshot = Request.snapshotForModuleBuild();
  ASSERT_TRUE(Snapshot.has_value());
  // MemoryTFS contributes nothing to the list, so the single entry is the request's own text;
  // other.h stays out although it can be read through the view.
  ASSERT_EQ(Snapshot->Files.size(), 1u);
  EXPECT_EQ(Snapshot->Files[0].Path, "/p/main.cpp");
  EXPECT_EQ(Snapshot->Files[0].Contents, "draft");
  EXPECT_EQ(Snapshot->Files[0].ModificationTime, 0);

  // The flag changes after Request was created, so the base must be asked at each call rather than
  // once in the constructor.
  Base.Exportable = false;
  EXPECT_FALSE(Request.snapshotForModuleBuild().has_value());
}

// The server's view of open drafts hands a worker its base's files, then
// every open draft with the time it was last set; a base that cannot be
// handed over makes it unexportable too.
TEST(DraftStoreFSTest, SnapshotsTheOpenDraftsAfterItsBase) {
  MemoryTFS Base;
  Base.Files = {{"/p/a.h", "disk a"}, {"/p/b.h", "disk b"}};
  DraftStore Drafts;
  DraftStoreFS Open(Base, Drafts);
  // Engaged with no files means there is nothing to hand over; nullopt would mean that handing
  // over is impossible.
  auto Empty = Open.snapshotForModuleBuild();
  ASSERT_TRUE(Empty.has_value());
  EXPECT_TRUE(Empty->Files.empty());

  // Whole seconds taken on both sides of the two addDraft calls bracket the drafts' times, so the
  // range checks below also hold when the clock ticks between the calls.
  int64_t Before = std::time(nullptr);
  Drafts.addDraft("/p/a.h", "", "draft a");
  Drafts.addDraft("/p/c.h", "", "draft c");
  int64_t After = std::time(nullptr);
  EXPECT_EQ(readThrough(Open, "/p/a.h"), "draft a");
  EXPECT_EQ(readThrough(Open, "/p/b.h"), "disk b");
  EXPECT_EQ(readThrough(Open, "/p/c.h"), "draft c");

  // The layers stack as memory files, open drafts, request text, and the snapshot is expected to
  // list them in that order.
  RequestModuleFS Request(Open, "/p/main.cpp", "request");
  auto Snapshot = Request.snapshotForModuleBuild();
  ASSERT_TRUE(Snapshot.has_value());
  std::map<std::string, std::string> Texts;
  // drop_back leaves out the request's own entry: its time is fixed at 0, as the test above pins,
  // and would fall below Before.
  for (const auto &F : llvm::ArrayRef(Snapshot->Files).drop_back()) {
    Texts[F.Path] = F.Contents;
    EXPECT_GE(F.ModificationTime, Before) << F.Path;
    EXPECT_LE(F.ModificationTime, After) << F.Path;
  }
  // b.h has no open draft, so it is missing here even though the view finds its disk text.
  EXPECT_EQ(Texts, (std::map<std::string, std::string>{{"/p/a.h", "draft a"},
                                                       {"/p/c.h", "draft c"}}));
  EXPECT_EQ(Snapshot->Files.back().Path, "/p/main.cpp") << "the request's own text last";

  // Taken before a change, a snapshot keeps the text it was taken with.
  Drafts.addDraft("/p/a.h", "7", "changed a");
  for (const auto &F : Snapshot->Files)
    if (F.Path == "/p/a.h")
      EXPECT_EQ(F.Contents, "draft a");
  // Setting a.h a second time replaced its entry, so the store still holds two drafts, a.h and
  // c.h.
  std::vector<DraftStore::SnapshotFile> Copied = Drafts.snapshot();
  ASSERT_EQ(Copied.size(), 2u);
  for (const auto &F : Copied)
    if (F.File == "/p/a.h")
      EXPECT_EQ(F.Version, "7") << "versions travel with the store's copy";

  Base.Exportable = false;
  EXPECT_FALSE(Open.snapshotForModuleBuild().has_value());
  // The refusal travels through two layers: Request asks Open, and Open asks Base.
  EXPECT_FALSE(Request.snapshotForModuleBuild().has_value());
}

/// Module sources of a project, counting the questions it is asked.
struct Sources {
  // Module name to the units that provide it. The first is the default answer, and the length of
  // the list decides the state that getModuleNameState reports.
  std::map<std::string, std::vector<std::string>> Providers;
  // Requiring file to the unit it gets, whatever module name is asked for. A test has to clear it
  // before asking for another name from a listed file.
  std::map<std::string, std::string> ByRequirer;
  // Unit path to the module it declares at present; a path not listed reads as the empty name.
  std::map<std::string, std::string> NameOf;
  // Counts the lookups that got past the cache to the project.
  int SourceQuestions = 0;
  int NameQuestions = 0;
};

// Works on a Sources it does not own, so the counts outlive the CachingProjectModules that takes
// ownership of this object and is destroyed after one question.
class CountingModules : public ProjectModules {
public:
  explicit CountingModules(Sources &S) : S(S) {}
  std::vector<std::string> getRequiredModules(PathRef) override { return {}; }
  std::string getModuleNameForSource(PathRef File) override {
    ++S.NameQuestions;
    return S.NameOf[File.str()];
  }
  std::string getSourceForModuleName(llvm::StringRef Name,
                                     PathRef Requirer) override {
    ++S.SourceQuestions;
    // The requiring file's own answer comes first; this is how one module name can have two
    // correct units.
    if (S.ByRequirer.count(Requirer.str()))
      return S.ByRequirer[Requirer.str()];
    // operator[] adds an empty list for an unknown name, so one empty() check covers both a name
    // without an entry and a name without units.
    auto &P = S.Providers[Name.str()];
    return P.empty() ? "" : P.front();
  }
  ModuleNameState getModuleNameState(llvm::StringRef Name) override {
    // The cast relies on the states being numbered by provider count, with 2 for two or more:
    // three providers give min(3, 2) = 2.
    return ModuleNameState(std::min<size_t>(S.Providers[Name.str()].size(), 2));
  }

private:
  Sources &S;
};

TEST(CachingProjectModulesTest, AnswersFromTheCacheWhileTheProjectAgrees) {
  Sources S;
  ModuleSourceCache Cache;
  // Every call wraps a new CachingProjectModules around the shared Cache, so an answer that leaves
  // SourceQuestions unchanged can have come from nowhere but the cache.
  auto Ask = [&](llvm::StringRef Name, llvm::StringRef Requirer) {
    CachingProjectModules Caching(std::make_unique<CountingModules>(S), Cache);
    return Caching.getSourceForModuleName(Name, Requirer);
  };

  S.Providers["a"] = {"/p/a.cppm"};
  S.NameOf["/p/a.cppm"] = "a";
  EXPECT_EQ(Ask("a", "/p/x.cpp"), "/p/a.cppm");
  EXPECT_EQ(S.SourceQuestions, 1);
  EXPECT_EQ(Ask("a", "/p/y.cpp"), "/p/a.cppm");
  EXPECT_EQ(S.SourceQuestions, 1) << "the second answer is the cache's";
  // The one name question belongs to the second call: before a cached path is handed out, the
  // project is asked which module that unit declares now.
  EXPECT_EQ(S.NameQuestions, 1);

  // The unit moved: the old path no longer provides a.
  S.NameOf["/p/a.cppm"] = "";
  S.Providers["a"] = {"/p/new/a.cppm"};
  S.NameOf["/p/new/a.cppm"] = "a";
  // The cached /p/a.cppm now declares the empty name instead of a, so the entry does not hold and
  // the project is asked again: SourceQuestions goes from 1 to 2.
  EXPECT_EQ(Ask("a", "/p/x.cpp"), "/p/new/a.cppm");
  EXPECT_EQ(S.SourceQuestions, 2);
  EXPECT_EQ(Ask("a", "/p/x.cpp"), "/p/new/a.cppm");
  EXPECT_EQ(S.SourceQuestions, 2);

  // Two providers: each requiring file has its own answer.
  S.Providers["m"] = {"/p/1/m.cppm", "/p/2/m.cppm"};
  S.NameOf["/p/1/m.cppm"] = S.NameOf["/p/2/m.cppm"] = "m";
  S.ByRequirer = {{"/p/1/x.cpp", "/p/1/m.cppm"}, {"/p/2/x.cpp", "/p/2/m.cppm"}};
  EXPECT_EQ(Ask("m", "/p/1/x.cpp"), "/p/1/m.cppm");
  EXPECT_EQ(Ask("m", "/p/2/x.cpp"), "/p/2/m.cppm");
  // Both answers are cached by now, so a count that stays 0 shows each requiring file being served
  // from its own entry.
  S.SourceQuestions = 0;
  EXPECT_EQ(Ask("m", "/p/1/x.cpp"), "/p/1/m.cppm");
  EXPECT_EQ(Ask("m", "/p/2/x.cpp"), "/p/2/m.cppm");
  EXPECT_EQ(S.SourceQuestions, 0);
  EXPECT_FALSE(Cache.knowsName("m")) << "kept per requiring file only";

  // A name the project cannot place is asked again each time.
  S.ByRequirer.clear();
  S.SourceQuestions = 0;
  EXPECT_EQ(Ask("nowhere", "/p/x.cpp"), "");
  EXPECT_EQ(Ask("nowhere", "/p/x.cpp"), "");
  // A remembered empty answer would hide a unit that is added to the project later.
  EXPECT_EQ(S.SourceQuestions, 2);
}

// Starts from the options the module scan itself uses and changes one flag, so a case differs from
// a real scan only in whether named modules are on.
LangOptions modulesOn(bool On = true) {
  LangOptions Opts = moduleScanLangOptions();
  Opts.CPlusPlusModules = On;
  return Opts;
}

TEST(SplitDraftTest, CutsTheModulePreambleAndCollectsBodyImports) {
  // A Preamble of nullopt expects splitDraft to give up, while an empty string expects success
  // with nothing to cut off, as for a draft that is just "int x;".
  struct Case {
    const char *Draft;
    std::optional<const char *> Preamble; // none: the split fails
    Names Body;
    // When false, the draft is read without named modules: the preamble is then the leading
    // #include part, and an import after the first declaration is still listed as a body import.
    bool Modules = true;
  } Cases[] = {
      {"export module M;\nimport A;\nexport import B;\nint x;\nimport C;\n",
       "export module M;\nimport A;\nexport import B;\n", {"C"}},
      {"module M;\nimport a; import b;\nint x;\n", "module M;\nimport a;", {"b"}},
      {"module M;\nint x;\nimport a.b.c;\n", "module M;\n", {"a.b.c"}},
      {"module M;\nint x;\nimport c;\nimport d;\nexport import c;\n",
       "module M;\n", {"c", "d"}},
      {"#include \"h.h\"\nexport module M;  \t\nint x;\n",
       "#include \"h.h\"\nexport module M;  \t\n", {}},
      {"\xEF\xBB\xBF" "export module M;\nint x;\n",
       "\xEF\xBB\xBF" "export module M;\n", {}},
      {"#include \"h.h\"\nint x;\nimport b;\n", "#include \"h.h\"\n", {"b"}, false},
      {"int x;\n", "", {}},
      {"module M;\nint x;\nimport a.;\n", std::nullopt, {}},
      {"module M;\nint x;\nimport :part;\n", std::nullopt, {}},
      {"module M;\nint x;\nimport <vector>;\n", std::nullopt, {}},
      {"module M;\nint x;\nimport a b;\n", std::nullopt, {}},
      {"module M;\nint x;\n#include \"h.h\"\n", std::nullopt, {}},
      {"module M;\nint x;\nexport module N;\n", std::nullopt, {}},
      {"#include \"h.h\"\nint x;\n#define Y\n", std::nullopt, {}},
      // The #include preamble ends inside the #ifdef; the group is the
      // body's, and a body with directives is not cut.
      {"#include \"a.h\"\n#ifdef USE_STD\nimport std;\n#else\n#include <b>\n"
       "#endif\nimport m;\n",
       std::nullopt, {}},
  };
  // Two results worth knowing: in "import a; import b;" on one line the preamble ends right after
  // "import a;" and b counts as a body import, and a body that imports c twice, once with export,
  // lists c once.
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Draft);
    auto Parts = splitDraft(C.Draft, modulesOn(C.Modules));
    // This has to be an ASSERT: past it, Parts and C.Preamble are either both set or both empty,
    // which the dereferences below depend on.
    ASSERT_EQ(Parts.has_value(), C.Preamble.has_value());
    if (!Parts)
      continue;
    EXPECT_EQ(Parts->Preamble, *C.Preamble);
    EXPECT_EQ(Parts->BodyImports, C.Body);
  }

  // x is already listed and is not added again, while c goes to the end, so names that were there
  // keep their places.
  Names Listed = {"b", "x"};
  addBodyImports(Listed, splitDraft("module M;\nint y;\nimport x;\nimport c;\n",
                                    modulesOn()));
  EXPECT_EQ(Listed, (Names{"b", "x", "c"}));
  // A failed split adds nothing, so callers can pass the result on unchecked.
  addBodyImports(Listed, std::nullopt);
  EXPECT_EQ(Listed.size(), 3u);
}

// When the textual preamble would end inside an open conditional, the cut moves back to before
// that conditional. In the third draft the closed "#if A" group stays whole, but "#ifndef B" is
// still open at "int x;" and is left out together with the "#if C" nested in it.
TEST(TextualPreambleTest, NeverEndsInsideAConditionalBlock) {
  struct Case {
    const char *Draft;
    const char *Preamble;
  } Cases[] = {
      {"#include \"a.h\"\nint x;\n", "#include \"a.h\"\n"},
      {"#include \"a.h\"\n#ifdef USE_STD\nimport std;\n#else\n#include <b>\n"
       "#endif\n",
       "#include \"a.h\"\n"},
      {"#if A\n#include \"a.h\"\n#endif\n#ifndef B\n  #if C\nint x;\n#endif\n#endif\n",
       "#if A\n#include \"a.h\"\n#endif\n"},
      {"#ifdef USE_STD\nimport std;\n#endif\n", ""},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Draft);
    EXPECT_EQ(textualPreamble(C.Draft, modulesOn()), C.Preamble);
  }
}

// ---- The builder's operations over a project of fakes ----

/// What the fake project was shown and how it behaves.
struct Project {
  std::map<std::string, std::string> Units; // module name to unit source
  // The files the database names after the standard library's module.
  Names StdUnits;
  // Working directory written into the commands that ProjectCDB makes.
  std::string Directory = "/p";
  // Called when the plan first asks which unit provides a module.
  std::function<void()> OnPlan;
  // What the project reports as the command of whatever file is asked about; unset until a test
  // sets it.
  std::optional<tooling::CompileCommand> Command;
  // Must be true before getVerifiedInputs gives an answer.
  bool Verified = false;
  // Guards Seen while scans on build threads append to it; the tests read Seen after the builder's
  // call has returned.
  std::mutex Mutex;
  std::vector<std::string> Seen; // the main file's text at each scan
  std::atomic<int> Scans{0};
  // A scan waits until released, or until cancelled when asked to.
  std::atomic<bool> Hold{false}, Held{false}, Release{false};
  // Not atomic, so it has to be set before the build whose scan reads it is started.
  bool UntilCancelled = false;
};

// Works line by line: "import a; import b;" on one line would give the single name "a; import b",
// so drafts for the fake project put one import on a line.
Names importsOf(llvm::StringRef Text) {
  Names Out;
  llvm::SmallVector<llvm::StringRef> Lines;
  Text.split(Lines, '\n');
  for (llvm::StringRef Line : Lines) {
    Line = Line.trim();
    // consume_front leaves a line without the prefix as it is, so plain and exported imports both
    // reach the next check.
    Line.consume_front("export ");
    if (Line.consume_front("import ") && Line.consume_back(";"))
      Out.push_back(Line.str());
  }
  return Out;
}

// Reads files through the file system the builder hands it, so what lands in Seen is the text the
// builder chose to show, be it a draft, a part of one or the disk's.
class FakeProject : public ProjectModules {
public:
  explicit FakeProject(Project &P) : P(P) {}
  // Keeps the address only, so the file system must outlive the scans. Before this call read
  // returns empty text.
  void setFileSystem(const ThreadsafeFS &TFS) override { FS = &TFS; }
  std::vector<std::string> getRequiredModules(PathRef File) override {
    std::string Text = read(File);
    {
      // The lock ends before the hold below; kept longer, it would stop other scans from recording
      // their text while this one waits.
      std::lock_guard<std::mutex> Lock(P.Mutex);
      P.Seen.push_back(Text);
    }
    // Counted before Held is set, so once waitHeld returns the scan is already in the count.
    ++P.Scans;
    if (P.Hold) {
      P.Held = true;
      // isCancelled looks at the context of the thread it runs on, so with UntilCancelled set the
      // loop ends when this build's own task is cancelled. Without it, Release is the one way out.
      while (!P.Release && !(P.UntilCancelled && isCancelled()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return importsOf(Text);
  }
  std::string getModuleNameForSource(PathRef File) override {
    for (const auto &[Name, Unit] : P.Units)
      if (Unit == File)
        return Name;
    return "";
  }
  std::string getSourceForModuleName(llvm::StringRef Name, PathRef) override {
    // exchange empties OnPlan before the callback runs, so it runs at the first question and at
    // none after that.
    if (P.OnPlan)
      std::exchange(P.OnPlan, nullptr)();
    auto It = P.Units.find(Name.str());
    return It == P.Units.end() ? "" : It->second;
  }
  std::optional<tooling::CompileCommand> getCompileCommand(PathRef) override {
    return P.Command;
  }
  Names getStandardLibraryUnits(llvm::StringRef Name) override {
    return Name == "std" ? P.StdUnits : Names();
  }
  std::optional<VerifiedInputs> getVerifiedInputs(PathRef File,
                                                  bool TextualOnly) override {
    // With TextualOnly, a text that still has imports is refused. The answer therefore shows which
    // text the builder put in front of the project: the #include part alone passes, a whole draft
    // with imports does not.
    if (!P.Verified || (TextualOnly && !importsOf(read(File)).empty()))
      return std::nullopt;
    return VerifiedInputs();
  }

private:
  std::string read(PathRef File) {
    if (!FS)
      return "";
    auto Buffer = FS->view(std::nullopt)->getBufferForFile(File);
    return Buffer ? (*Buffer)->getBuffer().str() : "";
  }
  Project &P;
  const ThreadsafeFS *FS = nullptr;
};

// Hands out a new FakeProject per request, all on one Project, so a hold or a counter set by a
// test reaches scans on whichever thread they run.
class ProjectCDB : public GlobalCompilationDatabase {
public:
  ProjectCDB(Project &P, std::string Root) : P(P), Root(std::move(Root)) {}
  std::optional<tooling::CompileCommand>
  getCompileCommand(PathRef File) const override {
    // Commands exist for module units and the std candidates below; a main file such as x.cpp gets
    // nullopt.
    for (const auto &[Name, Unit] : P.Units)
      if (Unit == File)
        return command(File);
    // A std candidate needs a command even when Units names another file for std, or the early
    // build of the toolchain's unit could not start.
    if (llvm::is_contained(P.StdUnits, File))
      return command(File);
    return std::nullopt;
  }
  std::optional<ProjectInfo> getProjectInfo(PathRef) const override {
    return ProjectInfo{Root};
  }
  std::unique_ptr<ProjectModules> getProjectModules(PathRef) const override {
    return std::make_unique<FakeProject>(P);
  }

private:
  tooling::CompileCommand command(PathRef File) const {
    return tooling::CompileCommand(
        P.Directory, File, {"clang++-22", "-std=c++20", "-c", File.str()}, "");
  }
  Project &P;
  std::string Root;
};

// A new folder at each call, so module files kept by one test cannot answer the builds of another.
std::string projectRoot() {
  llvm::SmallString<128> Dir;
  EXPECT_FALSE(llvm::sys::fs::createUniqueDirectory("module-request", Dir));
  return Dir.str().str();
}

class ModulesBuilderOperations : public ::testing::Test {
protected:
  Project P;
  ProjectCDB CDB{P, projectRoot()};
  MemoryTFS Disk;
  // Declared last and so destroyed first: builds still running are stopped while the project, the
  // database and the files they use are alive.
  std::unique_ptr<ModulesBuilder> Builder = std::make_unique<ModulesBuilder>(CDB);

  // Reads failure off canReuse, which a failed set answers with false even for a default
  // invocation. R must not be null.
  static bool failed(const std::unique_ptr<PrerequisiteModules> &R) {
    CompilerInvocation CI;
    return !R->canReuse(CI, llvm::vfs::getRealFileSystem());
  }
  // Waits without a time limit, so Hold has to be set before the build starts and Held cleared
  // after an earlier round.
  void waitHeld() {
    while (!P.Held)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Runs the blocking call on a thread of its own, so the test can work Hold and Release
  // meanwhile. The draft is captured by value because the call may outlast the caller's argument.
  std::future<std::unique_ptr<PrerequisiteModules>>
  within(std::string Draft, std::chrono::milliseconds Timeout) {
    return std::async(std::launch::async, [this, Draft, Timeout] {
      return Builder->buildPrerequisiteModulesWithin("/p/x.cpp", Disk, Draft,
                                                     Timeout);
    });
  }
};

TEST_F(ModulesBuilderOperations, NamesComeFromTheDraftsModulePreambleAndBody) {
  // Imports a name the draft lacks, so OnDisk in a result would show that the disk was read in
  // place of the draft.
  Disk.Files["/p/x.cpp"] = "import OnDisk;\n";
  std::string Draft =
      "export module M;\nimport A;\nexport import B;\nint x;\nimport C;\n";
  EXPECT_EQ(Builder->getRequiredModuleNames("/p/x.cpp", Disk, Draft),
            (Names{"A", "B", "C"}));
  ASSERT_EQ(P.Seen.size(), 1u);
  // The scan gets the draft cut after its module preamble; C therefore reached the list above from
  // the split's body imports and not from the scan.
  EXPECT_EQ(P.Seen[0], "export module M;\nimport A;\nexport import B;\n");

  // A body import alone makes the file's modules buildable.
  P.Units["C"] = "/p/c.cppm";
  EXPECT_TRUE(Builder->hasBuildableRequiredModules("/p/x.cpp", Disk, Draft));
  EXPECT_TRUE(Builder->isBuildableModule("/p/x.cpp", "C", Disk, Draft));
  // The draft imports A, but no unit provides it, and an import alone does not make a module
  // buildable.
  EXPECT_FALSE(Builder->isBuildableModule("/p/x.cpp", "A", Disk, Draft));
  EXPECT_FALSE(Builder->hasBuildableRequiredModules(
      "/p/x.cpp", Disk, "module M;\nint x;\nimport A;\n"));
  EXPECT_FALSE(Builder->hasBuildableRequiredModules("/p/x.cpp", Disk, ""));
}

TEST_F(ModulesBuilderOperations, TheSetNamesTheDraftsDirectImports) {
  // The same names the draft gives when asked again, so that a preamble
  // built with the set is found compatible while the imports stay.
  struct Case {
    const char *Draft;
    Names Direct;
  } Cases[] = {{"import a;\nint x;\n", {"a"}},
               {"export module M;\nimport a;\nint x;\nimport c;\n", {"a", "c"}},
               {"int x;\n", {}}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Draft);
    auto R = Builder->buildPrerequisiteModulesFor("/p/x.cpp", Disk, C.Draft);
    ASSERT_NE(R, nullptr);
    Names Got = R->getRequiredModuleNames();
    // Both lists are sorted before they are compared, so the test pins the names and leaves their
    // order open.
    llvm::sort(Got);
    EXPECT_EQ(Got, C.Direct);
    Names Asked = Builder->getRequiredModuleNames("/p/x.cpp", Disk, C.Draft);
    llvm::sort(Asked);
    EXPECT_EQ(Got, Asked);
  }
}

// No unit provides the module named textual, so each build succeeds without compiling anything,
// yet its file counts because it imports something.
TEST_F(ModulesBuilderOperations, RecentPrerequisitesKeepAtMost32Files) {
  auto Build = [&](int I, llvm::StringRef Draft) {
    std::string File = "/p/f" + std::to_string(I) + ".cpp";
    auto R = Builder->buildPrerequisiteModulesFor(File, Disk, Draft);
    EXPECT_FALSE(failed(R));
  };
  Build(0, "int x;\n");
  EXPECT_EQ(recentPrerequisiteFiles(*Builder), 0u) << "nothing imported";
  for (int I = 1; I <= 32; ++I)
    Build(I, "import textual;\n");
  EXPECT_EQ(recentPrerequisiteFiles(*Builder), 32u);
  // The 33rd importing file takes the place of an earlier one; building it again below replaces
  // its own entry, so the count stays 32 both times.
  Build(33, "import textual;\n");
  EXPECT_EQ(recentPrerequisiteFiles(*Builder), 32u);
  Build(33, "import textual;\n");
  EXPECT_EQ(recentPrerequisiteFiles(*Builder), 32u);
}

TEST_F(ModulesBuilderOperations, ZeroTimeoutStillStartsTheBuild) {
  P.Hold = true;
  // Null says that the wait ended without a result, not that the build failed. The build goes on
  // in the background, where waitHeld finds its scan.
  EXPECT_EQ(Builder->buildPrerequisiteModulesWithin("/p/x.cpp", Disk,
                                                    "import a;\n",
                                                    std::chrono::milliseconds(0)),
            nullptr);
  waitHeld();
  P.Release = true;
  auto R = Builder->buildPrerequisiteModulesWithin(
      "/p/x.cpp", Disk, "import a;\n", std::chrono::seconds(30));
  ASSERT_NE(R, nullptr);
  EXPECT_FALSE(failed(R));
}

TEST_F(ModulesBuilderOperations, OneBuildPerFileServesTheFirstMatchingWaiter) {
  struct Case {
    const char *Second;
    // One in both cases: a finished build's result is handed over once, so even with equal drafts
    // the other waiter gets null.
    int Served; // waiters that get a result
  } Cases[] = {{"import b;\n", 1}, {"import a;\n", 1}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Second);
    // Held must be cleared too, or waitHeld would return at once on the value left by the previous
    // case.
    P.Held = P.Release = false;
    P.Hold = true;
    P.Scans = 0;
    auto First = within("import a;\n", std::chrono::seconds(30));
    waitHeld();
    auto Second = within(C.Second, std::chrono::seconds(30));
    // The second caller joins the build under way; nothing it does before
    // it waits can be seen from here, so it is given ample time on a busy
    // machine.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    P.Release = true;
    auto A = First.get(), B = Second.get();
    // Counts the results instead of naming a waiter, since with equal drafts either of them may be
    // the one served.
    EXPECT_EQ(int(A != nullptr) + int(B != nullptr), C.Served);
    if (llvm::StringRef(C.Second) != "import a;\n")
      EXPECT_NE(A, nullptr) << "the draft the build ran with";
    // One scan for two callers: the second started no build, not even when it came with another
    // draft.
    EXPECT_EQ(P.Scans, 1);
  }
}

TEST_F(ModulesBuilderOperations, StoppingHandsTheWaiterTheCancelledBuild) {
  P.Units["a"] = "/p/a.cppm";
  P.Hold = true;
  // Release stays false through the whole test, so cancellation is what has to end each scan.
  P.UntilCancelled = true;
  auto Waiter = within("import a;\n", std::chrono::seconds(60));
  waitHeld();
  Builder->stopBackgroundBuilds();
  auto R = Waiter.get();
  // A stopped build still delivers a set, one that cannot be reused, which keeps it apart from the
  // null of a timeout.
  ASSERT_NE(R, nullptr);
  EXPECT_TRUE(failed(R));
  // A builder destroyed with a build under way stops it first.
  P.Held = false;
  // Started after the stop above and held again, so stopping does not keep later builds from
  // starting.
  EXPECT_EQ(Builder->buildPrerequisiteModulesWithin(
                "/p/y.cpp", Disk, "import a;\n", std::chrono::milliseconds(0)),
            nullptr);
  waitHeld();
  Builder.reset();
}

TEST_F(ModulesBuilderOperations, TextualPreambleInputsNeedAPlainInvocation) {
  tooling::CompileCommand Cmd("/p", "/p/x.cpp",
                              {"clang++-22", "-std=c++20", "/p/x.cpp"}, "");
  P.Command = Cmd;
  P.Verified = true;
  std::string Draft = "#include \"h.h\"\nint x;\n";
  // Makes a new invocation at each call, so a change from one refused case cannot carry over into
  // the next.
  auto Plain = [] {
    auto CI = std::make_unique<CompilerInvocation>();
    CI->getLangOpts().CPlusPlus = CI->getLangOpts().CPlusPlus20 = true;
    return CI;
  };
  EXPECT_TRUE(Builder->getTextualPreambleInputs("/p/x.cpp", Disk, Draft, Cmd,
                                                *Plain()));
  EXPECT_TRUE(Builder->getCompletionInputs("/p/x.cpp", Disk, Draft, Cmd, *Plain())
                  .second);

  // Each entry changes one setting of the plain invocation, so each has to cause the refusal by
  // itself.
  std::function<void(CompilerInvocation &)> Refused[] = {
      [](CompilerInvocation &CI) { CI.getLangOpts().CPlusPlus20 = false; },
      [](CompilerInvocation &CI) { CI.getLangOpts().ObjC = true; },
      [](CompilerInvocation &CI) { CI.getHeaderSearchOpts().ImplicitModuleMaps = true; },
      [](CompilerInvocation &CI) { CI.getFrontendOpts().ModuleMapFiles.push_back("m"); },
      [](CompilerInvocation &CI) { CI.getFrontendOpts().ModuleFiles.push_back("a.pcm"); },
      [](CompilerInvocation &CI) { CI.getPreprocessorOpts().ImplicitPCHInclude = "p.pch"; },
  };
  for (auto &Change : Refused) {
    auto CI = Plain();
    Change(*CI);
    EXPECT_FALSE(textualPreambleInvocation(*CI));
    EXPECT_FALSE(
        Builder->getTextualPreambleInputs("/p/x.cpp", Disk, Draft, Cmd, *CI));
  }

  // No #include preamble, another command, a file that imports, a project
  // that verified nothing.
  EXPECT_FALSE(Builder->getTextualPreambleInputs("/p/x.cpp", Disk, "int x;\n",
                                                 Cmd, *Plain()));
  tooling::CompileCommand Other = Cmd;
  // One more argument than the command the project reports, so inputs verified for that command do
  // not apply.
  Other.CommandLine.push_back("-DX");
  EXPECT_FALSE(
      Builder->getTextualPreambleInputs("/p/x.cpp", Disk, Draft, Other, *Plain()));
  Other = Cmd;
  // The output path does not take part in the comparison of commands, so a different one is still
  // accepted.
  Other.Output = "x.o";
  EXPECT_TRUE(
      Builder->getTextualPreambleInputs("/p/x.cpp", Disk, Draft, Other, *Plain()));
  // The first half of the result holds the names from preamble and body. The second half is judged
  // on the #include part alone, so the imports after it do not rule it out.
  auto Completion = Builder->getCompletionInputs(
      "/p/x.cpp", Disk, "#include \"h.h\"\nimport a;\nint x;\nimport b;\n", Cmd,
      *Plain());
  EXPECT_EQ(Completion.first, (Names{"a", "b"}));
  EXPECT_TRUE(Completion.second) << "the #include part imports nothing";
  P.Verified = false;
  EXPECT_FALSE(
      Builder->getTextualPreambleInputs("/p/x.cpp", Disk, Draft, Cmd, *Plain()));
  EXPECT_FALSE(
      Builder->getCompletionInputs("/p/x.cpp", Disk, Draft, Cmd, *Plain()).second);
}

// A file that imports std has the toolchain's unit of it begun before the
// plan's first question, which scans the project; the plan still builds
// the unit its scan names, and meets the early build when it is the same.
TEST(EarlyStandardLibrary, BegunBeforeThePlanOnlyForTheOneToolchainUnit) {
  struct Case {
    const char *Name;
    Names Candidates; // under the toolchain, T, or the project, P
    const char *Scanned;
    // Whether the build of std has been logged by the time the plan asks its first question.
    bool Early;
    // Two when the unit begun early is not the one the scan names, since both are then built.
    size_t Builds;
    // First letter of the folder the module file must lie in: S, the shared store, for the
    // toolchain's unit, or P for a unit of the project.
    const char *ServedFrom;
  } Cases[] = {
      {"the toolchain's unit", {"T/std.cppm"}, "T/std.cppm", true, 1, "S"},
      {"the project declares std elsewhere", {"T/std.cppm"}, "P/core.cppm",
       true, 2, "P"},
      {"two units by name", {"T/std.cppm", "P/std.cppm"}, "T/std.cppm", false,
       1, "S"},
      {"the project's own by name", {"P/std.cppm"}, "P/std.cppm", false, 1,
       "P"},
  };
  auto &Options = llvm::cl::getRegisteredOptions();
  llvm::cl::Option *Root = Options.lookup("modules-builder-toolchain-root");
  llvm::cl::Option *Source = Options.lookup("modules-builder-toolchain-source");
  llvm::cl::Option *Policy = Options.lookup("modules-builder-worker-policy");
  ASSERT_TRUE(Root && Source && Policy);
  ASSERT_FALSE(
      Policy->addOccurrence(0, "modules-builder-worker-policy", "in-process"));
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Dir = projectRoot();
    std::map<char, std::string> Folder = {
        {'S', Dir + "/store"}, {'T', Dir + "/toolchain"}, {'P', Dir + "/project"}};
    // Mode 0700 matters for the store, which is accepted as a toolchain root only while it is
    // private to this user.
    for (const auto &[Letter, Path] : Folder)
      ASSERT_EQ(::mkdir(Path.c_str(), 0700), 0);
    // Drops the letter and keeps the slash: "T/std.cppm" becomes the toolchain folder followed by
    // "/std.cppm".
    auto Full = [&](llvm::StringRef Short) {
      return Folder[Short.front()] + Short.drop_front().str();
    };
    auto Write = [](const std::string &Path, llvm::StringRef Text) {
      std::error_code EC;
      llvm::raw_fd_ostream(Path, EC) << Text;
      ASSERT_FALSE(EC);
    };
    // All three units exist with the same text in every case; the cases differ in which of them
    // the project names.
    for (const char *Unit : {"T/std.cppm", "P/std.cppm", "P/core.cppm"})
      Write(Full(Unit), "export module std;\nexport int value() { return 1; }\n");
    std::string Main = Full("P/x.cpp");
    Write(Main, "import std;\nint x = value();\n");
    ASSERT_FALSE(Root->addOccurrence(0, "modules-builder-toolchain-root",
                                     Folder['S']));
    ASSERT_FALSE(Source->addOccurrence(0, "modules-builder-toolchain-source",
                                       Folder['T']));

    Project P;
    P.Directory = Folder['P'];
    for (const std::string &Unit : C.Candidates)
      P.StdUnits.push_back(Full(Unit));
    P.Units["std"] = Full(C.Scanned);
    CapturedLog Log;
    // Stays empty when the plan never asks, so a question that was not asked fails the check below
    // instead of reading as not early.
    std::optional<bool> EarlyAtPlan;
    P.OnPlan = [&] { EarlyAtPlan = Log.count("Module std of ") == 1; };
    ProjectCDB CDB(P, Folder['P']);
    RealThreadsafeFS Disk;
    {
      // Lives in a scope of its own, so the builder is gone before the log lines are counted and
      // the folders removed.
      ModulesBuilder Builder(CDB);
      auto R = Builder.buildPrerequisiteModulesFor(Main, Disk);
      ASSERT_NE(R, nullptr);
      HeaderSearchOptions Search;
      R->adjustHeaderSearchOptions(Search);
      ASSERT_EQ(Search.PrebuiltModuleFiles.count("std"), 1u);
      // The slash added to the folder keeps a sibling whose name merely begins the same from
      // matching.
      EXPECT_TRUE(llvm::StringRef(Search.PrebuiltModuleFiles["std"])
                      .starts_with(Folder[C.ServedFrom[0]] + "/"))
          << Search.PrebuiltModuleFiles["std"];
    }
    EXPECT_EQ(EarlyAtPlan, std::optional<bool>(C.Early));
    // The plan's node joins the early build rather than a pool thread of
    // its own waiting on the unit's lock.
    EXPECT_EQ(Log.count("Module build task std started"), C.Builds);
    // When the project declares std in P/core.cppm, T/std.cppm is begun early and core.cppm is
    // built for the plan, so each of these lines appears twice.
    EXPECT_EQ(Log.count("Rebuilding module std"), C.Builds);
    EXPECT_EQ(Log.count("Built module std"), C.Builds);
    // Options are shared by the whole process and the next case names other folders, so they are
    // cleared between cases.
    Root->reset();
    Source->reset();
    llvm::sys::fs::remove_directories(Dir);
  }
  Policy->reset();
}

} // namespace
} // namespace clangd
} // namespace clang
