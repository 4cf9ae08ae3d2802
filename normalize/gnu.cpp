// GNU-style translation, the Windows MSVC arguments and kit arguments.
#include "normalize/gnu.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <format>
#include <optional>

#include "base/path.h"

namespace normalize {

namespace {

using namespace std::string_view_literals;

bool starts_with_any(std::string_view text, std::span<std::string_view const> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// Whole arguments only: "-o" matches here, "-omain.o" does not.
bool is_any(std::string_view text, std::span<std::string_view const> names) {
  return std::ranges::find(names, text) != names.end();
}

bool any_starts_with(std::span<std::string const> arguments, std::string_view prefix) {
  return std::ranges::any_of(arguments, [&](std::string const& a) { return a.starts_with(prefix); });
}

// Options whose value is the next argument; both are dropped, so "-Xclang" takes whatever it
// passed on along with it. The joined spellings are left to dropped_alone.
constexpr std::array WITH_VALUE = {"-o"sv, "-x"sv, "-Xclang"sv, "-MF"sv, "-MT"sv, "-MQ"sv};
constexpr std::array DROPPED_EXACT = {"-c"sv,   "--precompile"sv, "-MD"sv,
                                      "-MMD"sv, "-MP"sv,          "-fmodules-embed-all-files"sv};
// Module-build options no engine takes; "-fmodules-ts" and "-fno-modules-ts"
// among them, which clang removed (clang-22 refuses them as unknown).
constexpr std::array MODULE_BUILD_PREFIXES = {"-fmodule-file="sv, "-fprebuilt-module-path="sv, "-fmodule-output"sv,
                                              "-fmodules-reduced-bmi"sv, "-fexperimental-modules-reduced-bmi"sv};
constexpr std::array REMOVED_MODULE_OPTIONS = {"-fmodules-ts"sv, "-fno-modules-ts"sv};
// Dropped only when the toolchain is GCC. For another family "-fmodules" stays in the command.
constexpr std::array GCC_MODULE_OPTIONS = {"-fmodules"sv, "-fno-modules"sv, "-fmodule-only"sv, "-fmodule-lazy"sv,
                                           "-fno-module-lazy"sv};
// Matched by prefix, so "-fmodule-header=user" goes as well as the bare "-fmodule-header".
constexpr std::array GCC_PREFIXES = {"-fmodule-mapper="sv,
                                     "-fdeps-format="sv,
                                     "-fdeps-file="sv,
                                     "-fdeps-target="sv,
                                     "-fmodule-header"sv,
                                     "-flang-info-"sv,
                                     "-B"sv};

// Warnings of clang's pedantic set that g++ -Wpedantic does not have (g++
// accepts __COUNTER__, a comma pasted before an empty __VA_ARGS__ and an
// unnamed struct inside an anonymous union silently). Under the project's
// -Werror they would be errors its own compiler never gives.
constexpr std::array PEDANTIC = {"-Wpedantic"sv, "-pedantic"sv, "-pedantic-errors"sv};
constexpr std::array CLANG_ONLY_PEDANTIC = {"-Wno-c2y-extensions"sv, "-Wno-gnu-zero-variadic-macro-arguments"sv,
                                            "-Wno-nested-anon-types"sv};

// Recognizes arguments that can be dropped without touching the next one: joined spellings and
// plain switches.
bool dropped_alone(std::string_view a) {
  // "-omain.o" is an output and goes; a bare "-o" has size 2 and is handled with its value. Clang
  // options such as "-objcmt-migrate-all" begin with the same letters and are kept.
  if (a.starts_with("-o") && a.size() > 2 && !a.starts_with("-objc")) return true;
  if ((a.starts_with("-MF") || a.starts_with("-MT") || a.starts_with("-MQ")) && a.size() > 3) return true;
  if (a.starts_with("-x") && a.size() > 2) return true;
  if (is_any(a, DROPPED_EXACT)) return true;
  // A response file holding a module map, such as "@a.cpp.o.modmap". Other "@" files stay in the
  // command.
  return a.size() >= 7 && a.starts_with('@') && a.ends_with(".modmap");
}

// The leading decimal number of a version text.
std::optional<int> major_version(std::string_view version) {
  int major = 0;
  // Reading stops at the first character that is no digit, so "13.2.0" gives 13. Text that does
  // not start with a number, or one too large for int, gives no value.
  auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (error != std::errc() || end == version.data()) return std::nullopt;
  return major;
}

// The standard GCC uses when the command names none. No value means that no option is added and
// clang's own default applies. For C++, 16 gives gnu++20, 13 gives nothing, 9 gives gnu++14 and 5
// gives gnu++98; for C, 15 gives gnu23, 12 nothing and 7 gnu11.
std::optional<std::string_view> gcc_default_standard(int major, bool c_language) {
  if (c_language) {
    if (major >= 15) return "gnu23";
    if (major <= 7) return "gnu11";
    return std::nullopt;
  }
  if (major >= 16) return "gnu++20";
  if (major >= 11) return std::nullopt;
  if (major >= 6) return "gnu++14";
  return "gnu++98";
}

// An argument of the form -std=... with its standard as clang spells it.
std::string respelled_standard(std::string_view argument) {
  // Other arguments, "--std=" among them, come back unchanged.
  if (!argument.starts_with("-std=")) return std::string(argument);
  return std::format("-std={}", clang_standard(argument.substr(5)));
}

}  // namespace

// Takes the bare standard, without "-std=" or "/std:". A spelling not listed here passes through
// as it is, the empty one included.
std::string clang_standard(std::string_view standard) {
  if (standard == "c++latest") return "c++26";
  if (standard == "gnu++latest") return "gnu++26";
  if (standard == "c++23preview") return "c++23";
  return std::string(standard);
}

// Turns a project's compile command into one for clang: first it filters the arguments, then adds
// what the toolchain implies, then the common ending. The compiler and the source are left out of
// the result. Without facts only the filtering and the ending happen.
std::vector<std::string> translate_gnu(GnuInput const& input) {
  toolchain::ToolchainFacts const* facts = input.facts;
  bool gcc = facts != nullptr && facts->family == spec::Family::gcc;
  auto style = base::host_path_style();
  bool fold = base::host_folds_case();
  std::string source = base::normalize_path(input.source, style);

  std::vector<std::string> out;
  std::span<std::string const> arguments = input.arguments;
  // Argument 0 is the compiler.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    if (is_any(a, WITH_VALUE)) {
      // Skips the value unread, so an output path is not taken for the source below. When the
      // option comes last, the index passes the end and the loop stops.
      ++i;
      continue;
    }
    if (dropped_alone(a)) continue;
    // A relative path counts from the command's directory, so "a.cpp" and "./a.cpp" have to be
    // joined to it before the comparison; letter case follows the host. Inputs other than the
    // source stay.
    if (!a.starts_with('-') && base::same_path(base::join_path(input.directory, a, style), source, fold)) {
      continue;
    }
    if (starts_with_any(a, MODULE_BUILD_PREFIXES) || is_any(a, REMOVED_MODULE_OPTIONS)) continue;
    if (gcc && (is_any(a, GCC_MODULE_OPTIONS) || starts_with_any(a, GCC_PREFIXES))) continue;
    out.push_back(respelled_standard(a));
  }

  if (gcc) {
    bool has_standard = any_starts_with(out, "-std=") || any_starts_with(out, "--std=");
    // C++ in modular mode with no standard of its own gets none here, while C gets GCC's default
    // in either mode. An explicit standard, in either spelling, is kept.
    if (!(has_standard || (!input.c_language && input.modular))) {
      if (auto major = major_version(facts->version)) {
        if (auto standard = gcc_default_standard(*major, input.c_language)) {
          out.push_back(std::format("-std={}", *standard));
        }
      }
    }
    if (std::ranges::any_of(out, [](std::string const& a) { return is_any(a, PEDANTIC); })) {
      // Placed after the project's own options because the later of two warning options wins in
      // clang; before "-Wpedantic" they would be undone.
      out.insert(out.end(), CLANG_ONLY_PEDANTIC.begin(), CLANG_ONLY_PEDANTIC.end());
    }
    // Keeps clang from reading a configuration file of the machine, which could add options the
    // project never gave.
    out.emplace_back("--no-default-config");
    if (!facts->target.empty() && !any_starts_with(out, "--target=")) {
      out.push_back(std::format("--target={}", facts->target));
    }
    // Named outright, since clang's default library depends on the target and may be libc++.
    out.emplace_back("-stdlib=libstdc++");
    // A MinGW root takes precedence: the install directory is then not used, even when the command
    // brings its own sysroot and nothing is added. Otherwise clang is pointed at exactly this GCC
    // installation instead of choosing one it finds.
    if (!facts->mingw_root.empty()) {
      if (!any_starts_with(out, "--sysroot")) out.push_back(std::format("--sysroot={}", facts->mingw_root));
    } else if (!facts->gcc_install_directory.empty()) {
      out.push_back(std::format("--gcc-install-dir={}", facts->gcc_install_directory));
    }
  }
  // Applies whatever the family, for targets such as "x86_64-pc-windows-msvc". The arguments so
  // far are passed along so that nothing already chosen is added twice.
  if (facts != nullptr && facts->target.find("windows-msvc") != std::string::npos) {
    auto extra = windows_msvc_arguments(*facts, out, input.no_aligned_allocation);
    out.insert(out.end(), extra.begin(), extra.end());
  }
  end_compile_command(out, input.importable);
  return out;
}

// Must come after all other options. Clang applies "-x" to the inputs named after it, so the
// source has to follow this ending to be read as a module interface.
void end_compile_command(std::vector<std::string>& out, bool importable) {
  out.emplace_back(COMPILE_ONLY);
  if (importable) {
    out.emplace_back("-x");
    out.emplace_back("c++-module");
  }
}

// Returns only the additions and leaves `chosen` as it is; the caller appends them. Each fact that
// is empty adds nothing, and what the command already says takes precedence over the facts.
std::vector<std::string> windows_msvc_arguments(toolchain::ToolchainFacts const& facts,
                                                std::span<std::string const> chosen, bool no_aligned_allocation) {
  std::vector<std::string> out;
  // Looks at the command and at what was added so far.
  auto present = [&](std::string_view prefix) {
    return any_starts_with(chosen, prefix) || any_starts_with(out, prefix);
  };
  if (!facts.target.empty() && !any_starts_with(chosen, "--target=") && !any_starts_with(chosen, "-target")) {
    out.push_back(std::format("--target={}", facts.target));
  }
  // Clang derives _MSC_VER from this version, and Microsoft's headers decide by that macro what
  // they offer.
  if (!facts.ms_compatibility_version.empty() && !present("-fms-compatibility-version=")) {
    out.push_back(std::format("-fms-compatibility-version={}", facts.ms_compatibility_version));
  }
  if (facts.msvc) {
    if (!facts.msvc->tools_directory.empty() && !present("-Xmicrosoft-visualc-tools-root")) {
      // Option and value are two arguments and have to stay next to each other.
      out.emplace_back("-Xmicrosoft-visualc-tools-root");
      out.push_back(facts.msvc->tools_directory);
    }
    if (!facts.msvc->sdk_root.empty() && !present("-Xmicrosoft-windows-sdk-root")) {
      out.emplace_back("-Xmicrosoft-windows-sdk-root");
      out.push_back(facts.msvc->sdk_root);
      // The version is added only together with the root from the same facts. If the command names
      // its own root, neither is added, so that one SDK's version is not combined with another's
      // folder.
      if (!facts.msvc->sdk_version.empty()) {
        out.emplace_back("-Xmicrosoft-windows-sdk-version");
        out.push_back(facts.msvc->sdk_version);
      }
    }
  }
  if (no_aligned_allocation && facts.stdlib && facts.stdlib->name == "msvc-stl" &&
      !present("-fno-aligned-allocation") && !present("-faligned-allocation")) {
    // With aligned allocation off, clang no longer defines __cpp_aligned_new, so the macro is
    // defined by hand and the library's headers still see the feature. Either spelling of the
    // option in the command prevents both additions.
    out.emplace_back("-fno-aligned-allocation");
    out.emplace_back("-D__cpp_aligned_new=201606L");
  }
  return out;
}

// The last standard wins, as it does for the compilers, and none gives an empty string. Both
// prefixes are five characters long, so "/std:c++latest" and "-std=c++latest" both give "c++26".
std::string language_standard_of(std::span<std::string const> arguments) {
  std::string standard;
  for (std::string_view a : arguments) {
    if (a.size() < 5) continue;
    if (a.starts_with("-std=")) {
      standard = clang_standard(a.substr(5));
    } else if (a.starts_with("/std:")) {
      standard = clang_standard(a.substr(5));
    }
  }
  return standard;
}

// Builds a command from a kit alone, with no project arguments. The kit's own arguments come after
// "-std=", so a standard among them overrides the one passed in. An empty standard means c++26.
std::vector<std::string> kit_arguments(spec::Kit const& kit, std::string_view standard, std::string_view sdk) {
  std::vector<std::string> out;
  out.emplace_back("--no-default-config");
  out.push_back(std::format("--target={}", kit.target));
  out.push_back(std::format("-std={}", standard.empty() ? "c++26"sv : standard));
  out.insert(out.end(), kit.arguments.begin(), kit.arguments.end());
  for (std::string const& directory : kit.system_include_directories) {
    out.emplace_back("-isystem");
    out.push_back(directory);
  }
  if (kit.sysroot) out.push_back(std::format("--sysroot={}", *kit.sysroot));
  // The SDK path is used only when the kit asks for one; for other kits it is ignored.
  if (!sdk.empty() && spec::requires_macos_sdk(kit)) {
    out.emplace_back("-isysroot");
    out.emplace_back(sdk);
  }
  out.emplace_back(COMPILE_ONLY);
  return out;
}

// Keeps only what changes the meaning of the code: include paths, macros, forced includes, the
// standard and a few language switches. Anything not listed falls away, inputs and warnings
// included. "cl /nologo /I inc /DX=1 /std:c++20 a.cpp" becomes "-I inc -DX=1 -std=c++20".
std::vector<std::string> semantic_subset(std::span<std::string const> arguments) {
  constexpr std::array GNU_PAIRS = {"-I"sv, "-D"sv, "-U"sv, "-iquote"sv, "-isystem"sv, "-include"sv, "-idirafter"sv};
  // cl's separate forms, respelled: clang in GNU mode reads "/I" as a file.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> MSVC_PAIRS = {
      {{"/I", "-I"}, {"/D", "-D"}, {"/U", "-U"}, {"/FI", "-include"}}};
  constexpr std::array KEPT_PREFIXES = {"-I"sv, "-iquote"sv,  "-isystem"sv,  "-idirafter"sv,  "-D"sv,
                                        "-U"sv, "-include"sv, "-fchar8_t"sv, "-fno-char8_t"sv};
  std::vector<std::string> out;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    bool has_next = i + 1 < arguments.size();
    // The precompiled header is the build's, not the engine's; its file must
    // not stay behind as an input or as the value of the next kept option.
    if (a == "-include-pch") {
      // Has to be handled before the prefixes below, where "-include" would match it and keep it.
      ++i;
      continue;
    }
    if (is_any(a, GNU_PAIRS)) {
      // Without its value the option would take whatever the planner puts
      // after the subset.
      if (has_next) {
        out.emplace_back(a);
        out.push_back(arguments[++i]);
      }
      continue;
    }
    // Matches the separate form only; "/Iinc" goes on to the joined forms below.
    auto msvc_pair = std::ranges::find(MSVC_PAIRS, a, &std::pair<std::string_view, std::string_view>::first);
    if (msvc_pair != MSVC_PAIRS.end()) {
      if (has_next) {
        out.emplace_back(msvc_pair->second);
        out.push_back(arguments[++i]);
      }
      continue;
    }
    if (a.starts_with("-std=")) {
      out.push_back(respelled_standard(a));
    } else if (starts_with_any(a, KEPT_PREFIXES) || a == "-fno-rtti" || a == "-fno-exceptions" || a == "-nostdinc" ||
               a == "-nostdinc++" || a == "-nostdlibinc") {
      out.emplace_back(a);
    } else if (a.starts_with("/I") || a.starts_with("/D") || a.starts_with("/U")) {
      // The letter after the slash is reused: "/DNAME=1" gives 'D' and "NAME=1", hence "-DNAME=1".
      out.push_back(std::format("-{}{}", a[1], a.substr(2)));
    } else if (a.starts_with("/FI")) {
      // Separate, so a file named "-pch…" cannot spell "-include-pch".
      out.emplace_back("-include");
      out.emplace_back(a.substr(3));
    } else if (a.starts_with("/std:c++")) {
      // Only C++ standards are taken over from cl; "/std:c17" is dropped.
      out.push_back(std::format("-std={}", clang_standard(a.substr(5))));
    }
  }
  return out;
}

// Gives the command's target when the command also switches off the standard include folders, and
// an empty string otherwise. The last target wins, in any of its three spellings.
std::string own_facts_target(std::span<std::string const> arguments) {
  std::string target;
  bool own_folders = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    if (a == "-nostdinc" || a == "-nostdlibinc") {
      own_folders = true;
    } else if (a.starts_with("--target=")) {
      target = a.substr(9);
    } else if ((a == "--target" || a == "-target") && i + 1 < arguments.size()) {
      target = arguments[++i];
    }
  }
  // Decided after the whole scan, because the target may come before or after the switch.
  return own_folders ? target : std::string();
}

}  // namespace normalize
