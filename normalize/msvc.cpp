// cl-style translation into the engine's clang arguments.
#include "normalize/msvc.h"

#include <algorithm>
#include <array>
#include <format>
#include <string_view>

#include "base/path.h"
#include "normalize/gnu.h"
#include "spec/options.h"

namespace normalize {

namespace {

using namespace std::string_view_literals;

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> SWITCHES = {{
    {"arch:AVX", "-mavx"},
    {"arch:AVX2", "-mavx2"},
    {"Zc:char8_t", "-fchar8_t"},
    {"Zc:char8_t-", "-fno-char8_t"},
    {"Zc:wchar_t-", "-fno-wchar"},
    {"Zc:twoPhase-", "-fdelayed-template-parsing"},
    {"Zc:trigraphs", "-ftrigraphs"},
    {"Zc:alignedNew-", "-fno-aligned-allocation"},
    {"Zc:sizedDealloc-", "-fno-sized-deallocation"},
    {"Zc:threadSafeInit-", "-fno-threadsafe-statics"},
}};

constexpr std::array NOT_FORWARDED = {"fp:"sv, "favor:"sv, "fastfail"sv, "fsanitize"sv, "fno-sanitize"sv};
constexpr std::array MODULE_BUILD = {
    "-fmodule-file="sv,        "-fmodule-output"sv, "-fprebuilt-module-path="sv,
    "-fmodules-reduced-bmi"sv, "-fmodules"sv,       "-fexperimental-modules-reduced-bmi"sv};
constexpr std::array FORWARDED = {"-f"sv, "-m"sv, "-Wno-"sv,    "--target="sv, "-std="sv,     "-D"sv,
                                  "-U"sv, "-I"sv, "-isystem"sv, "-iquote"sv,   "-idirafter"sv};

bool starts_with_any(std::string_view text, std::span<std::string_view const> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// Appends an argument written for clang when the engine keeps its kind; a
// standard goes in as clang spells it. True when it was a standard.
bool gnu_argument(std::string_view argument, std::vector<std::string>& out) {
  if (starts_with_any(argument, MODULE_BUILD) || !starts_with_any(argument, FORWARDED)) return false;
  if (argument.starts_with("-std=")) {
    out.push_back(std::format("-std={}", clang_standard(argument.substr(5))));
    return true;
  }
  out.emplace_back(argument);
  return false;
}

// The text after "std:c++" of a /std: option.
std::string standard_of(std::string_view version) {
  if (version == "23" || version == "23preview") return "-std=c++23";
  if (version == "latest") return "-std=c++26";
  return std::format("-std=c++{}", version);
}

}  // namespace

std::vector<std::string> translate_msvc(MsvcInput const& input) {
  constexpr auto WINDOWS = base::PathStyle::windows;
  std::string source = base::normalize_path(input.source, WINDOWS);
  std::vector<std::string> out{"--no-default-config"};
  std::string_view runtime = "static";
  bool standard_given = false;

  std::span<std::string const> arguments = input.arguments;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    auto next = [&]() -> std::string const* { return i + 1 < arguments.size() ? &arguments[++i] : nullptr; };
    if (a == "/link" || a == "-link") break;
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
    if (base::same_path(base::join_path(input.directory, a, WINDOWS), source, true)) continue;
    std::string_view n = a.substr(1);

    if (n.starts_with("clang:")) {
      standard_given = gnu_argument(n.substr(6), out) || standard_given;
    } else if (a.starts_with("--target=") || a.starts_with("-Wno-")) {
      gnu_argument(a, out);
    } else if ((a.starts_with("-f") && !starts_with_any(n, NOT_FORWARDED)) || a.starts_with("-m")) {
      standard_given = gnu_argument(a, out) || standard_given;
    } else if (spec::msvc_takes_separate_value(n)) {
      std::string const* value = next();
      // An empty value goes with its option: "-I" alone would take the
      // engine's next argument as its directory.
      if (value == nullptr || value->empty()) continue;
      if (n == "D" || n == "U" || n == "I") {
        out.push_back(std::format("-{}{}", n, *value));
      } else if (n == "FI") {
        out.emplace_back("-include");
        out.push_back(*value);
      } else if (n == "external:I" || n == "imsvc") {
        out.emplace_back("-isystem");
        out.push_back(*value);
      }
    } else if (n[0] == 'D' || n[0] == 'U' || n[0] == 'I') {
      out.push_back(std::format("-{}{}", n[0], n.substr(1)));
    } else if (n.starts_with("FI") || n.starts_with("external:I") || n.starts_with("imsvc")) {
      std::string_view prefix = n.starts_with("FI") ? "FI"sv : n.starts_with("imsvc") ? "imsvc"sv : "external:I"sv;
      std::string value(n.substr(prefix.size()));
      if (value.empty()) {
        std::string const* following = next();
        if (following == nullptr) continue;
        value = *following;
      }
      out.emplace_back(prefix == "FI" ? "-include" : "-isystem");
      out.push_back(std::move(value));
    } else if (n.starts_with("std:c++")) {
      out.push_back(standard_of(n.substr(7)));
      standard_given = true;
    } else if (n.starts_with("EH")) {
      bool off = a.ends_with('-');
      out.emplace_back(off ? "-fno-cxx-exceptions" : "-fcxx-exceptions");
      out.emplace_back(off ? "-fno-exceptions" : "-fexceptions");
    } else if (n == "MD") {
      runtime = "dll";
    } else if (n == "MT") {
      runtime = "static";
    } else if (n == "MDd") {
      runtime = "dll_dbg";
    } else if (n == "MTd") {
      runtime = "static_dbg";
    } else if (n == "GR-") {
      out.emplace_back("-fno-rtti");
    } else if (n == "J") {
      out.emplace_back("-funsigned-char");
    } else if (n.starts_with("Zp")) {
      out.push_back(std::format("-fpack-struct={}", n.size() > 2 ? n.substr(2) : "1"sv));
    } else if (auto row = std::ranges::find(SWITCHES, n, &std::pair<std::string_view, std::string_view>::first);
               row != SWITCHES.end()) {
      out.emplace_back(row->second);
    } else if (n.starts_with("arch:AVX512")) {
      out.emplace_back("-mavx512f");
    }
  }

  if (!standard_given) out.emplace_back("-std=c++14");
  out.push_back(std::format("-fms-runtime-lib={}", runtime));
  if (input.facts != nullptr) {
    auto extra = windows_msvc_arguments(*input.facts, out, input.no_aligned_allocation);
    out.insert(out.end(), extra.begin(), extra.end());
  }
  end_compile_command(out, input.importable);
  return out;
}

}  // namespace normalize
