// Structuring compile arguments into semantic options.
#include "spec/options.h"

#include <algorithm>
#include <array>
#include <format>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"

namespace spec {

namespace {

using namespace std::string_view_literals;

// An option alone, or an option and its separate value.
using Group = std::vector<std::string>;

constexpr std::array GNU_SEPARATE = {
    "-o"sv,       "-MF"sv,          "-MT"sv,       "-MQ"sv,       "-x"sv,       "-Xclang"sv,     "-Xpreprocessor"sv,
    "-D"sv,       "-U"sv,           "-I"sv,        "-iquote"sv,   "-isystem"sv, "-idirafter"sv,  "-include"sv,
    "-imacros"sv, "-include-pch"sv, "-isysroot"sv, "--sysroot"sv, "-target"sv,  "-iframework"sv, "-F"sv,
    "-iprefix"sv, "-iwithprefix"sv, "-arch"sv};

constexpr std::array MSVC_SEPARATE = {"D"sv,
                                      "U"sv,
                                      "I"sv,
                                      "FI"sv,
                                      "external:I"sv,
                                      "imsvc"sv,
                                      "Tp"sv,
                                      "Tc"sv,
                                      "reference"sv,
                                      "ifcOutput"sv,
                                      "ifcSearchDir"sv,
                                      "ifcMap"sv,
                                      "headerUnit"sv,
                                      "headerUnit:quote"sv,
                                      "headerUnit:angle"sv,
                                      "sourceDependencies"sv,
                                      "sourceDependencies:directives"sv,
                                      "scanDependencies"sv,
                                      "Fo:"sv,
                                      "Fe:"sv,
                                      "Fd:"sv,
                                      "Fp:"sv,
                                      "Xclang"sv};

constexpr std::array MSVC_DROP_EXACT = {"c"sv,
                                        "nologo"sv,
                                        "showIncludes"sv,
                                        "TP"sv,
                                        "TC"sv,
                                        "FS"sv,
                                        "bigobj"sv,
                                        "Gy"sv,
                                        "Gy-"sv,
                                        "GL"sv,
                                        "GL-"sv,
                                        "Gm"sv,
                                        "Gm-"sv,
                                        "interface"sv,
                                        "internalPartition"sv,
                                        "Z7"sv,
                                        "Zi"sv,
                                        "ZI"sv,
                                        "Wall"sv,
                                        "WX"sv,
                                        "WX-"sv,
                                        "w"sv,
                                        "JMC"sv,
                                        "JMC-"sv,
                                        "FC"sv,
                                        "utf-8-diagnostics"sv,
                                        "MP"sv};

constexpr std::array MSVC_DROP_PREFIX = {"Fo"sv,
                                         "Fd"sv,
                                         "Fe"sv,
                                         "Fa"sv,
                                         "Fp"sv,
                                         "Fm"sv,
                                         "FR"sv,
                                         "Fr"sv,
                                         "Yc"sv,
                                         "Yu"sv,
                                         "wd"sv,
                                         "we"sv,
                                         "wo"sv,
                                         "external:W"sv,
                                         "diagnostics:"sv,
                                         "errorReport:"sv,
                                         "ifc"sv,
                                         "reference"sv,
                                         "headerUnit"sv,
                                         "sourceDependencies"sv,
                                         "scanDependencies"sv,
                                         "Tp"sv,
                                         "Tc"sv};

constexpr std::array GNU_DROP_EXACT = {"-c"sv,
                                       "-S"sv,
                                       "-E"sv,
                                       "--precompile"sv,
                                       "-M"sv,
                                       "-MM"sv,
                                       "-MD"sv,
                                       "-MMD"sv,
                                       "-MP"sv,
                                       "-MG"sv,
                                       "-fmodules-ts"sv,
                                       "-fmodules"sv,
                                       "-fno-modules"sv,
                                       "-fno-modules-ts"sv,
                                       "-fmodule-only"sv,
                                       "-fmodule-lazy"sv,
                                       "-fno-module-lazy"sv,
                                       "-fmodules-reduced-bmi"sv,
                                       "-fmodules-embed-all-files"sv};

constexpr std::array GNU_DROP_PREFIX = {"-fmodule-file="sv,
                                        "-fprebuilt-module-path="sv,
                                        "-fmodule-output"sv,
                                        "-fmodule-mapper="sv,
                                        "-fdeps-"sv,
                                        "-fmodule-header"sv,
                                        "-flang-info-"sv,
                                        "-fexperimental-modules-reduced-bmi"sv,
                                        "-MF"sv,
                                        "-MT"sv,
                                        "-MQ"sv,
                                        "-fdiagnostics-"sv,
                                        "-fcolor-diagnostics"sv,
                                        "-fno-color-diagnostics"sv,
                                        "-fansi-escape-codes"sv,
                                        "-fmessage-length="sv,
                                        "-ferror-limit="sv};

template <std::size_t N>
bool is_one_of(std::string_view text, std::array<std::string_view, N> const& table) {
  return std::ranges::find(table, text) != table.end();
}

template <std::size_t N>
bool starts_with_one_of(std::string_view text, std::array<std::string_view, N> const& table) {
  return std::ranges::any_of(table, [&](std::string_view row) { return text.starts_with(row); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool msvc_option(std::string_view argument) {
  return argument.size() >= 2 && (argument[0] == '-' || argument[0] == '/');
}

}  // namespace

bool is_msvc_style(Family family) { return family == Family::msvc || family == Family::clang_cl; }

bool msvc_takes_separate_value(std::string_view name) { return is_one_of(name, MSVC_SEPARATE); }

// Module-private operations.

std::vector<Group> groups_of(std::span<std::string const> arguments, Family family) {
  bool msvc = is_msvc_style(family);
  std::vector<Group> groups;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string const& argument = arguments[i];
    bool separate = msvc ? msvc_option(argument) && msvc_takes_separate_value(std::string_view(argument).substr(1))
                         : is_one_of(argument, GNU_SEPARATE);
    if (separate && i + 1 < arguments.size()) {
      groups.push_back(Group{argument, arguments[i + 1]});
      ++i;
    } else {
      groups.push_back(Group{argument});
    }
  }
  return groups;
}

void add_macro(SemanticOptions& options, std::string_view text, bool undefine) {
  if (undefine) {
    options.macros.push_back(Macro{std::string(text), std::nullopt, true});
    return;
  }
  auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    options.macros.push_back(Macro{std::string(text), std::nullopt, false});
  } else {
    options.macros.push_back(Macro{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)), false});
  }
}

std::vector<Group> without_inputs(std::vector<Group> groups, TranslationUnit const& unit, Family family) {
  bool msvc = is_msvc_style(family);
  bool fold = base::host_folds_case();
  std::string source = absolute_source(unit);
  auto is_input = [&](Group const& group) {
    if (group.size() != 1) return false;
    std::string const& argument = group.front();
    if (base::same_path(absolute_path_in_unit(unit, argument), source, fold)) return true;
    if (argument.empty()) return true;
    if (argument.starts_with('@')) return false;
    if (msvc) return argument.size() == 1 || (argument[0] != '-' && argument[0] != '/');
    return argument[0] != '-';
  };
  std::erase_if(groups, is_input);
  return groups;
}

std::vector<Group> unit_groups(TranslationUnit const& unit, Family family) {
  if (unit.arguments.empty()) return {};
  return without_inputs(groups_of(std::span(unit.arguments).subspan(1), family), unit, family);
}

namespace {

enum class Outcome { done, raw, drop };

Outcome msvc_pair(SemanticOptions& options, std::string_view option, std::string const& value) {
  std::string_view name = option.substr(1);
  if (name == "D" || name == "U") {
    add_macro(options, value, name == "U");
  } else if (name == "I") {
    options.include_directories.user.push_back(value);
  } else if (name == "FI") {
    options.forced_includes.push_back(value);
  } else if (name == "imsvc" || name == "external:I") {
    options.include_directories.system.push_back(value);
  } else if (name == "Xclang") {
    return Outcome::raw;
  } else {
    return Outcome::drop;
  }
  return Outcome::done;
}

Outcome msvc_single(SemanticOptions& options, std::string_view a) {
  if (!msvc_option(a)) return Outcome::raw;
  std::string_view n = a.substr(1);
  if (is_one_of(n, MSVC_DROP_EXACT) || starts_with_one_of(n, MSVC_DROP_PREFIX)) return Outcome::drop;
  if (n.size() == 1) return Outcome::raw;
  if (n.starts_with('O')) return Outcome::drop;
  if ((n[0] == 'W' || n[0] == 'w') && is_digit(n[1])) return Outcome::drop;
  if (n.size() >= 3 && n.starts_with("MP") && is_digit(n[2])) return Outcome::drop;
  if (n.starts_with("std:c++")) {
    options.language_standard = std::string(a.substr(5));
  } else if (n == "permissive") {
    options.language_extensions = "ms";
  } else if (n == "permissive-") {
    options.language_extensions = "none";
  } else if (n.starts_with("EH")) {
    options.exceptions = !a.ends_with('-');
  } else if (n == "GR" || n == "GR-") {
    options.rtti = n == "GR";
  } else if (n[0] == 'D' || n[0] == 'U') {
    add_macro(options, n.substr(1), n[0] == 'U');
  } else if (n[0] == 'I') {
    options.include_directories.user.emplace_back(n.substr(1));
  } else if (n.starts_with("external:I") && n.size() > 10) {
    options.include_directories.system.emplace_back(n.substr(10));
  } else if (n.starts_with("FI") && n.size() > 2) {
    options.forced_includes.emplace_back(n.substr(2));
  } else {
    return Outcome::raw;
  }
  return Outcome::done;
}

Outcome gnu_pair(SemanticOptions& options, std::string_view option, std::string const& value) {
  IncludeDirectories& dirs = options.include_directories;
  if (option == "-o" || option == "-x" || option == "-MF" || option == "-MT" || option == "-MQ" ||
      option == "-include-pch") {
    return Outcome::drop;
  }
  if (option == "-D" || option == "-U") {
    add_macro(options, value, option == "-U");
  } else if (option == "-I") {
    dirs.user.push_back(value);
  } else if (option == "-iquote") {
    dirs.quote.push_back(value);
  } else if (option == "-isystem") {
    dirs.system.push_back(value);
  } else if (option == "-idirafter") {
    dirs.after.push_back(value);
  } else if (option == "-include") {
    options.forced_includes.push_back(value);
  } else {
    return Outcome::raw;
  }
  return Outcome::done;
}

Outcome gnu_single(SemanticOptions& options, std::string_view a) {
  if (is_one_of(a, GNU_DROP_EXACT) || starts_with_one_of(a, GNU_DROP_PREFIX)) return Outcome::drop;
  if (a.starts_with("-O") && !a.starts_with("-ObjC")) return Outcome::drop;
  if (a.starts_with("-g") && !a.starts_with("-gcc-toolchain")) return Outcome::drop;
  if (a.starts_with("-W") && !a.starts_with("-Wp,")) return Outcome::drop;
  if (a == "-pedantic" || a == "-pedantic-errors" || a == "-w") return Outcome::drop;
  if (a.size() < 2) return Outcome::raw;
  if ((a.starts_with("-o") || a.starts_with("-x")) && a.size() > 2) return Outcome::drop;
  if (a.size() >= 7 && a.starts_with('@') && a.ends_with(".modmap")) return Outcome::drop;
  IncludeDirectories& dirs = options.include_directories;
  if (a.starts_with("-std=")) {
    std::string_view v = a.substr(5);
    if (v.starts_with("c++")) {
      options.language_standard = std::string(v);
      options.language_extensions = "none";
    } else if (v.starts_with("gnu++")) {
      options.language_standard = std::format("c++{}", v.substr(5));
      options.language_extensions = "gnu";
    } else {
      return Outcome::raw;
    }
  } else if ((a.starts_with("-D") || a.starts_with("-U")) && a.size() > 2) {
    add_macro(options, a.substr(2), a[1] == 'U');
  } else if (a.starts_with("-I") && a.size() > 2) {
    if (a == "-I-") return Outcome::raw;
    dirs.user.emplace_back(a.substr(2));
  } else if (a.starts_with("-iquote") && a.size() > 7) {
    dirs.quote.emplace_back(a.substr(7));
  } else if (a.starts_with("-isystem") && a.size() > 8) {
    dirs.system.emplace_back(a.substr(8));
  } else if (a.starts_with("-idirafter") && a.size() > 10) {
    dirs.after.emplace_back(a.substr(10));
  } else if (a == "-frtti" || a == "-fno-rtti") {
    options.rtti = a == "-frtti";
  } else if (a == "-fexceptions" || a == "-fno-exceptions") {
    options.exceptions = a == "-fexceptions";
  } else {
    return Outcome::raw;
  }
  return Outcome::done;
}

std::vector<std::string> flatten(std::vector<Group> const& groups) {
  std::vector<std::string> out;
  for (Group const& group : groups) out.insert(out.end(), group.begin(), group.end());
  return out;
}

// For each group of `remove`, the first equal group of `from` is taken out.
std::vector<Group> minus(std::vector<Group> from, std::vector<Group> const& remove) {
  for (Group const& group : remove) {
    if (auto found = std::ranges::find(from, group); found != from.end()) from.erase(found);
  }
  return from;
}

// The groups of `kept` that also occur in `other`, each match used once.
std::vector<Group> shared(std::vector<Group> const& kept, std::vector<Group> other) {
  std::vector<Group> out;
  for (Group const& group : kept) {
    if (auto found = std::ranges::find(other, group); found != other.end()) {
      other.erase(found);
      out.push_back(group);
    }
  }
  return out;
}

}  // namespace

SemanticOptions structure_arguments(std::span<std::string const> arguments, Family family) {
  bool msvc = is_msvc_style(family);
  SemanticOptions options;
  std::vector<std::string> raw;
  for (Group const& group : groups_of(arguments, family)) {
    Outcome outcome = group.size() == 2
                          ? (msvc ? msvc_pair(options, group[0], group[1]) : gnu_pair(options, group[0], group[1]))
                          : (msvc ? msvc_single(options, group[0]) : gnu_single(options, group[0]));
    if (outcome == Outcome::raw) raw.insert(raw.end(), group.begin(), group.end());
  }
  if (!raw.empty()) options.raw_semantic_arguments.emplace_back(std::string(to_string(family)), std::move(raw));
  return options;
}

void complete_options(Database& database) {
  for (Set& set : database.sets) {
    Toolchain const* toolchain = find_toolchain(database, set.toolchain);
    if (toolchain == nullptr || set.options || toolchain->family == Family::other) continue;
    Family family = toolchain->family;

    std::vector<Group> set_groups;
    if (!set.baseline_arguments.empty()) {
      set_groups = groups_of(set.baseline_arguments, family);
    } else if (!set.translation_units.empty()) {
      set_groups = unit_groups(set.translation_units.front(), family);
      for (std::size_t i = 1; i < set.translation_units.size() && !set_groups.empty(); ++i) {
        set_groups = shared(set_groups, unit_groups(set.translation_units[i], family));
      }
    }
    set.options = structure_arguments(flatten(set_groups), family);
    set.options_derived = true;

    for (TranslationUnit& unit : set.translation_units) {
      if (unit.options) continue;
      std::vector<Group> groups = unit.local_arguments.empty()
                                      ? minus(unit_groups(unit, family), set_groups)
                                      : without_inputs(groups_of(unit.local_arguments, family), unit, family);
      std::vector<std::string> arguments = flatten(groups);
      if (arguments.empty() && unit.local_arguments.empty()) continue;
      SemanticOptions options = structure_arguments(arguments, family);
      if (unit.local_arguments.empty() && options == SemanticOptions{}) continue;
      unit.options = std::move(options);
      unit.options_derived = true;
    }
  }
}

}  // namespace spec
