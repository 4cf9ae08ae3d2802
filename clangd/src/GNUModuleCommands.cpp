//===--- GNUModuleCommands.cpp - Module commands written for GCC ---------===//

#include "GNUModuleCommands.h"
#include "support/Logger.h"
#include "clang/Basic/LangOptions.h"
#include "clang/Lex/Lexer.h"
#include "llvm/ADT/SmallString.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"

namespace clang {
namespace clangd {
namespace {

// Recognizes a GCC command that builds the installed std or std.compat module unit of libstdc++
// and adds the flag that turns off Clang's implicit module maps. The checks go from cheap to
// costly: arguments, file name, real paths of driver and unit, and last the unit's text, whose
// opening is examined with a raw lexer. A failed check returns false with the command unchanged;
// the command is edited only after the last one passes. No state is kept between calls.
constexpr uint64_t MaxProducerBytes = 131072;
constexpr size_t ExaminedBytes = 32768;
constexpr unsigned MaxConditionals = 64;

/// "gcc" or "g++" at Name's last occurrence, standing alone or as the last
/// dash-separated word with an optional numeric version after it.
bool driverWordAt(llvm::StringRef Name, llvm::StringRef Word) {
  // "x86_64-linux-gnu-g++-13" passes: a dash precedes the word and "-13" follows it. "clang++"
  // fails for "g++" because an 'n' precedes the match, and "gcc-ar" fails because "ar" is no
  // version.
  size_t At = Name.rfind(Word);
  if (At == llvm::StringRef::npos)
    return false;
  if (At != 0 && Name[At - 1] != '-')
    return false;
  llvm::StringRef Rest = Name.drop_front(At + Word.size());
  if (Rest.empty())
    return true;
  if (!Rest.consume_front("-") || Rest.empty() || !llvm::isDigit(Rest.front()))
    return false;
  return llvm::all_of(Rest, [](char C) { return llvm::isDigit(C) || C == '.'; });
}

bool anyEquals(llvm::ArrayRef<std::string> Args, llvm::StringRef Value) {
  return llvm::any_of(Args, [&](const std::string &A) { return A == Value; });
}

// CompareSize is false where the caller checks both sizes against the text it has read.
bool sameFile(const llvm::vfs::Status &A, const llvm::vfs::Status &B,
              bool CompareSize) {
  return A.getUniqueID() == B.getUniqueID() &&
         A.getLastModificationTime() == B.getLastModificationTime() &&
         (!CompareSize || A.getSize() == B.getSize());
}

} // namespace

bool isGCCDriverName(llvm::StringRef Driver) {
  llvm::StringRef Name = llvm::sys::path::filename(Driver);
  if (Name.size() >= 4 && Name.ends_with(".exe"))
    Name = Name.drop_back(4);
  if (Name.rfind("gcc") != llvm::StringRef::npos && driverWordAt(Name, "gcc"))
    return true;
  return driverWordAt(Name, "g++");
}

// Such flags mean the command already configures Clang's modules. The flag that
// disableImplicitModuleMaps adds is in the list too, so a translated command is not translated
// twice.
bool hasExplicitClangModuleInputs(llvm::ArrayRef<std::string> Args) {
  for (llvm::StringRef A : Args)
    if (A == "-fbuiltin-module-map" || A == "-fimplicit-module-maps" ||
        A == "-fno-implicit-module-maps" || A.starts_with("-fmodule-map-file") ||
        A.starts_with("-fmodule-file") || A.starts_with("-fprebuilt-module-path"))
      return true;
  return false;
}

void disableImplicitModuleMaps(std::vector<std::string> &Args) {
  // Arguments after "--" are taken as input files, so the flag goes before it; without a "--" the
  // search yields the end and the flag is appended.
  auto Separator = llvm::find(Args, "--");
  Args.insert(Separator, "-fno-implicit-module-maps");
}

// Accepts a text whose first tokens outside directives are "module; export module std;", or
// "std.compat" for Compat. What follows those tokens is not examined.
bool hasGNUStdProducerRole(llvm::StringRef Text, bool Compat) {
  // A copy, which the lexer needs to end in a NUL.
  std::string Examined = Text.take_front(ExaminedBytes).str();
  llvm::StringRef View = Examined;
  // Steps over a UTF-8 byte order mark, which would otherwise be lexed as part of the text.
  size_t Start = View.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  LangOptions LangOpts;
  LangOpts.CPlusPlus = true;
  // A raw lexer runs no preprocessor: comments are dropped, directives arrive as plain tokens, and
  // keywords such as export come as raw identifiers, so they are compared by spelling.
  Lexer Lex(SourceLocation(), LangOpts, Examined.data(),
            Examined.data() + Start, Examined.data() + Examined.size());
  struct Significant {
    tok::TokenKind Kind;
    std::string Text;
  };
  std::vector<Significant> Seen;
  // "module ; export module std ;" is six tokens; "." and "compat" make it eight.
  const size_t Wanted = Compat ? 8 : 6;
  unsigned Depth = 0;
  Token Tok;
  bool Pending = false; // Tok holds a token not yet looked at
  // Reaching the end of the examined text, even right after a token, means
  // the opening is not all there.
  auto Next = [&] { return !Lex.LexFromRawLexer(Tok) && Tok.isNot(tok::eof); };
  while (true) {
    if (!Pending && !Next())
      return false;
    Pending = false;
    if (Tok.is(tok::hash) && Tok.isAtStartOfLine()) {
      // The directive's name must be on the same line as the '#'; a lone '#' is refused.
      if (!Next() || Tok.isNot(tok::raw_identifier) || Tok.isAtStartOfLine())
        return false;
      llvm::StringRef Directive = Tok.getRawIdentifier();
      // Conditions are not evaluated, only nesting is counted; else branches leave the depth as it
      // is.
      if (Directive == "if" || Directive == "ifdef" || Directive == "ifndef") {
        if (++Depth > MaxConditionals)
          return false;
      } else if (Directive == "endif") {
        if (Depth == 0)
          return false;
        --Depth;
      }
      // The rest of the directive line.
      do {
        if (!Next())
          return false;
      } while (!Tok.isAtStartOfLine());
      // The end of a directive shows only once the first token of the next line has been read.
      // That token is kept for the next round, or it would be lost.
      Pending = true;
      continue;
    }
    // Whether a conditional block is active is unknown here, so it may hold directives, such as an
    // #include, but no other token.
    if (Depth != 0)
      return false;
    Seen.push_back({Tok.getKind(), Tok.is(tok::raw_identifier)
                                       ? Tok.getRawIdentifier().str()
                                       : std::string()});
    if (Seen.size() == Wanted)
      break;
  }
  auto Id = [](const char *S) { return Significant{tok::raw_identifier, S}; };
  auto Punct = [](tok::TokenKind K) { return Significant{K, ""}; };
  std::vector<Significant> Expected = {Id("module"), Punct(tok::semi),
                                       Id("export"), Id("module"), Id("std")};
  if (Compat) {
    Expected.push_back(Punct(tok::period));
    Expected.push_back(Id("compat"));
  }
  Expected.push_back(Punct(tok::semi));
  // Expected has exactly Wanted entries in both cases, so the indexes line up.
  for (size_t I = 0; I < Wanted; ++I)
    if (Seen[I].Kind != Expected[I].Kind || Seen[I].Text != Expected[I].Text)
      return false;
  return true;
}

bool translateGNUStdModuleProducer(tooling::CompileCommand &Command,
                                   llvm::StringRef ModuleUnit,
                                   llvm::vfs::FileSystem &FS) {
  const std::vector<std::string> &Args = Command.CommandLine;
  // -fno-modules rules the command out wherever it stands, even before -fmodules.
  if (Args.empty() || !anyEquals(Args, "-fmodules") ||
      anyEquals(Args, "-fno-modules") || hasExplicitClangModuleInputs(Args))
    return false;
  for (size_t I = 1; I < Args.size(); ++I) {
    llvm::StringRef A = Args[I];
    if (A.starts_with("-fmodule-header") || A.starts_with("-x="))
      return false;
    // Only plain C++ is accepted as an explicit language, as "-x c++" or "-xc++"; "-x c++-module"
    // is refused. The value is skipped so that it is not looked at as an argument.
    if (A == "-x") {
      if (I + 1 >= Args.size() || Args[I + 1] != "c++")
        return false;
      ++I;
      continue;
    }
    if (A.starts_with("-x") && A != "-xc++")
      return false;
  }
  llvm::StringRef Name = llvm::sys::path::filename(ModuleUnit);
  bool Compat = Name == "std.compat.cc";
  if (!Compat && Name != "std.cc")
    return false;

  llvm::SmallString<256> Driver;
  // getRealPath returns an error code, so true means failure. The resolved name is judged, so a
  // link called c++ that leads to g++-15 counts as GCC.
  if (FS.getRealPath(Args.front(), Driver) || !isGCCDriverName(Driver))
    return false;
  llvm::StringRef Bin = llvm::sys::path::parent_path(Driver);
  if (llvm::sys::path::filename(Bin) != "bin")
    return false;
  llvm::SmallString<256> Real;
  if (FS.getRealPath(ModuleUnit, Real))
    return false;
  // Ties the unit to the driver's own installation: for /usr/bin/g++-15 the prefix is
  // /usr/include/c++.
  llvm::SmallString<256> Prefix(llvm::sys::path::parent_path(Bin));
  llvm::sys::path::append(Prefix, "include", "c++");
  llvm::StringRef Rest = Real;
  if (!Rest.consume_front(Prefix) || !Rest.consume_front("/"))
    return false;
  // With that prefix, /usr/include/c++/15/bits/std.cc leaves Version "15" and Tail "bits/std.cc".
  // Equal sizes mean that no slash followed the version.
  auto [Version, Tail] = Rest.split('/');
  if (Version.empty() || Version.size() == Rest.size() ||
      !llvm::all_of(Version, [](char C) { return llvm::isDigit(C) || C == '.'; }))
    return false;
  if (Tail != (Compat ? "bits/std.compat.cc" : "bits/std.cc"))
    return false;

  // The file is read only when it is small, and only while it stays the
  // file that was looked at.
  auto Before = FS.status(ModuleUnit);
  if (!Before || !Before->isRegularFile() || Before->getSize() > MaxProducerBytes)
    return false;
  auto File = FS.openFileForRead(ModuleUnit);
  if (!File)
    return false;
  auto Opened = (*File)->status();
  // The path could have been given another file between the status call and the open, so the
  // handle is compared with what was seen first.
  if (!Opened || !Opened->isRegularFile() || !sameFile(*Opened, *Before, true))
    return false;
  // Marked volatile so that the contents are read into memory instead of mapped, and a later write
  // to the file cannot change the text under the lexer.
  auto Buffer = (*File)->getBuffer(ModuleUnit, Opened->getSize(),
                                   /*RequiresNullTerminator=*/true,
                                   /*IsVolatile=*/true);
  if (!Buffer)
    return false;
  llvm::StringRef Text = (*Buffer)->getBuffer();
  if (Text.size() > MaxProducerBytes || Text.size() != Opened->getSize())
    return false;
  // Both the open handle and the path are looked at again: the handle shows a file rewritten
  // during the read, the path one that was replaced.
  auto OpenedAfter = (*File)->status();
  auto After = FS.status(ModuleUnit);
  if (!OpenedAfter || !After || !sameFile(*OpenedAfter, *Opened, false) ||
      !sameFile(*After, *Opened, false) ||
      OpenedAfter->getSize() != Text.size() || After->getSize() != Text.size())
    return false;
  llvm::SmallString<256> RealAgain;
  // A link on the way to the unit may have been redirected since the layout check, which would
  // void its result.
  if (FS.getRealPath(ModuleUnit, RealAgain) || RealAgain != Real)
    return false;
  if (!hasGNUStdProducerRole(Text, Compat))
    return false;

  // Args refers to this same vector, so the insertion comes after its last use.
  disableImplicitModuleMaps(Command.CommandLine);
  vlog("GNU installed standard-module producer: disabling implicit Clang "
       "module maps");
  return true;
}

} // namespace clangd
} // namespace clang
