//===--- ModuleInputSources.cpp - Where module inputs come from ----------===//

#include "ModuleInputSources.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Process.h"
#include "llvm/Support/SHA256.h"
#include <chrono>
#include <sys/stat.h>

namespace clang {
namespace clangd {
namespace {

// The steady clock never steps backwards, so setting the wall clock can neither stretch nor cut
// short a recheck window.
int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The markers a package manager writes into a version it installed; only
// the first two say that the version is complete.
constexpr llvm::StringLiteral Markers[] = {
    ".zuvo_ok", ".drumal-install.json", ".zuvo-fixup.json",
    ".pelgo-resolution.json"};

void littleEndian(llvm::SHA256 &H, uint64_t V) {
  // Feeding the low byte first keeps the digest the same on hosts of either byte order: 258 goes
  // in as 02 01 and six zero bytes.
  uint8_t B[8];
  for (int I = 0; I < 8; ++I)
    B[I] = uint8_t(V >> (8 * I));
  H.update(llvm::ArrayRef<uint8_t>(B, 8));
}

/// A directory one level below the root (/usr, D:/include) is too wide to
/// vouch for anything and is never a root.
void addRoot(std::vector<std::string> &To, llvm::StringRef Candidate,
             llvm::StringRef Directory) {
  if (Candidate.empty())
    return;
  std::string N = ModuleInputSources::normalized(Candidate, Directory);
  // Counting slashes in the normalized form tells the depth: "/usr" has one and is dropped,
  // "/usr/include" has two and is kept.
  if (llvm::count(N, '/') < 2)
    return;
  // The trailing slash makes the prefix test in under() stop at a folder boundary, so "/src/app/"
  // does not take in "/src/application/a.h".
  To.push_back(N + "/");
}

bool under(llvm::StringRef Path, const std::vector<std::string> &Roots) {
  for (const std::string &R : Roots)
    if (Path.starts_with(R))
      return true;
  return false;
}

} // namespace

// One set of counters per thread needs no lock, but an increment is visible only to the thread
// that made it.
ModuleInputCounters &moduleInputCounters() {
  thread_local ModuleInputCounters Counters;
  return Counters;
}

bool RecentInputCheck::holds() const {
  // A window of zero or less turns the memory off. With a window of 500, a check noted at 1000
  // holds through 1499 and has lapsed at 1500.
  int64_t Window = ModuleInputSources::recheckMillis().load();
  if (Window <= 0)
    return false;
  if (State->Epoch.load() !=
      int64_t(ModuleInputSources::inputEpoch().load()))
    return false;
  return steadyMillis() - State->CheckedAtMillis.load() < Window;
}

// The caller passes the epoch it read before it began checking. If the epoch moved on meanwhile,
// the stored one is already stale and holds() refuses it. The time is stored first because holds()
// reads the epoch first: whoever sees the new epoch also sees the new time.
void RecentInputCheck::note(uint64_t EpochAtStart) const {
  State->CheckedAtMillis.store(steadyMillis());
  State->Epoch.store(int64_t(EpochAtStart));
}

bool RecentInputChecks::holds(llvm::StringRef Key, const FileIdentity &Seen) {
  std::lock_guard<std::mutex> Lock(Mutex);
  auto It = Checks.find(Key);
  // The path alone is not enough: a file replaced since the note has another identity, and its old
  // check must not vouch for it.
  return It != Checks.end() && It->second.Seen == Seen &&
         It->second.Check.holds();
}

void RecentInputChecks::note(llvm::StringRef Key, const FileIdentity &Seen,
                             uint64_t EpochAtStart) {
  std::lock_guard<std::mutex> Lock(Mutex);
  // A full table is emptied whole before a new key goes in, which bounds memory and costs only
  // repeated checks. Renewing a known key never empties it.
  if (Checks.size() > MaxKeys - 1 && !Checks.count(Key))
    Checks.clear();
  Held &H = Checks[Key];
  if (!(H.Seen == Seen)) {
    H.Seen = Seen;
    H.Check = RecentInputCheck();
  }
  H.Check.note(EpochAtStart);
}

// Works on the text alone and does not resolve symbolic links. "../inc/" with the base "/w/build"
// is joined, loses its dots and then its last slash, and gives "/w/inc". With an empty base a
// relative path stays relative.
std::string ModuleInputSources::normalized(llvm::StringRef Path,
                                           llvm::StringRef Base) {
  llvm::SmallString<256> Buffer(Path);
  if (!llvm::sys::path::is_absolute(Path) && !Base.empty()) {
    Buffer = Base;
    llvm::sys::path::append(Buffer, Path);
  }
  llvm::sys::path::remove_dots(Buffer, /*remove_dot_dot=*/true);
  std::string Out = Buffer.str().str();
  std::replace(Out.begin(), Out.end(), '\\', '/');
  while (Out.size() > 1 && Out.back() == '/')
    Out.pop_back();
  return Out;
}

std::string ModuleInputSources::fileSpelling(llvm::StringRef Path) {
  std::string Out = Path.str();
  // Elsewhere a backslash is an ordinary character in a file name, so the path must stay as it is.
  // On Windows "d:\a\b.h" becomes "D:/a/b.h"; dots are kept, unlike in normalized().
  if (!llvm::sys::path::is_style_windows(llvm::sys::path::Style::native))
    return Out;
  std::replace(Out.begin(), Out.end(), '\\', '/');
  if (Out.size() >= 2 && Out[1] == ':')
    Out[0] = llvm::toUpper(Out[0]);
  return Out;
}

ModuleInputSources
ModuleInputSources::forCommand(const tooling::CompileCommand &Command) {
  ModuleInputSources S;
  S.Managed = getManagedRoots();
  const std::string &Dir = Command.Directory;
  addRoot(S.User, Dir, Dir);
  addRoot(S.User,
          llvm::sys::path::parent_path(normalized(Command.Filename, Dir)), Dir);
  // Include folders are appended to the same list below. This count marks where the command's
  // directory and the source's folder end, for the toolchain test at the end.
  size_t BaseCount = S.User.size();

  for (const char *Var : {"INCLUDE", "EXTERNAL_INCLUDE"}) {
    std::optional<std::string> Value = llvm::sys::Process::GetEnv(Var);
    if (!Value)
      continue;
    llvm::SmallVector<llvm::StringRef> Pieces;
    llvm::StringRef(*Value).split(Pieces, ';', -1, /*KeepEmpty=*/false);
    for (llvm::StringRef Piece : Pieces) {
      Piece = Piece.trim(" \t\n\v\f\r");
      if (!Piece.empty())
        addRoot(S.System, Piece, Dir);
    }
  }

  static constexpr llvm::StringLiteral SystemOptions[] = {
      "-isystem", "-idirafter", "-isysroot",   "--sysroot",
      "-imsvc",   "/imsvc",     "-external:I", "/external:I"};
  static constexpr llvm::StringLiteral UserOptions[] = {"-iquote", "-I", "/I"};
  const auto &Args = Command.CommandLine;
  for (size_t I = 1; I < Args.size(); ++I) {
    llvm::StringRef A = Args[I];
    auto Try = [&](llvm::StringRef Option, std::vector<std::string> &To) {
      // The separate form takes the next argument as its value and steps past it, so the value is
      // not examined as an option. An option that comes last has no value and adds nothing.
      if (A == Option) {
        if (I + 1 >= Args.size())
          return false;
        addRoot(To, Args[++I], Dir);
        return true;
      }
      // The joined form: "--sysroot=/opt/sdk/root" and "-I/w/inc" yield "/opt/sdk/root" and
      // "/w/inc".
      if (A.size() > Option.size() && A.starts_with(Option)) {
        llvm::StringRef Value = A.drop_front(Option.size());
        Value.consume_front("=");
        addRoot(To, Value, Dir);
        return true;
      }
      return false;
    };
    bool Matched = false;
    for (llvm::StringRef Option : SystemOptions)
      if ((Matched = Try(Option, S.System)))
        break;
    if (Matched)
      continue;
    for (llvm::StringRef Option : UserOptions)
      if (Try(Option, S.User))
        break;
  }

  // The compiler's own tree, unless the project lies inside it.
  if (!Command.CommandLine.empty() &&
      llvm::sys::path::is_absolute(Command.CommandLine.front())) {
    // "/opt/llvm/bin/clang" gives the root "/opt/llvm/". "/usr/bin/clang" gives none, since
    // addRoot() finds "/usr" too wide.
    llvm::StringRef Bin = llvm::sys::path::parent_path(Command.CommandLine.front());
    if (llvm::sys::path::filename(Bin) == "bin") {
      std::vector<std::string> Candidate;
      addRoot(Candidate, llvm::sys::path::parent_path(Bin), Dir);
      if (!Candidate.empty()) {
        bool Inside = false;
        for (size_t I = 0; I < BaseCount; ++I)
          Inside |= llvm::StringRef(S.User[I]).starts_with(Candidate.front());
        if (!Inside)
          S.Toolchain.push_back(Candidate.front());
      }
    }
  }
  return S;
}

// The order of the tests decides for a path below several roots: managed packages first, then
// system folders, then the user's, then the toolchain. So a system include folder inside the
// project still counts as system. The path must be in the form normalized() gives, as the roots
// are compared as plain prefixes.
ModuleInputSources::Class
ModuleInputSources::classifyNormalized(llvm::StringRef P,
                                       std::string *PackageDir) const {
  for (const std::string &R : Managed) {
    if (!P.starts_with(R))
      continue;
    llvm::StringRef Rest = P.drop_front(R.size());
    // With the root "/pkgs/", "/pkgs/fmt/10/include/a.h" splits into "fmt", "10" and the rest, and
    // the package folder is "/pkgs/fmt/10". A path that names no file below a version is Other,
    // and no later test sees it.
    auto [Package, AfterPackage] = Rest.split('/');
    auto [Version, More] = AfterPackage.split('/');
    if (Package.empty() || Version.empty() || More.empty())
      return Class::Other;
    if (PackageDir)
      *PackageDir = (R + Package + "/" + Version).str();
    return Class::ManagedPackage;
  }
  if (under(P, System))
    return Class::System;
  if (under(P, User))
    return Class::Other;
  if (under(P, Toolchain))
    return Class::System;
  std::string Lower = P.lower();
  llvm::StringRef L = Lower;
  if ((L.size() >= 14 && L.contains("/windows kits/")) ||
      (L.size() >= 25 && L.contains("/microsoft visual studio/")))
    return Class::System;
  return Class::Other;
}

// Hashes the markers' names and file status, not their contents, so a package is identified
// without walking its files. Device and inode are included, so a marker replaced by another file
// of equal size and time still changes the result.
std::optional<ModuleScanDigest>
ModuleInputSources::packageIdentity(llvm::StringRef PackageDir) {
  llvm::SHA256 H;
  bool Marked = false;
  for (size_t I = 0; I < std::size(Markers); ++I) {
    llvm::SmallString<256> Path(PackageDir);
    llvm::sys::path::append(Path, Markers[I]);
    H.update(Markers[I]);
    struct stat St;
    if (::stat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) {
      // An absent marker is hashed too, so one that appears or goes later changes the identity.
      H.update("-");
      continue;
    }
    littleEndian(H, uint64_t(St.st_size));
    littleEndian(H, uint64_t(St.st_mtim.tv_sec) * 1000000000ull +
                        uint64_t(St.st_mtim.tv_nsec));
    littleEndian(H, uint64_t(St.st_dev));
    littleEndian(H, uint64_t(St.st_ino));
    // Depends on the order of Markers: the two that prove a complete install must stay in front.
    // Without either there is no identity.
    if (I < 2)
      Marked = true;
  }
  if (!Marked)
    return std::nullopt;
  auto Result = H.final();
  ModuleScanDigest D;
  std::copy(Result.begin(), Result.end(), D.begin());
  return D;
}

// Returns a copy made under the lock, so the caller can go through it while the roots are being
// changed.
std::vector<std::string> ModuleInputSources::getManagedRoots() {
  std::lock_guard<std::mutex> Lock(rootsMutex());
  return managedRoots();
}

namespace {
// Read and changed only under systemMutex(). Nothing takes a path out again, so one noted as
// checked stays so for the life of the process.
llvm::StringSet<> &systemPaths() {
  static llvm::StringSet<> Paths;
  return Paths;
}
std::mutex &systemMutex() {
  static std::mutex M;
  return M;
}
} // namespace

bool ModuleInputSources::systemChecked(llvm::StringRef Path) {
  std::lock_guard<std::mutex> Lock(systemMutex());
  return systemPaths().contains(Path);
}

void ModuleInputSources::noteSystemChecked(llvm::ArrayRef<std::string> Paths) {
  if (Paths.empty())
    return;
  std::lock_guard<std::mutex> Lock(systemMutex());
  for (const std::string &P : Paths)
    systemPaths().insert(P);
}

// Raising this number voids every RecentInputCheck noted under an earlier one, whatever is left of
// its window.
std::atomic<uint64_t> &ModuleInputSources::inputEpoch() {
  static std::atomic<uint64_t> Epoch{0};
  return Epoch;
}

// Starts at 0, which means no check is reused until a positive window is set.
std::atomic<int64_t> &ModuleInputSources::recheckMillis() {
  static std::atomic<int64_t> Millis{0};
  return Millis;
}

// Takes no lock itself: hold rootsMutex() for as long as the reference is in use.
std::vector<std::string> &ModuleInputSources::managedRoots() {
  static std::vector<std::string> Roots;
  return Roots;
}

std::mutex &ModuleInputSources::rootsMutex() {
  static std::mutex M;
  return M;
}

} // namespace clangd
} // namespace clang
