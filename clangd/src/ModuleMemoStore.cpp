//===--- ModuleMemoStore.cpp - Module memos across sessions --------------===//

#include "ModuleMemoStore.h"
#include "Feature.h"
#include "ModuleDependencyScanCache.h"
#include "ModulesBuilderDetail.h"
#include "support/Logger.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/raw_ostream.h"
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace clang {
namespace clangd {
namespace {

using llvm::json::Array;
using llvm::json::Object;
using llvm::json::Value;
using Observation = ModuleScanManifest::Observation;

// ---- Encodings ----

std::string fixed(llvm::StringRef S) {
  // Strings in an llvm::json::Value must be valid UTF-8, and readModuleMemoDocument refuses a
  // whole document that is not. File names can hold other bytes, so every free-form string passes
  // through here on its way into the document; invalid sequences come out as U+FFFD.
  return llvm::json::isUTF8(S) ? S.str() : llvm::json::fixUTF8(S);
}

std::string hexDigest(const ModuleScanDigest &D) {
  return llvm::toHex(llvm::ArrayRef<uint8_t>(D.data(), D.size()));
}

// Takes exactly 64 hex digits of either case, two per byte with the high half first: "A7" gives 10
// << 4 | 7 = 167. Out is written only once all 32 bytes were read, so a failed call leaves it as
// it was.
bool unhexDigest(const Value *V, ModuleScanDigest &Out) {
  auto S = V ? V->getAsString() : std::nullopt;
  if (!S || S->size() != 64)
    return false;
  ModuleScanDigest D;
  for (size_t I = 0; I < 32; ++I) {
    unsigned Hi = llvm::hexDigitValue((*S)[2 * I]);
    unsigned Lo = llvm::hexDigitValue((*S)[2 * I + 1]);
    if (Hi == ~0U || Lo == ~0U)
      return false;
    D[I] = uint8_t(Hi << 4 | Lo);
  }
  Out = D;
  return true;
}

// Unsigned 64-bit values travel as hex strings, because a JSON integer above the int64_t range
// would not come back through getAsInteger.
Value hexNumber(uint64_t V) { return llvm::utohexstr(V); }

std::optional<uint64_t> fromHexNumber(const Value *V) {
  auto S = V ? V->getAsString() : std::nullopt;
  if (!S || S->empty())
    return std::nullopt;
  uint64_t R = 0;
  for (char C : *S) {
    unsigned D = llvm::hexDigitValue(C);
    // A result of 2^60 or more has no room for another four bits, so the next digit would push the
    // top ones out. Sixteen significant digits fit, a seventeenth is refused, and leading zeros
    // cost nothing.
    if (D == ~0U || R >= (uint64_t(1) << 60))
      return std::nullopt;
    R = R << 4 | D;
  }
  return R;
}

std::optional<int64_t> integer(const Value *V) {
  return V ? V->getAsInteger() : std::nullopt;
}

// The four positions are the format that identityFrom reads back. The modification time is signed
// and stays a plain integer; the other three go as hex strings.
Value identityJSON(const FileIdentity &I) {
  return Array{hexNumber(I.Size), I.ModifiedNanos, hexNumber(I.Device),
               hexNumber(I.Inode)};
}

std::optional<FileIdentity> identityFrom(const Value *V) {
  const Array *A = V ? V->getAsArray() : nullptr;
  if (!A || A->size() != 4)
    return std::nullopt;
  auto Size = fromHexNumber(&(*A)[0]);
  auto MTime = integer(&(*A)[1]);
  auto Device = fromHexNumber(&(*A)[2]);
  auto Inode = fromHexNumber(&(*A)[3]);
  if (!Size || !MTime || !Device || !Inode)
    return std::nullopt;
  FileIdentity I;
  I.Size = *Size;
  I.ModifiedNanos = *MTime;
  I.Device = *Device;
  I.Inode = *Inode;
  return I;
}

using PackageMap = std::map<std::string, std::optional<ModuleScanDigest>>;

Value packagesJSON(const PackageMap &Packages) {
  // A package without an identity is written with null and not left out, so that the reader
  // restores the directory together with the fact that it had none.
  Array Out;
  for (const auto &[Dir, Identity] : Packages)
    Out.push_back(Array{fixed(Dir), Identity ? Value(hexDigest(*Identity))
                                             : Value(nullptr)});
  return Out;
}

// On failure Out may already hold the pairs before the bad one, so a caller has to drop it. If a
// directory appears twice, the first pair wins.
bool packagesFrom(const Array *A, PackageMap &Out) {
  if (!A)
    return false;
  for (const Value &E : *A) {
    const Array *Pair = E.getAsArray();
    if (!Pair || Pair->size() != 2 || !(*Pair)[0].getAsString())
      return false;
    std::optional<ModuleScanDigest> Identity;
    if (!(*Pair)[1].getAsNull()) {
      ModuleScanDigest D;
      if (!unhexDigest(&(*Pair)[1], D))
        return false;
      Identity = D;
    }
    Out.try_emplace(Pair->front().getAsString()->str(), Identity);
  }
  return true;
}

// Three outcomes: JSON null for no error, a category name with its code for the two standard
// categories, and nullopt for any other category. An error code means something only within its
// category, and the reader can rebuild just these two, so scanJSON gives up the whole scan on
// nullopt.
std::optional<Value> errorJSON(std::error_code EC) {
  if (!EC)
    return Value(nullptr);
  if (&EC.category() == &std::generic_category())
    return Value(Array{"generic", EC.value()});
  if (&EC.category() == &std::system_category())
    return Value(Array{"system", EC.value()});
  return std::nullopt;
}

Value stringsJSON(const std::vector<std::string> &List);

Value sourcesJSON(const ModuleInputSources *S) {
  static const std::vector<std::string> None;
  // The "present" flag keeps a null pointer apart from sources whose lists are all empty; scanFrom
  // creates the object only when the flag is true.
  return Object{{"managed", stringsJSON(S ? S->Managed : None)},
                {"system", stringsJSON(S ? S->System : None)},
                {"user", stringsJSON(S ? S->User : None)},
                {"toolchain", stringsJSON(S ? S->Toolchain : None)},
                {"present", S != nullptr}};
}

Value stringsJSON(const std::vector<std::string> &List) {
  Array Out;
  for (const std::string &S : List)
    Out.push_back(fixed(S));
  return Out;
}

// Turns one kept scan into the object scanFrom reads. Observations and statuses are arrays read by
// position, so a change of their order or length has to be made in observationFrom as well,
// together with the format number that writeModuleMemos writes and acceptedModuleMemos expects.
std::optional<Value> scanJSON(const ModuleDependencyScanCache::KeptScan &K) {
  Array Observations;
  for (const Observation &O : K.Manifest.observations()) {
    auto Error = errorJSON(O.Error);
    if (!Error)
      return std::nullopt;
    Value Status = nullptr;
    if (O.Stat)
      Status = Array{fixed(O.Stat->Name),
                     hexNumber(O.Stat->Device),
                     hexNumber(O.Stat->Inode),
                     O.Stat->MTime,
                     hexNumber(O.Stat->Size),
                     int64_t(O.Stat->User),
                     int64_t(O.Stat->Group),
                     int64_t(O.Stat->Type),
                     int64_t(O.Stat->Perms),
                     O.Stat->ExposesExternalVFSPath};
    // Twelve elements: kind, path, error, status, text, digest, size, requested size, the three
    // flags and the entry type. A missing status is null in its place, so the later positions
    // never shift.
    Observations.push_back(Array{int64_t(O.K), fixed(O.Path), std::move(*Error),
                                 std::move(Status), fixed(O.Text),
                                 hexDigest(O.Digest), hexNumber(O.Size),
                                 O.RequestedSize, O.NullTerminated, O.Present,
                                 O.Binary, int64_t(O.EntryType)});
  }
  // The time is taken in whole microseconds and stored in nanoseconds: 1,500,000 microseconds
  // become 1,500,000,000. scanFrom divides by 1000 again, so the value survives the round trip on
  // clocks of differing resolution.
  int64_t RecordedAt = std::chrono::duration_cast<std::chrono::microseconds>(
                           K.Manifest.RecordedAt.time_since_epoch())
                           .count() *
                       1000;
  const tooling::CompileCommand &C = K.Command;
  return Value(Object{
      {"file", fixed(K.File)},
      {"command", Object{{"directory", fixed(C.Directory)},
                         {"file", fixed(C.Filename)},
                         {"output", fixed(C.Output)},
                         {"heuristic", fixed(C.Heuristic)},
                         {"arguments", stringsJSON(C.CommandLine)}}},
      {"main", hexDigest(K.MainDigest)},
      {"environment", hexDigest(K.EnvironmentDigest)},
      {"workingDirectory", fixed(K.Manifest.WorkingDirectory)},
      {"recordedAt", RecordedAt},
      {"sources", sourcesJSON(K.Manifest.Sources.get())},
      {"packages", packagesJSON(K.Manifest.Packages)},
      {"observations", std::move(Observations)},
      {"module", K.Result.ModuleName ? Value(fixed(*K.Result.ModuleName))
                                     : Value(nullptr)},
      {"requires", stringsJSON(K.Result.RequiredModules)},
      {"failure",
       K.Result.Failure ? Value(fixed(*K.Result.Failure)) : Value(nullptr)},
  });
}

std::optional<std::string> stringAt(const Object &O, llvm::StringRef Key) {
  if (auto S = O.getString(Key))
    return S->str();
  return std::nullopt;
}

// Appends to Out and stops at the first element that is not a string, leaving the earlier ones in
// place; the callers then discard the object being filled.
bool strings(const Value *V, std::vector<std::string> &Out) {
  const Array *A = V ? V->getAsArray() : nullptr;
  if (!A)
    return false;
  for (const Value &E : *A) {
    auto S = E.getAsString();
    if (!S)
      return false;
    Out.push_back(S->str());
  }
  return true;
}

// The inverse of one element of "observations". Every position is checked for its type before
// anything is used, and one bad field refuses the observation, which in turn makes scanFrom refuse
// the scan.
std::optional<Observation> observationFrom(const Value &V) {
  const Array *A = V.getAsArray();
  if (!A || A->size() != 12)
    return std::nullopt;
  const Array &E = *A;
  Observation O;
  auto Kind = E[0].getAsInteger();
  auto Path = E[1].getAsString();
  auto Text = E[4].getAsString();
  auto Size = fromHexNumber(&E[6]);
  auto Requested = E[7].getAsInteger();
  auto Null = E[8].getAsBoolean();
  auto Present = E[9].getAsBoolean();
  auto Binary = E[10].getAsBoolean();
  auto EntryType = E[11].getAsInteger();
  // The kind is cast to an enum further down, so its range is checked here while it is still a
  // plain integer.
  if (!Kind || *Kind < 0 || *Kind > 9 || !Path || !Text || !Size ||
      !Requested || !Null || !Present || !Binary || !EntryType ||
      !unhexDigest(&E[5], O.Digest))
    return std::nullopt;
  if (!E[2].getAsNull()) {
    const Array *Err = E[2].getAsArray();
    if (!Err || Err->size() != 2)
      return std::nullopt;
    auto Category = (*Err)[0].getAsString();
    auto Code = (*Err)[1].getAsInteger();
    if (!Category || !Code)
      return std::nullopt;
    // Going through uint32_t brings a negative code back unchanged: -5 becomes 4294967291 and then
    // -5 again as an int.
    if (*Category == "generic")
      O.Error = std::error_code(int(uint32_t(*Code)), std::generic_category());
    else if (*Category == "system")
      O.Error = std::error_code(int(uint32_t(*Code)), std::system_category());
    else
      return std::nullopt;
  }
  if (!E[3].getAsNull()) {
    const Array *S = E[3].getAsArray();
    // Ten fields, in the order in which scanJSON writes a status.
    if (!S || S->size() != 10)
      return std::nullopt;
    const Array &F = *S;
    auto Name = F[0].getAsString();
    auto Device = fromHexNumber(&F[1]);
    auto Inode = fromHexNumber(&F[2]);
    auto MTime = F[3].getAsInteger();
    auto FileSize = fromHexNumber(&F[4]);
    auto User = F[5].getAsInteger();
    auto Group = F[6].getAsInteger();
    auto Type = F[7].getAsInteger();
    auto Perms = F[8].getAsInteger();
    auto External = F[9].getAsBoolean();
    if (!Name || !Device || !Inode || !MTime || !FileSize || !User || !Group ||
        !Type || !Perms || !External)
      return std::nullopt;
    ModuleScanManifest::Status St;
    St.Name = Name->str();
    St.Device = *Device;
    St.Inode = *Inode;
    St.MTime = *MTime;
    St.Size = *FileSize;
    St.User = uint32_t(*User);
    St.Group = uint32_t(*Group);
    St.Type = llvm::sys::fs::file_type(uint32_t(*Type));
    St.Perms = uint32_t(*Perms);
    St.ExposesExternalVFSPath = *External;
    O.Stat = std::move(St);
  }
  O.K = ModuleScanManifest::Kind(*Kind);
  O.Path = Path->str();
  O.Text = Text->str();
  O.Size = *Size;
  O.RequestedSize = *Requested;
  O.NullTerminated = *Null;
  O.Present = *Present;
  O.Binary = *Binary;
  O.EntryType = llvm::sys::fs::file_type(uint32_t(*EntryType));
  return O;
}

// Rebuilds one scan, or gives nullopt when a field the scan depends on is missing or of the wrong
// type. It reads the shared document without changing it and fills only its own result, which lets
// adoptModuleMemos run it on several threads at once.
std::optional<ModuleDependencyScanCache::KeptScan> scanFrom(const Value &V) {
  const Object *O = V.getAsObject();
  if (!O)
    return std::nullopt;
  ModuleDependencyScanCache::KeptScan K;
  auto File = stringAt(*O, "file");
  const Object *Command = O->getObject("command");
  auto WorkingDirectory = stringAt(*O, "workingDirectory");
  auto RecordedAt = integer(O->get("recordedAt"));
  const Object *Sources = O->getObject("sources");
  const Array *Observations = O->getArray("observations");
  if (!File || !Command || !WorkingDirectory || !RecordedAt || !Sources ||
      !Observations || !unhexDigest(O->get("main"), K.MainDigest) ||
      !unhexDigest(O->get("environment"), K.EnvironmentDigest))
    return std::nullopt;
  auto Directory = stringAt(*Command, "directory");
  auto CommandFile = stringAt(*Command, "file");
  auto Output = stringAt(*Command, "output");
  auto Heuristic = stringAt(*Command, "heuristic");
  if (!Directory || !CommandFile || !Output || !Heuristic ||
      !strings(Command->get("arguments"), K.Command.CommandLine))
    return std::nullopt;
  K.Command.Directory = *Directory;
  K.Command.Filename = *CommandFile;
  K.Command.Output = *Output;
  K.Command.Heuristic = *Heuristic;
  for (const Value &E : *Observations) {
    auto Obs = observationFrom(E);
    if (!Obs)
      return std::nullopt;
    K.Manifest.add(std::move(*Obs));
  }
  // A manifest lacking an observation would vouch for less than the scan really read. The scan is
  // therefore taken only if the manifest still counts as complete and holds as many observations
  // as the array has elements.
  if (!K.Manifest.Complete ||
      K.Manifest.observations().size() != Observations->size())
    return std::nullopt;
  if (Sources->getBoolean("present").value_or(false)) {
    auto Roots = std::make_shared<ModuleInputSources>();
    if (!strings(Sources->get("managed"), Roots->Managed) ||
        !strings(Sources->get("system"), Roots->System) ||
        !strings(Sources->get("user"), Roots->User) ||
        !strings(Sources->get("toolchain"), Roots->Toolchain))
      return std::nullopt;
    K.Manifest.Sources = std::move(Roots);
  }
  if (!packagesFrom(O->getArray("packages"), K.Manifest.Packages))
    return std::nullopt;
  // A null "module" or "failure" is not a string, so getString finds nothing and the optional
  // field stays empty, just as it was when written.
  if (auto Module = O->getString("module"))
    K.Result.ModuleName = Module->str();
  if (const Array *Requires = O->getArray("requires"))
    for (const Value &R : *Requires)
      if (auto S = R.getAsString())
        K.Result.RequiredModules.push_back(S->str());
  if (auto Failure = O->getString("failure"))
    K.Result.Failure = Failure->str();
  K.Manifest.WorkingDirectory = *WorkingDirectory;
  K.Manifest.RecordedAt = std::chrono::system_clock::time_point(
      std::chrono::microseconds(*RecordedAt / 1000));
  K.File = *File;
  return K;
}

// Rebuilds the verdict on one module file: its key, the identity the file had and the identity of
// each input. A verdict with an empty input list is refused, as are malformed elements.
std::optional<ModuleValidationCache::Verdict> verdictFrom(const Value &V) {
  const Object *O = V.getAsObject();
  if (!O)
    return std::nullopt;
  auto Key = stringAt(*O, "key");
  auto Module = identityFrom(O->get("bmi"));
  const Array *Inputs = O->getArray("inputs");
  PackageMap Packages;
  if (!Key || !Module || !Inputs || Inputs->empty() ||
      !packagesFrom(O->getArray("packages"), Packages))
    return std::nullopt;
  auto E = std::make_shared<ModuleValidationCache::Entry>();
  E->Module = *Module;
  for (const Value &In : *Inputs) {
    const Array *T = In.getAsArray();
    if (!T || T->size() != 3)
      return std::nullopt;
    auto Path = (*T)[0].getAsString();
    auto Identity = identityFrom(&(*T)[1]);
    auto Package = (*T)[2].getAsString();
    if (!Path || !Identity || !Package)
      return std::nullopt;
    E->Inputs.push_back({Path->str(), *Identity, Package->str()});
  }
  return ModuleValidationCache::Verdict(*Key, std::move(E));
}

// ---- Reading the document ----

// A JSON reader for the memo document. llvm::json::parse copies every
// finished element again each time an array grows (its values cannot be
// moved without the risk of an exception), which on a document of a few
// megabytes with thousands of observations per scan costs more than all the
// rest of the start-up reading. This reader builds the same values, moving
// each element once; it accepts what llvm::json::parse accepts, except that
// it refuses a document nested deeper than any memo document is.
class DocumentReader {
public:
  // The reader keeps pointers into Text and copies nothing up front, so the buffer must outlive
  // the call to read().
  explicit DocumentReader(llvm::StringRef Text)
      : P(Text.begin()), End(Text.end()) {}

  std::optional<Value> read() {
    Value Out = nullptr;
    space();
    if (!value(Out, 0))
      return std::nullopt;
    // Only white space may follow the top-level value; anything else, such as a second value,
    // refuses the document.
    space();
    if (P != End)
      return std::nullopt;
    return Out;
  }

private:
  // A value that vectors move when they grow.
  struct Slot {
    Value V;
    explicit Slot(Value V) : V(std::move(V)) {}
    // Declaring the move operations also removes the copying ones, so a growing vector has nothing
    // to fall back on but moving. An exception thrown in spite of noexcept would end the process.
    Slot(Slot &&Other) noexcept : V(std::move(Other.V)) {}
    Slot &operator=(Slot &&Other) noexcept {
      V = std::move(Other.V);
      return *this;
    }
  };
  // Each nested array or object is one more recursion of value(), so this bounds the stack that a
  // deeply nested text can use. The top-level value has depth 0, and a value at depth 65 is
  // refused.
  static constexpr unsigned MaxDepth = 64;

  void space() {
    while (P != End && (*P == ' ' || *P == '\t' || *P == '\n' || *P == '\r'))
      ++P;
  }
  // Leaves P in place when the text does not match; the length is compared first so that the
  // comparison never reads past End.
  bool word(llvm::StringRef W) {
    if (size_t(End - P) < W.size() || llvm::StringRef(P, W.size()) != W)
      return false;
    P += W.size();
    return true;
  }

  // Reads one value starting exactly at P; callers skip white space before and after. On failure
  // Out may hold a partial value and P may stand anywhere, so each caller passes the failure on up
  // to read().
  bool value(Value &Out, unsigned Depth) {
    if (P == End || Depth > MaxDepth)
      return false;
    switch (*P) {
    case 'n':
      Out = nullptr;
      return word("null");
    case 't':
      Out = true;
      return word("true");
    case 'f':
      Out = false;
      return word("false");
    case '"': {
      ++P;
      std::string S;
      if (!string(S))
        return false;
      Out = std::move(S);
      return true;
    }
    case '[': {
      ++P;
      std::vector<Slot> Elements;
      space();
      if (P != End && *P == ']') {
        ++P;
        Out = Array{};
        return true;
      }
      while (true) {
        Value E = nullptr;
        // After a comma a value has to follow, so "[1,]" fails here: value() meets the bracket and
        // has no case for it.
        if (!value(E, Depth + 1))
          return false;
        Elements.emplace_back(std::move(E));
        space();
        if (P == End)
          return false;
        char C = *P++;
        if (C == ']')
          break;
        if (C != ',')
          return false;
        space();
      }
      Array A;
      // With the final size reserved, the pushes below never make the Array grow, and growing is
      // where its elements would be copied.
      A.reserve(Elements.size());
      for (Slot &E : Elements)
        A.push_back(std::move(E.V));
      Out = std::move(A);
      return true;
    }
    case '{': {
      ++P;
      Out = Object{};
      // O lives inside Out, so Out must not be assigned again while members are being read.
      Object &O = *Out.getAsObject();
      space();
      if (P != End && *P == '}') {
        ++P;
        return true;
      }
      while (true) {
        if (P == End || *P++ != '"')
          return false;
        std::string K;
        if (!string(K))
          return false;
        space();
        if (P == End || *P++ != ':')
          return false;
        space();
        // The value is read straight into its place in the object. That reference stays good
        // because nothing is added to O until the nested call returns. A repeated key finds the
        // same place again, so the last value wins.
        if (!value(O[std::move(K)], Depth + 1))
          return false;
        space();
        if (P == End)
          return false;
        char C = *P++;
        if (C == '}')
          return true;
        if (C != ',')
          return false;
        space();
      }
    }
    default:
      if (*P == '-' || (*P >= '0' && *P <= '9'))
        return number(Out);
      return false;
    }
  }

  // As llvm::json::parse reads numbers: an integer when the text is one and
  // fits, else a double.
  bool number(Value &Out) {
    std::string S;
    while (P != End && (llvm::isDigit(*P) || *P == '+' || *P == '-' ||
                        *P == 'e' || *P == 'E' || *P == '.'))
      S.push_back(*P++);
    char *Stop;
    errno = 0;
    // Three attempts, each of which must use up the whole text: "42" is a signed integer,
    // "18446744073709551615" overflows the first attempt and fits the second, and "1.5" stops both
    // at the dot and becomes a double.
    int64_t I = std::strtoll(S.c_str(), &Stop, 10);
    if (*Stop == '\0' && errno == 0) {
      Out = I;
      return true;
    }
    errno = 0;
    uint64_t U = std::strtoull(S.c_str(), &Stop, 10);
    // strtoull accepts a minus sign and wraps the value around, so a negative number too small for
    // int64_t is kept out here and read as a double.
    if (*Stop == '\0' && errno == 0 && !S.empty() && S[0] != '-') {
      Out = U;
      return true;
    }
    double D = std::strtod(S.c_str(), &Stop);
    if (*Stop != '\0' || S.empty())
      return false;
    Out = D;
    return true;
  }

  // Appends the UTF-8 form of a code point, in one to four bytes. U+20AC takes three: 0xE0 | 0x2 =
  // E2, 0x80 | 0x02 = 82 and 0x80 | 0x2C = AC.
  static void utf8(uint32_t Rune, std::string &Out) {
    if (Rune < 0x80) {
      Out.push_back(char(Rune));
    } else if (Rune < 0x800) {
      Out.push_back(char(0xC0 | (Rune >> 6)));
      Out.push_back(char(0x80 | (Rune & 0x3F)));
    } else if (Rune < 0x10000) {
      Out.push_back(char(0xE0 | (Rune >> 12)));
      Out.push_back(char(0x80 | ((Rune >> 6) & 0x3F)));
      Out.push_back(char(0x80 | (Rune & 0x3F)));
    } else {
      Out.push_back(char(0xF0 | (Rune >> 18)));
      Out.push_back(char(0x80 | ((Rune >> 12) & 0x3F)));
      Out.push_back(char(0x80 | ((Rune >> 6) & 0x3F)));
      Out.push_back(char(0x80 | (Rune & 0x3F)));
    }
  }
  bool hex4(uint16_t &Out) {
    if (End - P < 4)
      return false;
    uint16_t R = 0;
    for (int I = 0; I < 4; ++I) {
      unsigned D = llvm::hexDigitValue(*P++);
      if (D == ~0U)
        return false;
      R = uint16_t(R << 4 | D);
    }
    Out = R;
    return true;
  }
  // After "\u": one code point, lone surrogates read as U+FFFD.
  bool unicode(std::string &Out) {
    uint16_t First;
    if (!hex4(First))
      return false;
    while (true) {
      if (First < 0xD800 || First >= 0xE000) {
        utf8(First, Out);
        return true;
      }
      // A low half with no high half before it.
      if (First >= 0xDC00) {
        utf8(0xFFFD, Out);
        return true;
      }
      // A high half with no escape after it. P has not moved, so string() reads whatever follows
      // in the ordinary way.
      if (End - P < 2 || P[0] != '\\' || P[1] != 'u') {
        utf8(0xFFFD, Out);
        return true;
      }
      P += 2;
      uint16_t Second;
      if (!hex4(Second))
        return false;
      if (Second < 0xDC00 || Second >= 0xE000) {
        utf8(0xFFFD, Out);
        First = Second;
        continue;
      }
      // Each half carries ten bits above its base. For D83D and DE00 that is 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      utf8(0x10000 + ((uint32_t(First) - 0xD800) << 10) +
               (uint32_t(Second) - 0xDC00),
           Out);
      return true;
    }
  }
  // After the opening quote, up to and with the closing one.
  bool string(std::string &Out) {
    // Most strings have no escapes, so the leading run of plain characters is copied in one piece;
    // the loop below goes on byte by byte from the first quote, backslash or control character.
    const char *Run = P;
    while (P != End && *P != '"' && *P != '\\' && uint8_t(*P) >= 0x20)
      ++P;
    Out.assign(Run, P);
    while (true) {
      // The text ended before the closing quote, or a control character stands unescaped, which
      // JSON does not allow.
      if (P == End || uint8_t(*P) < 0x20)
        return false;
      char C = *P++;
      if (C == '"')
        return true;
      if (C != '\\') {
        Out.push_back(C);
        continue;
      }
      if (P == End)
        return false;
      char E = *P++;
      if (E == 'u') {
        if (!unicode(Out))
          return false;
        continue;
      }
      static constexpr llvm::StringLiteral Escaped = "\"\\/bfnrt";
      static constexpr llvm::StringLiteral Meant = "\"\\/\b\f\n\r\t";
      // The two tables run in parallel: "n" is at index 5 of Escaped, and index 5 of Meant is the
      // line feed.
      size_t At = Escaped.find(E);
      if (At == llvm::StringRef::npos)
        return false;
      Out.push_back(Meant[At]);
    }
  }

  // The next unread byte; every read of it is preceded by a check against End, as the text need
  // not end in a null byte.
  const char *P;
  const char *End;
};

// ---- The store ----

class Store {
public:
  explicit Store(llvm::StringRef Directory) : Directory(Directory.str()) {
    // Started in the body and not in the initializer list, so that the mutex, the condition
    // variable and the flags declared after Thread already exist when run() uses them.
    Thread = std::thread([this] { run(); });
  }

  // Stops the thread and then writes once more, so changes since its last round are kept. The join
  // comes first because the thread uses Versions without a lock. It also waits for a first read
  // still under way. Afterwards nothing is written periodically any more, but a later call still
  // writes.
  void flush() {
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      Stop = true;
    }
    Wake.notify_all();
    if (Thread.joinable())
      Thread.join();
    writeModuleMemos(Directory, Versions);
  }

  void await() {
    std::unique_lock<std::mutex> Lock(Mutex);
    // Waits for the kept memos to be adopted, but for two seconds at most: on a slow disk the
    // caller goes on without them. The predicate also covers a read that finished before the wait
    // began.
    Wake.wait_for(Lock, std::chrono::seconds(2), [&] { return Read; });
  }

private:
  void run() {
    // The parsed document is freed only after the waiters were let go.
    std::optional<llvm::json::Value> Document;
    readOnce(Document);
    {
      std::lock_guard<std::mutex> Lock(Mutex);
      // Set whatever readOnce came to, so that a missing or refused file does not hold the waiters
      // for the full two seconds.
      Read = true;
    }
    Wake.notify_all();
    Document.reset();
    std::unique_lock<std::mutex> Lock(Mutex);
    while (!Stop) {
      // There is no predicate, so a wake-up may come early; this costs little, since
      // writeModuleMemos returns at once when neither cache has changed. Stop is tested again
      // before writing because flush() does the last write itself.
      Wake.wait_for(Lock, std::chrono::seconds(30));
      if (Stop)
        break;
      // The lock is released during the write so that await() and flush() need not wait for the
      // disk. A Stop set meanwhile is seen by the loop condition once the lock is held again.
      Lock.unlock();
      writeModuleMemos(Directory, Versions);
      Lock.lock();
    }
  }

  // Reads and adopts the file of an earlier session. Each failure is logged and leaves the caches
  // as they are, so the session simply starts without memos. Kept receives the parsed document
  // after adoption, which leaves it to run() to decide when the time for freeing it is spent.
  void readOnce(std::optional<llvm::json::Value> &Kept) {
    auto Start = std::chrono::steady_clock::now();
    std::string Path = memoPath(Directory);
    auto Buffer = llvm::MemoryBuffer::getFile(Path);
    if (!Buffer) {
      log("Module memos: none kept in {0}", Directory);
      return;
    }
    std::optional<Value> Document = readModuleMemoDocument((*Buffer)->getBuffer());
    if (!Document) {
      log("Module memos: {0} could not be read; starting without them", Path);
      return;
    }
    if (!acceptedModuleMemos(*Document)) {
      log("Module memos: {0} was written by another engine or format; "
          "starting without them",
          Path);
      return;
    }
    ModuleMemoCounts Counts = adoptModuleMemos(*Document->getAsObject());
    Kept = std::move(*Document);
    auto Millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - Start)
                      .count();
    log("Module memos: {0} BMI verdicts and {1} scans kept from the last "
        "session ({2} unreadable), read in {3} ms; each is checked again "
        "before it is used",
        Counts.Verdicts, Counts.Scans, Counts.Unreadable, Millis);
  }

  std::string Directory;
  std::thread Thread;
  std::mutex Mutex;
  std::condition_variable Wake;
  bool Stop = false;
  bool Read = false;
  // What the last successful write covered. The thread uses it while it runs and flush() only
  // after the join, so it needs no lock.
  ModuleMemoVersions Versions;
};

// The pointer is returned by reference so that startModuleMemoStore can set it. StoreMutex has to
// be held for both reading and setting it.
Store *&theStore() {
  static Store *S = nullptr;
  return S;
}
std::mutex StoreMutex;

// The store once started, or null; it is never destroyed.
Store *startedStore() {
  // The lock covers only the reading of the pointer. Flushing and waiting happen after it is
  // released, so a long flush does not block other callers, and the pointer stays good because the
  // store is never deleted.
  std::lock_guard<std::mutex> Lock(StoreMutex);
  return theStore();
}

} // namespace

std::optional<Value> readModuleMemoDocument(llvm::StringRef Text) {
  // DocumentReader copies bytes from 0x80 up as they are, while llvm::json requires valid UTF-8 in
  // keys and strings, so the whole text is checked once beforehand.
  if (!llvm::json::isUTF8(Text))
    return std::nullopt;
  return DocumentReader(Text).read();
}

std::string memoPath(llvm::StringRef Directory) {
  llvm::SmallString<256> P(Directory);
  llvm::sys::path::append(P, "module-memos.json");
  return P.str().str();
}

bool acceptedModuleMemos(const Value &Document) {
  const Object *Top = Document.getAsObject();
  if (!Top)
    return false;
  // The format has to equal the number writeModuleMemos writes; a missing or different one refuses
  // the whole document before any entry is looked at.
  auto Format = integer(Top->get("format"));
  auto Engine = Top->getString("engine");
  // The engine's version carries the changed build's mark, so memos of an
  // earlier changed build are not taken for this one's.
  return Format && *Format == 2 && Engine && *Engine == versionString();
}

// Hands the readable entries to the two caches. A bad entry is counted and skipped, so one broken
// scan or verdict does not cost the others.
ModuleMemoCounts adoptModuleMemos(const Object &Top) {
  ModuleMemoCounts Counts;
  std::vector<ModuleValidationCache::Verdict> Verdicts;
  if (const Array *A = Top.getArray("verdicts"))
    for (const Value &V : *A) {
      if (auto Read = verdictFrom(V))
        Verdicts.push_back(std::move(*Read));
      else
        ++Counts.Unreadable;
    }
  std::vector<ModuleDependencyScanCache::KeptScan> Scans;
  if (const Array *A = Top.getArray("scans")) {
    // Scans are read on a few threads: one holds thousands of observations,
    // and the first requests of the session wait for all of them. Each
    // thread fills its own slots, so the order stays the file's.
    std::vector<std::optional<ModuleDependencyScanCache::KeptScan>> Read(
        A->size());
    // One thread per sixteen scans begun, four at most: 16 scans need one, 17 need two, 40 give 55
    // / 16 = 3. An empty array gives zero and takes the single-threaded branch.
    size_t Threads = std::min<size_t>(4, (A->size() + 15) / 16);
    auto ReadEvery = [&](size_t First) {
      // Thread First takes every Threads-th scan: with three threads the second reads 1, 4, 7 and
      // so on. No slot is written by two threads, so Read needs no lock.
      for (size_t I = First; I < A->size(); I += std::max<size_t>(Threads, 1))
        Read[I] = scanFrom((*A)[I]);
    };
    if (Threads <= 1) {
      ReadEvery(0);
    } else {
      std::vector<std::thread> Helpers;
      // Starts at 1 because the calling thread does share 0 itself.
      for (size_t T = 1; T < Threads; ++T)
        Helpers.emplace_back(ReadEvery, T);
      ReadEvery(0);
      // The helpers use Read, Threads and the array by reference, so all must have ended before
      // the results are collected and these locals go away.
      for (std::thread &H : Helpers)
        H.join();
    }
    for (auto &Scan : Read) {
      if (Scan)
        Scans.push_back(std::move(*Scan));
      else
        ++Counts.Unreadable;
    }
  }
  // Counted before the lists are moved into the caches, after which their sizes would say nothing.
  Counts.Verdicts = Verdicts.size();
  Counts.Scans = Scans.size();
  getModuleValidationCache().adopt(std::move(Verdicts));
  if (!Scans.empty())
    getModuleDependencyScanCache().adoptKept(std::move(Scans));
  return Counts;
}

// Writes both caches to the memo file if either changed since the write recorded in Versions.
// False means either that there was nothing to do or that writing failed; true means the new file
// is in place.
bool writeModuleMemos(llvm::StringRef Directory, ModuleMemoVersions &Versions) {
  ModuleValidationCache &Validation = getModuleValidationCache();
  ModuleDependencyScanCache &ScanCache = getModuleDependencyScanCache();
  // Comparing the counters is cheap and spares the copying of both caches in the usual round where
  // nothing happened.
  if (Validation.changes() == Versions.Validation &&
      ScanCache.stores() == Versions.Scans)
    return false;
  // The snapshots report the versions they belong to. Those are recorded after the write, not the
  // counters as they stand by then, so a change made while the file is being written leads to
  // another write next time.
  ModuleMemoVersions New;
  auto Verdicts = Validation.snapshot(New.Validation);
  auto Scans = ScanCache.snapshot(New.Scans);
  if (New.Validation == Versions.Validation && New.Scans == Versions.Scans)
    return false;

  Array VerdictArray;
  for (const auto &[Key, E] : Verdicts) {
    // A verdict on a reader's private copy, or on a file since replaced,
    // can serve no later session.
    llvm::StringRef ModuleFile = llvm::StringRef(Key).split('\0').first;
    // The key begins with the module file's path, up to the first null character. If the file has
    // no identity now, or another one than the verdict was made for, the verdict is dropped.
    auto Module = fileIdentityOf(ModuleFile);
    if (!Module || !(*Module == E->Module) ||
        llvm::sys::fs::exists(ModuleFile + ".lease"))
      continue;
    Array Inputs;
    for (const auto &In : E->Inputs)
      Inputs.push_back(
          Array{fixed(In.Path), identityJSON(In.Identity), fixed(In.Package)});
    VerdictArray.push_back(Object{{"key", fixed(Key)},
                                  {"bmi", identityJSON(E->Module)},
                                  {"inputs", std::move(Inputs)},
                                  {"packages", Array{}}});
  }
  Array ScanArray;
  for (const auto &K : Scans)
    if (auto V = scanJSON(K))
      ScanArray.push_back(std::move(*V));
  Value Document = Object{{"format", 2},
                          {"engine", versionString()},
                          {"verdicts", std::move(VerdictArray)},
                          {"scans", std::move(ScanArray)}};

  if (std::error_code EC = llvm::sys::fs::create_directories(
          Directory, /*IgnoreExisting=*/true, llvm::sys::fs::perms(0770))) {
    log("Module memos: cannot write {0}: {1}", Directory, EC.message());
    return false;
  }
  std::string Path = memoPath(Directory);
  int FD = -1;
  llvm::SmallString<256> Temporary;
  // The temporary file stands next to the final one, so the rename stays within one file system
  // and replaces the old memos in one step. Each percent sign becomes a random digit, which keeps
  // two processes sharing the directory from writing into the same file.
  if (llvm::sys::fs::createUniqueFile(Path + ".tmp-%%%%%%", FD, Temporary,
                                      llvm::sys::fs::OF_None, 0666)) {
    log("Module memos: cannot write {0}", Path);
    return false;
  }
  {
    // The stream owns the descriptor, and the block ends before the rename so that the file is
    // closed by then.
    llvm::raw_fd_ostream OS(FD, /*shouldClose=*/true);
    llvm::json::OStream J(OS, 0);
    J.value(Document);
    OS.flush();
    if (OS.has_error()) {
      // A raw_fd_ostream destroyed with an error still set ends the process, so the error is
      // cleared here; a full disk then costs only this write.
      OS.clear_error();
      llvm::sys::fs::remove(Temporary);
      return false;
    }
  }
  if (llvm::sys::fs::rename(Temporary, Path)) {
    llvm::sys::fs::remove(Temporary);
    return false;
  }
  // Reached only after the rename. After any earlier failure Versions keeps its old value, so the
  // next round sees the difference and tries again.
  Versions = New;
  vlog("Module memos written to {0}", Path);
  return true;
}

void startModuleMemoStore(llvm::StringRef Directory) {
  std::lock_guard<std::mutex> Lock(StoreMutex);
  // An empty directory means no store at all, and a second call is ignored even if it names
  // another directory.
  if (Directory.empty() || theStore())
    return;
  theStore() = new Store(Directory);
}

void flushModuleMemoStore() {
  if (Store *S = startedStore())
    S->flush();
}

// Returns at once when no store was started; otherwise the kept memos may still be missing
// afterwards, as the wait is bounded.
void awaitModuleMemos() {
  if (Store *S = startedStore())
    S->await();
}

} // namespace clangd
} // namespace clang
