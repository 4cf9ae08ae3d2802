// The engine planner: one project's build database to the plan the clangd
// engine reads, the standard library's unit arguments, and the engine
// compile database. The planner's steps run in a fixed order and each reads
// what the earlier ones left; the candidate list's order decides every
// "first" (which provider is used, which unit hosts a synthetic unit, which
// issue comes first).
#include "normalize/plan.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <format>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/version.h"
#include "normalize/gnu.h"
#include "normalize/msvc.h"
#include "normalize/semantic.h"
#include "project/boundary.h"
#include "project/compdb.h"
#include "spec/options.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace normalize {

namespace {

using namespace std::string_view_literals;

constexpr std::array STANDARD_LIBRARY_MACROS = {
    "__cpp_aligned_new"sv,
    "_ITERATOR_DEBUG_LEVEL"sv,
    "_CONTAINER_DEBUG_LEVEL"sv,
    "_DEBUG"sv,
    "_DLL"sv,
    "_MT"sv,
    "_MSVC_STL_HARDENING"sv,
    "_MSVC_STL_DESTRUCTOR_TOMBSTONES"sv,
    "_STL_CALL_ABORT_INSTEAD_OF_INVALID_PARAMETER"sv,
    "_GLIBCXX_ASSERTIONS"sv,
    "_GLIBCXX_DEBUG"sv,
    "_GLIBCXX_DEBUG_PEDANTIC"sv,
    "_GLIBCXX_USE_CXX11_ABI"sv,
    "_GLIBCXX_PARALLEL"sv,
    "_GLIBCXX_SANITIZE_VECTOR"sv,
    "_GLIBCXX_SANITIZE_STD_ALLOCATOR"sv,
    "_GLIBCXX_CONCEPT_CHECKS"sv,
    "_GLIBCXX_USE_DEPRECATED"sv,
    "_LIBCPP_HARDENING_MODE"sv,
    "_LIBCPP_ENABLE_ASSERTIONS"sv,
    "_LIBCPP_ABI_VERSION"sv,
    "_LIBCPP_ABI_UNSTABLE"sv,
    "_LIBCPP_DISABLE_AVAILABILITY"sv,
    "_LIBCPP_DISABLE_DEPRECATION_WARNINGS"sv,
    "_LIBCPP_NO_VCRUNTIME"sv,
};

bool is_macro_argument(std::string_view a) { return a.starts_with("-D") || a.starts_with("-U"); }

bool is_forced_include(std::string_view a) { return a.starts_with("-include") || a.starts_with("-imacros"); }

}  // namespace

bool standard_library_macro(std::string_view text) {
  std::string_view name = text.substr(0, text.find('='));
  if (std::ranges::find(STANDARD_LIBRARY_MACROS, name) != STANDARD_LIBRARY_MACROS.end()) return true;
  return (name.size() >= 5 && name.starts_with("_HAS_")) || (name.size() >= 12 && name.starts_with("_LIBCPP_ABI_")) ||
         (name.size() >= 18 && name.starts_with("_LIBCPP_ENABLE_CXX"));
}

std::vector<std::string> std_unit_arguments(std::span<std::string const> arguments, std::vector<std::string>* dropped) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    bool has_next = i + 1 < arguments.size();
    if (a == "-x" && has_next && (arguments[i + 1] == "c++-module" || arguments[i + 1] == "c++")) {
      ++i;
      continue;
    }
    // The precompiled header is the project's and goes with its file: left
    // alone, the file would stay behind as a second input.
    bool separate = a == "-D" || a == "-U" || a == "-include" || a == "-imacros" || a == "-include-pch";
    if (!separate && !is_macro_argument(a) && !is_forced_include(a)) {
      out.emplace_back(a);
      continue;
    }
    std::string value;
    if (separate) {
      if (has_next) value = arguments[++i];
    } else if (is_macro_argument(a)) {
      value = a.substr(2);
    } else {
      value = a.substr(8);
    }
    if (is_macro_argument(a) && standard_library_macro(value)) {
      out.emplace_back(a);
      if (separate) out.push_back(std::move(value));
      continue;
    }
    if (dropped != nullptr) dropped->push_back(separate ? std::format("{} {}", a, value) : std::string(a));
  }
  return out;
}

namespace {

// Options whose value is a path the compiler reads as the toolchain's: kept,
// and made absolute so that the unit builds the same from any folder.
constexpr std::array TOOLCHAIN_PATH_OPTIONS = {
    "-isystem"sv,          "-isysroot"sv,         "--sysroot"sv,     "-resource-dir"sv,
    "-stdlib++-isystem"sv, "-cxx-isystem"sv,      "-iprefix"sv,      "--gcc-toolchain"sv,
    "-gcc-toolchain"sv,    "--gcc-install-dir"sv, "-iwithsysroot"sv,
};

// Options that only say where the project's own headers are, what is
// warned about, how diagnostics look or what is written beside the output:
// none of them changes what the module file holds for an importer.
bool leaves_module_file_alone(std::string_view a) {
  return (a.starts_with("-W") && !a.starts_with("-Wp,")) || a == "-w" || a.starts_with("-pedantic") ||
         a == "--pedantic" || a.starts_with("-fdiagnostics-") || a.starts_with("-fcolor-diagnostics") ||
         a.starts_with("-fno-color-diagnostics") || a.starts_with("-ferror-limit") ||
         a.starts_with("-fmessage-length") || a == "-fansi-escape-codes" || a.starts_with("-fno-diagnostics-") ||
         (a.starts_with("-g") && !a.starts_with("-gcc-toolchain")) || a == "-MD" || a == "-MMD" || a == "-MP" ||
         a == "-M" || a == "-MM";
}

// Of these the value may be a separate argument.
bool drops_with_value(std::string_view a) {
  return a == "-I" || a == "-iquote" || a == "-idirafter" || a == "-o" || a == "-MF" || a == "-MT" || a == "-MQ";
}

// An include folder's option at `i` and its folder; `i` is moved past a
// folder given as the next argument.
struct IncludeFolder {
  std::string_view option;
  std::string_view path;
};
std::optional<IncludeFolder> include_folder(std::span<std::string const> arguments, std::size_t& i) {
  std::string_view const a = arguments[i];
  for (std::string_view option : {"-iquote"sv, "-idirafter"sv, "-I"sv}) {
    if (!a.starts_with(option)) continue;
    if (a.size() > option.size()) return IncludeFolder{option, a.substr(option.size())};
    if (i + 1 >= arguments.size()) return std::nullopt;
    ++i;
    return IncludeFolder{option, arguments[i]};
  }
  return std::nullopt;
}

bool drops_joined(std::string_view a) {
  return a.starts_with("-I") || a.starts_with("-iquote") || a.starts_with("-idirafter") || a.starts_with("-o") ||
         a.starts_with("-MF") || a.starts_with("-MT") || a.starts_with("-MQ");
}

}  // namespace

std::optional<std::vector<std::string>> toolchain_unit_arguments(
    std::span<std::string const> arguments, std::string_view directory,
    std::function<FolderUse(std::string const&)> const& folder_use) {
  auto const style = base::host_path_style();
  auto absolute = [&](std::string_view path) {
    return base::is_absolute_path(path, style) ? std::string(path) : base::join_path(directory, path, style);
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    bool const has_next = i + 1 < arguments.size();
    // A response file names more than can be judged here, relative to the
    // project's folder: the unit stays the project's.
    if (a.starts_with("@")) return std::nullopt;
    if (std::size_t next = i; folder_use) {
      if (auto folder = include_folder(arguments, next)) {
        FolderUse const use = folder_use(absolute(folder->path));
        if (use == FolderUse::refuse) return std::nullopt;
        // One spelling, joined, whichever the project wrote.
        if (use == FolderUse::keep) out.push_back(std::format("{}{}", folder->option, absolute(folder->path)));
        i = next;
        continue;
      }
    }
    if (drops_with_value(a)) {
      ++i;
      continue;
    }
    if (drops_joined(a) || leaves_module_file_alone(a)) continue;
    // A toolchain's folder goes in only where the judge keeps it.
    auto kept = [&](std::string const& folder) { return !folder_use || folder_use(folder) == FolderUse::keep; };
    bool path_option = false;
    for (std::string_view option : TOOLCHAIN_PATH_OPTIONS) {
      if (a == option && has_next) {
        std::string folder = absolute(arguments[++i]);
        if (!kept(folder)) return std::nullopt;
        out.emplace_back(a);
        out.push_back(std::move(folder));
        path_option = true;
        break;
      }
      if (a.size() > option.size() && a.starts_with(option)) {
        bool const equals = a[option.size()] == '=';
        // Only the spellings that take their value joined: -isystemDIR,
        // --sysroot=DIR.
        if (!equals && option.starts_with("--")) continue;
        std::string folder = absolute(a.substr(option.size() + (equals ? 1 : 0)));
        if (!kept(folder)) return std::nullopt;
        out.push_back(std::format("{}{}{}", option, equals ? "=" : "", folder));
        path_option = true;
        break;
      }
    }
    if (!path_option) out.emplace_back(a);
  }
  return out;
}

nlohmann::json to_compile_commands(EnginePlan const& plan, bool with_module_arguments) {
  nlohmann::json out = nlohmann::json::array();
  for (EngineEntry const& entry : plan.entries) {
    std::vector<std::string> arguments = entry.arguments;
    if (with_module_arguments && !entry.module_arguments.empty() && !arguments.empty()) {
      arguments.insert(arguments.end() - 1, entry.module_arguments.begin(), entry.module_arguments.end());
    }
    out.push_back(nlohmann::json{{"directory", entry.directory}, {"file", entry.file}, {"arguments", arguments}});
  }
  return out;
}

std::expected<void, base::Error> write_engine_database(std::string_view directory, EnginePlan const& plan) {
  std::error_code error;
  std::filesystem::create_directories(os::fs::from_utf8(directory), error);
  if (error) return base::fail("create-directory", std::format("cannot create {}: {}", directory, error.message()));
  std::string file = base::join_path(directory, "compile_commands.json", base::host_path_style());
  // Paths and arguments are expected to be UTF-8; a stray byte must not stop
  // the engine from getting a database at all.
  std::string text = to_compile_commands(plan, true).dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = os::fs::write_atomic(os::fs::from_utf8(file), text); !written) {
    return base::fail("write-file", written.error());
  }
  return {};
}

}  // namespace normalize

namespace normalize {

namespace {

using Args = std::vector<std::string>;

bool is_std_name(std::string_view name) { return name == "std" || name == "std.compat"; }

bool contains(Args const& list, std::string_view value) { return std::ranges::find(list, value) != list.end(); }

// Every character but ASCII letters, digits, '.' and '_' becomes '-'.
std::string file_safe(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!keep) c = '-';
  }
  return out;
}

// Removes every "-x c++-module" and "-x c++" pair.
Args without_module_mode(Args const& arguments) {
  Args out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "-x" && i + 1 < arguments.size() &&
        (arguments[i + 1] == "c++-module" || arguments[i + 1] == "c++")) {
      ++i;
      continue;
    }
    out.push_back(arguments[i]);
  }
  return out;
}

void state_language(Args& arguments, std::string_view source, bool importable) {
  if (importable) {
    arguments.emplace_back("-x");
    arguments.emplace_back("c++-module");
  } else if (!project::clang_names_language(source)) {
    arguments.emplace_back("-x");
    arguments.emplace_back("c++");
  }
}

void drop_invalid_module_names(Args& names, std::string_view source) {
  std::erase_if(names, [&](std::string const& name) {
    if (project::is_module_name(name)) return false;
    base::log::debug("ignoring import '{}' of {}: not a module name", name, source);
    return true;
  });
}

// The last match decides; without one, the ".c" extension.
bool is_c_unit(Args const& arguments, std::string_view source) {
  std::optional<bool> c;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view a = arguments[i];
    if (a == "-x" && i + 1 < arguments.size()) {
      c = arguments[i + 1] == "c";
    } else if (a.size() == 3 && a.starts_with("-x")) {
      c = a[2] == 'c';
    } else if (a.size() > 3 && a.starts_with("-x")) {
      c = false;
    } else if (a == "/TC" || a == "-TC") {
      c = true;
    } else if (a == "/TP" || a == "-TP") {
      c = false;
    }
  }
  return c.value_or(base::extension(source) == ".c");
}

struct Candidate {
  std::size_t set = 0;
  spec::TranslationUnit const* unit = nullptr;
  std::string source;
  spec::Role role = spec::Role::non_module;
  std::string provides;
  std::string module;
  Args required;
  Args arguments;  // without the compiler and the source
  std::string compiler;
  bool uses_kit = false;
  bool is_c = false;
  toolchain::ToolchainFacts const* facts = nullptr;
  bool imports_std = false;
  bool borrowed = false;
  // Marks of the provider settlement and the import checks.
  bool left_out = false;
  bool duplicate = false;
  bool shadowed = false;
};

// A recognised "-std=" or "--std=" argument.
struct Standard {
  std::string value;
  int year = 0;  // 0: no year known
  bool gnu = false;
  bool recognised = false;
};

int year_of(std::string_view suffix) {
  constexpr std::pair<std::string_view, int> YEARS[] = {
      {"98", 1998}, {"03", 2003}, {"0x", 2011}, {"11", 2011}, {"1y", 2014}, {"14", 2014}, {"1z", 2017},    {"17", 2017},
      {"2a", 2020}, {"20", 2020}, {"2b", 2023}, {"23", 2023}, {"2c", 2026}, {"26", 2026}, {"latest", 2026}};
  for (auto const& [text, year] : YEARS) {
    if (text == suffix) return year;
  }
  return 0;
}

bool is_standard_argument(std::string_view a) {
  return (a.size() >= 5 && a.starts_with("-std=")) || (a.size() >= 6 && a.starts_with("--std="));
}

Standard read_standard(std::string_view a) {
  Standard standard;
  standard.value = std::string(a.substr(a.find('=') + 1));
  std::string_view v = standard.value;
  if (v.size() >= 5 && v.starts_with("gnu++")) {
    standard.gnu = true;
    standard.recognised = true;
    standard.year = year_of(v.substr(5));
  } else if (v.starts_with("c++")) {
    standard.recognised = true;
    standard.year = year_of(v.substr(3));
  }
  return standard;
}

class Planner {
 public:
  explicit Planner(PlanInput const& input) : in_(input) {}

  EnginePlan run() {
    plan_.context = in_.context;
    if (in_.database == nullptr) return std::move(plan_);
    db_ = in_.database;
    auto style = base::host_path_style();
    clangxx_ = base::join_path(in_.engine_directory, "clang++", style);
    clang_ = base::join_path(in_.engine_directory, "clang", style);
    sets_ = context_sets_();
    collect_std_sources_();
    make_candidates_();
    build_program_units_();
    open_sources_();
    index_providers_();
    choose_std_host_();
    settle_providers_();
    resolve_imports_();
    close_left_out_();
    write_entries_();
    plan_candidate_modules_();
    add_std_units_();
    add_stand_ins_();
    common_standard_();
    named_module_files_();
    project_folders_();
    return std::move(plan_);
  }

 private:
  std::string key_(std::string_view path) const { return base::path_key(path, base::host_folds_case()); }
  bool same_(std::string_view a, std::string_view b) const { return base::same_path(a, b, base::host_folds_case()); }

  toolchain::ToolchainFacts const* facts_of_(spec::Set const& set) const {
    if (in_.toolchains == nullptr || set.toolchain.empty()) return nullptr;
    auto found = in_.toolchains->find(set.toolchain);
    return found == in_.toolchains->end() ? nullptr : &found->second;
  }

  // What the probe and the server found, never a command's flags: a
  // compiler's folder and installation, its own library and header folders,
  // and the semantic kit.
  void project_folders_() {
    auto style = base::host_path_style();
    auto add = [&](std::string_view path) {
      if (path.empty() || !base::is_absolute_path(path, style)) return;
      std::string normal = base::normalize_path(path, style);
      if (std::ranges::none_of(plan_.project_folders, [&](std::string const& known) { return same_(known, normal); }))
        plan_.project_folders.push_back(std::move(normal));
    };
    auto compiler = [&](std::string_view program) {
      if (program.empty() || !base::is_absolute_path(program, style)) return;
      std::string const folder = base::parent_path(base::normalize_path(program, style), style);
      add(folder);
      add(base::parent_path(folder, style));
    };
    for (std::string const& folder : in_.project_folders) add(folder);
    if (!in_.engine_directory.empty()) compiler(clangxx_);
    // The kit and the SDK the server chose.
    if (in_.kit != nullptr) add(in_.kit->directory);
    add(in_.macos_sdk);
    if (in_.toolchains == nullptr) return;
    for (auto const& [id, facts] : *in_.toolchains) {
      compiler(facts.driver);
      add(facts.resource_directory);
      add(facts.gcc_install_directory);
      add(facts.mingw_root);
      if (facts.msvc) {
        add(facts.msvc->tools_directory);
        add(facts.msvc->sdk_root);
      }
    }
  }

  void issue_(std::string code, std::string message, std::string file, std::string module, std::string scope) {
    plan_.issues.push_back(
        PlanIssue{std::move(code), std::move(message), std::move(file), std::move(module), std::move(scope)});
  }

  // ---- Candidates ----

  std::vector<std::size_t> context_sets_() const {
    std::vector<std::size_t> result;
    if (!in_.context.empty()) {
      if (auto index = spec::find_set(*db_, in_.context)) {
        result.push_back(*index);
        for (std::string const& name : db_->sets[*index].visible_sets) {
          auto visible = spec::find_set(*db_, name);
          if (visible && std::ranges::find(result, *visible) == result.end()) result.push_back(*visible);
        }
        return result;
      }
    }
    std::set<std::string> toolchains;
    for (std::size_t i = 0; i < db_->sets.size(); ++i) {
      if (spec::is_build_program_set(db_->sets[i])) continue;
      result.push_back(i);
      toolchains.insert(db_->sets[i].toolchain);
    }
    for (std::size_t i = 0; i < db_->sets.size(); ++i) {
      if (!spec::is_build_program_set(db_->sets[i])) continue;
      if (result.empty() || toolchains.contains(db_->sets[i].toolchain)) result.push_back(i);
    }
    return result;
  }

  void collect_std_sources_() {
    if (!in_.read_manifest) return;
    for (std::size_t index : sets_) {
      toolchain::ToolchainFacts const* facts = facts_of_(db_->sets[index]);
      if (facts == nullptr || !facts->stdlib || facts->stdlib->module_metadata.empty()) continue;
      for (spec::ModuleEntry const& entry : in_.read_manifest(facts->stdlib->module_metadata)) {
        if (is_std_name(entry.logical_name)) std_sources_.insert(key_(entry.source_path));
      }
    }
  }

  void make_candidates_() {
    for (std::size_t index : sets_) {
      spec::Set const& set = db_->sets[index];
      toolchain::ToolchainFacts const* facts = facts_of_(set);
      for (spec::TranslationUnit const& unit : set.translation_units) make_candidate_(index, set, facts, unit);
    }
  }

  void make_candidate_(std::size_t index, spec::Set const& set, toolchain::ToolchainFacts const* facts,
                       spec::TranslationUnit const& unit) {
    Candidate c;
    c.set = index;
    c.unit = &unit;
    c.facts = facts;
    c.source = spec::absolute_source(unit);
    std::string key = key_(c.source);
    if (std_sources_.contains(key) || !seen_.insert(key).second) return;

    // An import under a condition the text alone leaves open is decided by
    // the macros of the unit's own command: a library's
    // #ifdef PROJECT_IMPORT_STD asks for std only where the build defines it.
    std::optional<project::MacroEnvironment> macros;
    auto decided = [&](project::ScanResult scan) {
      if (!scan.conditional || !in_.scan_with_macros) return scan;
      if (!macros) macros = project::macros_of_unit(set, unit);
      return in_.scan_with_macros(c.source, *macros);
    };
    std::optional<project::ScanResult> scanned;
    auto scan = [&]() -> project::ScanResult const& {
      if (!scanned) scanned = decided(in_.scan ? in_.scan(c.source) : project::ScanResult{});
      return *scanned;
    };
    c.role = unit.role && *unit.role != spec::Role::unknown ? *unit.role : project::role_of(scan());
    c.provides = !unit.provides.empty() ? unit.provides.front().first : project::provided_name(scan());
    if (!c.provides.empty() && !project::is_module_name(c.provides)) {
      base::log::debug("ignoring module '{}' provided by {}: not a module name", c.provides, c.source);
      c.provides.clear();
    }
    c.required = !unit.required_modules.empty() ? unit.required_modules : project::required_names(scan());
    if (!unit.required_modules.empty()) {
      c.imports_std = std::ranges::any_of(unit.required_modules, is_std_name);
    } else {
      std::optional<project::ScanResult> open = in_.scan_open ? in_.scan_open(c.source) : std::nullopt;
      if (open) open = decided(std::move(*open));
      c.imports_std = std::ranges::any_of(project::required_names(open ? *open : scan()), is_std_name);
    }
    for (std::string const& saved : in_.saved_files) {
      if (!same_(c.source, saved)) continue;
      for (std::string& name : project::required_names(scan())) {
        if (!contains(c.required, name)) c.required.push_back(std::move(name));
      }
      if (auto found = in_.saved_imports.find(saved); found != in_.saved_imports.end()) {
        for (std::string const& name : found->second) {
          if (!contains(c.required, name)) c.required.push_back(name);
        }
      }
      break;
    }
    drop_invalid_module_names(c.required, c.source);
    if (!c.provides.empty()) {
      c.module = c.provides.substr(0, c.provides.find(':'));
    } else if (c.role == spec::Role::module_implementation && scan().declaration) {
      c.module = scan().declaration->name;
    }
    bool importable = spec::is_importable(c.role);

    auto own = [](std::optional<spec::SemanticOptions> const& options, bool derived) {
      return derived ? std::nullopt : options;
    };
    Args base_arguments;
    if (auto options =
            effective_options(own(set.options, set.options_derived), own(unit.options, unit.options_derived))) {
      base_arguments = facts != nullptr ? options_arguments(*options, facts->family, facts->driver, c.source)
                                        : options_arguments(*options, spec::Family::clang, "clang++", c.source);
    } else {
      auto syntax =
          os::host() == os::platform::windows ? project::CommandSyntax::windows : project::CommandSyntax::posix;
      std::vector<project::RefusedResponseFile> refused;
      base_arguments =
          project::expand_response_files(unit.arguments, unit.work_directory, syntax, in_.project_folders, &refused);
      // Left as "@file", clangd would read it itself: the unit goes.
      if (!refused.empty()) {
        issue_("response-file-refused",
               std::format("{} is left out: its command names {} {}, which was not read, as {}",
                           base::file_name(c.source), refused.front().what, refused.front().path, refused.front().why),
               c.source, "", "project");
        refused_.push_back(c.source);
        return;
      }
    }
    c.is_c = is_c_unit(base_arguments, c.source);

    bool usable = facts != nullptr && !facts->apple_clang && facts->family != spec::Family::other;
    if (!usable && in_.kit == nullptr) {
      issue_("toolchain-not-found", std::format("no usable compiler or semantic kit for {}", base::file_name(c.source)),
             c.source, "", "environment");
      return;
    }
    bool kit = !usable || (in_.kit_fallback && in_.kit != nullptr && !c.is_c);
    if (kit) {
      c.uses_kit = true;
      c.arguments = kit_arguments(*in_.kit, language_standard_of(base_arguments), in_.macos_sdk);
      // A command that names its own system folders was written for its own
      // target; read for the kit's, its folders would mean another platform.
      if (std::string target = own_facts_target(base_arguments); !target.empty()) {
        auto kit_target =
            std::ranges::find_if(c.arguments, [](std::string const& a) { return a.starts_with("--target="); });
        if (kit_target != c.arguments.end()) *kit_target = std::format("--target={}", target);
      }
      for (std::string& argument : semantic_subset(base_arguments)) {
        if (!(argument.size() >= 5 && argument.starts_with("-std="))) c.arguments.push_back(std::move(argument));
      }
      if (!c.is_c) state_language(c.arguments, c.source, importable);
      c.compiler = c.is_c ? clang_ : clangxx_;
    } else if (spec::is_msvc_style(facts->family)) {
      MsvcInput msvc{base_arguments, c.source, unit.work_directory, facts, importable, in_.no_aligned_allocation};
      c.arguments = translate_msvc(msvc);
      c.compiler = c.is_c ? clang_ : clangxx_;
    } else {
      GnuInput gnu;
      gnu.arguments = base_arguments;
      gnu.source = c.source;
      gnu.directory = unit.work_directory;
      gnu.facts = facts;
      gnu.importable = importable;
      gnu.no_aligned_allocation = in_.no_aligned_allocation;
      gnu.c_language = c.is_c;
      gnu.modular = !(c.required.empty() && c.provides.empty() && c.module.empty());
      c.arguments = translate_gnu(gnu);
      if (facts->family == spec::Family::gcc) {
        c.compiler = c.is_c ? clang_ : clangxx_;
      } else if (!c.is_c) {
        c.compiler = facts->driver;
      } else {
        auto style = base::host_path_style();
        std::string_view name = base::file_name(facts->driver);
        bool exe = name.size() >= 4 && name.ends_with(".exe");
        c.compiler = base::join_path(base::parent_path(facts->driver, style), exe ? "clang.exe" : "clang", style);
      }
    }
    if (!importable && !c.is_c && !c.uses_kit) state_language(c.arguments, c.source, false);
    candidates_.push_back(std::move(c));
  }

  // ---- Outside the context, open sources, providers ----

  void build_program_units_() {
    for (std::size_t i = 0; i < db_->sets.size(); ++i) {
      spec::Set const& set = db_->sets[i];
      if (!spec::is_build_program_set(set) || std::ranges::find(sets_, i) != sets_.end()) continue;
      for (spec::TranslationUnit const& unit : set.translation_units) {
        std::string source = spec::absolute_source(unit);
        std::string key = key_(source);
        if (seen_.contains(key) || std_sources_.contains(key)) continue;
        if (build_program_keys_.insert(key).second) plan_.build_program_sources.emplace_back(source, set.name);
      }
    }
  }

  // The C++ candidates' folders as a tree of path segments (path keys), each
  // node holding the first candidate at or below it.
  static constexpr std::size_t NO_CANDIDATE = static_cast<std::size_t>(-1);
  struct FolderNode {
    std::map<std::string, std::unique_ptr<FolderNode>, std::less<>> children;
    std::size_t first = NO_CANDIDATE;
  };

  void index_folder_(std::size_t i) {
    if (candidates_[i].is_c) return;
    std::string const folder = base::parent_path(key_(candidates_[i].source), base::host_path_style());
    FolderNode* node = &folders_;
    node->first = std::min(node->first, i);
    for (std::string_view segment : segments_of(folder)) {
      auto child = node->children.find(segment);
      if (child == node->children.end())
        child = node->children.emplace(std::string(segment), std::make_unique<FolderNode>()).first;
      node = child->second.get();
      node->first = std::min(node->first, i);
    }
  }

  static std::vector<std::string_view> segments_of(std::string_view directory) {
    std::vector<std::string_view> out;
    for (std::string_view segment : base::split(directory, '/')) {
      if (!segment.empty()) out.push_back(segment);
    }
    return out;
  }

  void open_sources_() {
    auto style = base::host_path_style();
    for (std::string const& path : in_.open_sources) {
      std::string norm = base::normalize_path(path, style);
      std::string key = key_(norm);
      if (std_sources_.contains(key) || seen_.contains(key) || build_program_keys_.contains(key)) continue;

      // The nearest unit shares the most leading folders with the source;
      // of several, the first. The candidates made so far are indexed once,
      // so each open source costs one walk down its own folder.
      while (indexed_ < candidates_.size()) index_folder_(indexed_++);
      std::string const own_folder = base::parent_path(key, style);
      FolderNode const* node = &folders_;
      for (std::string_view segment : segments_of(own_folder)) {
        auto child = node->children.find(segment);
        if (child == node->children.end()) break;
        node = child->second.get();
      }
      if (node->first == NO_CANDIDATE) continue;
      std::size_t const nearest = node->first;
      if (nested_between_(norm, candidates_[nearest].source)) continue;

      seen_.insert(key);
      project::ScanResult scan = in_.scan ? in_.scan(norm) : project::ScanResult{};
      // The borrowed command decides what the text leaves open, as a unit's own does.
      if (scan.conditional && in_.scan_with_macros)
        scan = in_.scan_with_macros(norm, project::macros_of_command(candidates_[nearest].arguments));
      Candidate c = candidates_[nearest];
      c.source = norm;
      c.role = project::role_of(scan);
      c.provides = project::provided_name(scan);
      c.required = project::required_names(scan);
      drop_invalid_module_names(c.required, norm);
      c.module = scan.declaration ? scan.declaration->name : std::string();
      c.arguments = without_module_mode(c.arguments);
      state_language(c.arguments, norm, spec::is_importable(c.role));
      c.imports_std = false;
      c.borrowed = true;
      c.left_out = c.duplicate = c.shadowed = false;
      candidates_.push_back(std::move(c));
      plan_.open_sources.push_back(norm);
    }
  }

  // Whether a directory between the open source and the directory it shares
  // with its nearest unit holds a build description of its own: the file
  // then belongs to a separate project nested in the workspace.
  // Asked once per pair of folders: many open sources share a few folders,
  // and each answer reads the file system.
  bool nested_between_(std::string_view source, std::string_view nearest) {
    auto style = base::host_path_style();
    std::string pair = base::parent_path(source, style) + '\n' + base::parent_path(nearest, style);
    if (auto known = nested_answers_.find(pair); known != nested_answers_.end()) return known->second;
    bool const nested = nested_between_uncached_(source, nearest);
    nested_answers_.emplace(std::move(pair), nested);
    return nested;
  }

  bool nested_between_uncached_(std::string_view source, std::string_view nearest) const {
    auto style = base::host_path_style();
    bool fold = base::host_folds_case();
    std::string common = base::parent_path(source, style);
    for (int i = 0; i < 128 && !common.empty() && !base::is_within(nearest, common, fold); ++i) {
      std::string up = base::parent_path(common, style);
      if (up == common) return false;
      common = std::move(up);
    }
    if (common.empty()) return false;
    return project::ProjectBoundaries(project::enclosing_project_root(common)).crossed(source, common);
  }

  void index_providers_() {
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      Candidate const& c = candidates_[i];
      if (!c.provides.empty() && spec::is_importable(c.role)) providers_[c.provides].push_back(i);
    }
  }

  void settle_providers_() {
    for (auto const& [name, list] : providers_) {
      if (list.size() < 2) continue;
      Candidate const& first = candidates_[list[0]];
      bool first_build_program = spec::is_build_program_set(db_->sets[first.set]);
      std::vector<std::size_t> rivals;
      for (std::size_t k = 1; k < list.size(); ++k) {
        Candidate& p = candidates_[list[k]];
        p.left_out = true;
        if (!first_build_program && spec::is_build_program_set(db_->sets[p.set])) {
          p.duplicate = true;
        } else if (p.borrowed && !first.borrowed) {
          p.shadowed = true;
          ShadowedSource shadow{p.source, name, first.source, "outside-build", "", false};
          spec::GeneratedFile const* generated = spec::generated_source(db_->sets[first.set], first.source);
          if (generated != nullptr) {
            auto authored = spec::authored_source(*generated);
            if (authored && same_(authored->path, p.source)) {
              shadow.kind = "generated-from";
              shadow.step = generated->generator_id;
              shadow.stated = authored->declared;
            }
          }
          plan_.shadowed.push_back(std::move(shadow));
        } else {
          rivals.push_back(list[k]);
        }
      }
      if (!rivals.empty()) {
        issue_(
            "ambiguous-module",
            std::format("module {} has {} providers; using {}", name, rivals.size() + 1, base::file_name(first.source)),
            candidates_[rivals[0]].source, name, "project");
      }
    }
  }

  // ---- The standard library's host ----

  std::string manifest_path_of_(Candidate const& c) const {
    if (c.uses_kit) return in_.kit->module_metadata;
    if (c.facts != nullptr && c.facts->stdlib) return c.facts->stdlib->module_metadata;
    return {};
  }

  void choose_std_host_() {
    struct Record {
      std::size_t set;
      bool ordinary;
      bool imports_std = false;
      std::optional<std::size_t> first_plain;
      std::size_t first;
    };
    std::vector<Record> records;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      Candidate const& c = candidates_[i];
      if (c.borrowed || c.is_c || manifest_path_of_(c).empty()) continue;
      auto record = std::ranges::find(records, c.set, &Record::set);
      if (record == records.end()) {
        records.push_back(Record{c.set, !spec::is_build_program_set(db_->sets[c.set]), false, std::nullopt, i});
        record = records.end() - 1;
      }
      if (c.imports_std) record->imports_std = true;
      if (!record->first_plain && !spec::is_importable(c.role)) record->first_plain = i;
    }
    Record const* chosen = nullptr;
    for (Record const& record : records) {
      if (chosen == nullptr ||
          std::pair(record.ordinary, record.imports_std) > std::pair(chosen->ordinary, chosen->imports_std)) {
        chosen = &record;
      }
    }
    if (chosen == nullptr) return;
    std_host_ = chosen->first_plain.value_or(chosen->first);
    if (in_.read_manifest) std_entries_ = in_.read_manifest(manifest_path_of_(candidates_[*std_host_]));
  }

  // ---- Imports ----

  bool saved_import_is_new_(std::string_view source, std::string_view module) const {
    for (std::string const& saved : in_.saved_files) {
      if (!same_(source, saved)) continue;
      if (!in_.stand_ins_everywhere) return true;
      auto found = in_.saved_imports.find(saved);
      return found == in_.saved_imports.end() || !contains(found->second, module);
    }
    return false;
  }

  bool add_issue_once_(std::string const& key) { return issue_keys_.insert(key).second; }

  void resolve_imports_() {
    bool sdk_missing = in_.kit != nullptr && spec::requires_macos_sdk(*in_.kit) && in_.macos_sdk.empty();
    bool stub = !in_.stubs_directory.empty();
    for (Candidate& c : candidates_) {
      if (c.shadowed) continue;
      bool importable = spec::is_importable(c.role);
      for (std::string const& r : c.required) {
        if (is_std_name(r)) any_std_ = true;
        if (sdk_missing && c.uses_kit && is_std_name(r)) {
          c.left_out = true;
          if (add_issue_once_("sdk-missing\n" + r)) {
            issue_("sdk-missing", "the macOS SDK was not found; files that import the standard library cannot be built",
                   c.source, r, "environment");
          }
          continue;
        }
        std::string pair_key = c.source + "\n" + r;
        if (auto failed = in_.failed_modules.find(r); failed != in_.failed_modules.end()) {
          bool provided = providers_.contains(r);
          bool blocked = !importable && !provided && stub;
          bool fresh =
              stub && !provided && (!importable || !in_.stand_ins_everywhere) && saved_import_is_new_(c.source, r);
          if (!(blocked && !in_.stand_ins_everywhere)) {
            if (fresh) {
              plan_.unresolved_saved_import = true;
            } else if (!stub) {
              if (importable) c.left_out = true;
            } else {
              stand_ins_.insert(r);
              failed_stand_ins_.insert(r);
            }
          }
          if (add_issue_once_(pair_key)) {
            issue_("module-build-failed", std::format("module {} could not be built: {}", r, failed->second), c.source,
                   r, "code");
          }
          continue;
        }
        if (resolved_(c, r)) continue;
        bool stand_in = false;
        if (importable && !stub) {
          if (in_.stand_ins) c.left_out = true;
        } else if (importable && in_.stand_ins_everywhere) {
          stand_in = true;
        } else if (stub && (importable || in_.stand_ins_everywhere)) {
          // A just-saved import waits for the next plan rather than get a
          // stand-in for a module that may be on its way.
          if (saved_import_is_new_(c.source, r)) {
            plan_.unresolved_saved_import = true;
          } else {
            stand_in = true;
          }
        }
        if (stand_in) stand_ins_.insert(r);
        if (add_issue_once_(pair_key)) {
          // What would help depends on who describes the project: a newer
          // zuvo generates a dependency's modules; another build may add
          // the module with an option; a model inferred from the sources has
          // no option to turn on, and no source it reads declares it.
          bool const zuvo = db_->generator && db_->generator->name == "zuvo";
          bool const inferred =
              db_->generator && db_->generator->name == "marnel" && db_->generator->version == "inferred";
          std::string message =
              !stand_in  ? std::format("module {} cannot be resolved: nothing the project builds provides it", r)
              : zuvo     ? std::format(
                               "module {} cannot be resolved; an empty stand-in is used so its importers still "
                               "build -- if it is generated by a dependency's build, upgrade zuvo to {} or newer, "
                               "or build the project once so the real file exists",
                               r, base::MINIMUM_ZUVO_VERSION)
              : inferred ? std::format(
                               "module {} cannot be resolved; an empty stand-in is used so its importers still "
                               "build -- no source under the workspace declares it, and no build description of "
                               "the project was read; if the build generates it, build the project once so the "
                               "real file exists",
                               r)
                         : std::format(
                               "module {} cannot be resolved; an empty stand-in is used so its importers still "
                               "build -- if a build option adds it, configure the project with that option; if "
                               "the build generates it, build the project once so the real file exists",
                               r);
          // The importer's text may be right and the project as read lack
          // the module: its importers' answers are then not to be trusted,
          // and the workspace does not say it is ready.
          issue_("unresolved-module", std::move(message), c.source, r, "project");
        }
      }
    }
  }

  bool resolved_(Candidate const& c, std::string const& r) const {
    if (providers_.contains(r)) return true;
    if (std::ranges::any_of(std_entries_, [&](spec::ModuleEntry const& e) { return e.logical_name == r; })) return true;
    if (!in_.read_manifest) return false;
    auto index = spec::find_set(*db_, db_->sets[c.set].name);
    return index &&
           spec::resolve_module(*db_, *index, r, in_.read_manifest).origin == spec::ModuleOrigin::set_manifests;
  }

  bool all_left_out_(std::vector<std::size_t> const& list) const {
    return std::ranges::all_of(list, [&](std::size_t i) { return candidates_[i].left_out; });
  }

  void close_left_out_() {
    for (std::string const& module : failed_stand_ins_) {
      if (auto found = providers_.find(module); found != providers_.end()) {
        for (std::size_t i : found->second) candidates_[i].left_out = true;
      }
    }
    if (!in_.stubs_directory.empty()) {
      for (auto const& [name, list] : providers_) {
        if (!all_left_out_(list)) continue;
        bool needed = std::ranges::any_of(
            candidates_, [&](Candidate const& c) { return !c.left_out && contains(c.required, name); });
        if (needed) stand_ins_.insert(name);
      }
      return;
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (Candidate& c : candidates_) {
        if (c.left_out || !spec::is_importable(c.role)) continue;
        bool blocked = std::ranges::any_of(c.required, [&](std::string const& r) {
          auto found = providers_.find(r);
          return found != providers_.end() && all_left_out_(found->second);
        });
        if (blocked) {
          c.left_out = true;
          changed = true;
        }
      }
    }
  }

  void write_entries_() {
    for (Candidate const& c : candidates_) {
      if (c.duplicate) {
        plan_.build_program_sources.emplace_back(c.source, db_->sets[c.set].name);
      } else if (c.shadowed) {
        continue;
      } else if (c.left_out) {
        plan_.left_out.push_back(c.source);
      } else {
        std::string directory = c.unit->work_directory;
        Args arguments{c.compiler};
        std::optional<Args> shared = package_unit_arguments_(c);
        if (shared) {
          directory = base::parent_path(c.source, base::host_path_style());
          arguments = Args{absolute_compiler_(c.compiler, c.unit->work_directory)};
        }
        Args const& kept = shared ? *shared : c.arguments;
        arguments.insert(arguments.end(), kept.begin(), kept.end());
        arguments.push_back(c.source);
        if (std::string const& set = db_->sets[c.set].name; set == "inferred" || set == "scanned")
          plan_.inferred_commands.push_back(c.source);
        plan_.entries.push_back(EngineEntry{std::move(directory),
                                            c.source,
                                            std::move(arguments),
                                            spec::is_importable(c.role) ? c.provides : std::string(),
                                            c.module,
                                            c.required,
                                            {}});
      }
    }
    // A unit whose response file was refused is kept from the engine too:
    // clangd would read it with flags of its own guessing, not its own.
    plan_.left_out.insert(plan_.left_out.end(), refused_.begin(), refused_.end());
  }

  // A module unit of a package in a toolchain source, outside the project:
  // only what changes its module file, from its own folder, so that every
  // project with the same flags builds it alike. The project's include
  // folders go; folders of the toolchain sources stay. None for the
  // project's own units, for a command with a response file, and for one
  // that names any other folder: only the toolchain's own trees go into a
  // command every project shares.
  std::optional<Args> package_unit_arguments_(Candidate const& c) const {
    if (!spec::is_importable(c.role) || in_.toolchain_sources.empty()) return std::nullopt;
    auto const style = base::host_path_style();
    bool const fold = base::host_folds_case();
    if (!base::is_absolute_path(c.source, style)) return std::nullopt;
    std::string const source = base::normalize_path(c.source, style);
    auto within = [&](std::vector<std::string> const& folders, std::string const& path) {
      return std::ranges::any_of(folders, [&](std::string const& folder) {
        return !folder.empty() && base::is_within(path, base::normalize_path(folder, style), fold);
      });
    };
    if (!within(in_.toolchain_sources, source) || within(in_.project_folders, source)) return std::nullopt;
    return toolchain_unit_arguments(c.arguments, c.unit->work_directory, [&](std::string const& given) {
      std::string const folder = base::normalize_path(given, style);
      if (within(in_.project_folders, folder)) return FolderUse::drop;
      return within(in_.toolchain_sources, folder) ? FolderUse::keep : FolderUse::refuse;
    });
  }

  // A compiler named by a path, made absolute against `directory`; one
  // found on the search path stays as it is.
  static std::string absolute_compiler_(std::string const& compiler, std::string const& directory) {
    auto const style = base::host_path_style();
    if (compiler.find_first_of(style == base::PathStyle::windows ? "/\\" : "/") == std::string::npos ||
        base::is_absolute_path(compiler, style))
      return compiler;
    return base::join_path(directory, compiler, style);
  }

  // ---- Planned modules, standard-library and stand-in units ----

  // The first candidate not left out that imports the module, a non-module
  // one before an importable one. The marks are final by the time hosts are
  // asked for, so the index is made once.
  std::optional<std::size_t> host_of_(std::string const& module) {
    if (!hosts_) {
      hosts_.emplace();
      for (std::size_t i = 0; i < candidates_.size(); ++i) {
        Candidate const& c = candidates_[i];
        if (c.left_out) continue;
        bool plain = !spec::is_importable(c.role);
        for (std::string const& name : c.required) {
          auto& [first_plain, first_importable] = (*hosts_)[name];
          if (plain && !first_plain) first_plain = i;
          if (!plain && !first_importable) first_importable = i;
        }
      }
    }
    auto found = hosts_->find(module);
    if (found == hosts_->end()) return std::nullopt;
    return found->second.first ? found->second.first : found->second.second;
  }

  void plan_module_(std::string const& name, Args const& required, std::optional<std::size_t> host,
                    std::string const& directory) {
    PlannedModule planned{name, required, ""};
    if (!in_.prime_directory.empty() && name.find(':') == std::string::npos && host) {
      Candidate const& h = candidates_[*host];
      std::string file = std::format("{:04}-{}.cpp", plan_.modules.size(), file_safe(name));
      std::string path = base::join_path(in_.prime_directory, file, base::host_path_style());
      Args arguments{h.compiler};
      for (std::string& argument : without_module_mode(h.arguments)) arguments.push_back(std::move(argument));
      arguments.push_back(path);
      plan_.entries.push_back(EngineEntry{directory, path, std::move(arguments), "", "", {name}, {}});
      plan_.importer_files.emplace_back(path, std::format("import {};\n", name));
      planned.importer = path;
    }
    plan_.modules.push_back(std::move(planned));
  }

  void plan_candidate_modules_() {
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      Candidate const& c = candidates_[i];
      if (c.left_out || c.provides.empty() || !spec::is_importable(c.role)) continue;
      if (providers_.at(c.provides).front() != i) continue;
      std::optional<std::size_t> host = host_of_(c.provides);
      plan_module_(c.provides, c.required, host.value_or(i), c.unit->work_directory);
    }
  }

  void add_std_units_() {
    if (!any_std_) return;
    if (std_entries_.empty()) {
      for (Candidate const& c : candidates_) {
        for (std::string const& r : c.required) {
          if (is_std_name(r) && !providers_.contains(r)) {
            issue_("unresolved-module", "the standard library module manifest was not found", c.source, "std",
                   "project");
            return;
          }
        }
      }
      return;
    }
    Candidate const& host = candidates_[*std_host_];
    bool sdk_missing = in_.kit != nullptr && spec::requires_macos_sdk(*in_.kit) && in_.macos_sdk.empty();
    if (sdk_missing && host.uses_kit) return;
    Args dropped;
    Args std_arguments = std_unit_arguments(host.arguments, &dropped);
    if (!dropped.empty()) {
      base::log::debug("std is built without the project's own macros and forced includes of {}: {}", host.source,
                       base::join(dropped, " "));
    }
    bool msvc_stl = host.facts != nullptr && host.facts->stdlib && host.facts->stdlib->name == "msvc-stl";
    // Built from the library's own folder with only what changes the module
    // file, the units of one toolchain get one command in every project, so
    // a module file one project built serves the next.
    std::string const& host_directory = host.unit->work_directory;
    auto const style = base::host_path_style();
    std::optional<Args> shared_arguments = toolchain_unit_arguments(std_arguments, host_directory);
    std::string const compiler = absolute_compiler_(host.compiler, host_directory);
    for (spec::ModuleEntry const& entry : std_entries_) {
      if (seen_.contains(key_(entry.source_path)) || stand_ins_.contains(entry.logical_name) ||
          providers_.contains(entry.logical_name)) {
        continue;
      }
      bool const shared = shared_arguments && base::is_absolute_path(entry.source_path, style);
      Args arguments{shared ? compiler : host.compiler};
      Args const& kept = shared ? *shared_arguments : std_arguments;
      arguments.insert(arguments.end(), kept.begin(), kept.end());
      for (std::string const& directory : entry.system_include_directories) {
        arguments.emplace_back("-isystem");
        arguments.push_back(directory);
      }
      arguments.emplace_back("-Wno-reserved-module-identifier");
      if (msvc_stl) arguments.emplace_back("-Wno-include-angled-in-module-purview");
      arguments.insert(arguments.end(), {"-x", "c++-module", entry.source_path});
      Args required = entry.logical_name == "std.compat" ? Args{"std"} : Args{};
      std::string directory = shared ? base::parent_path(entry.source_path, style) : host_directory;
      plan_.entries.push_back(EngineEntry{
          std::move(directory), entry.source_path, std::move(arguments), entry.logical_name, "", required, {}});
      ++plan_.std_units;
      plan_.std_follows = host.source;
      plan_module_(entry.logical_name, required, std_host_, host.unit->work_directory);
    }
  }

  void add_stand_ins_() {
    for (std::string const& module : stand_ins_) {
      std::optional<std::size_t> host = host_of_(module);
      if (!host) continue;
      Candidate const& h = candidates_[*host];
      std::string file = std::format("{:04}-{}.cppm", plan_.stand_ins.size(), file_safe(module));
      std::string path = base::join_path(in_.stubs_directory, file, base::host_path_style());
      Args arguments{h.compiler};
      for (std::string& argument : without_module_mode(h.arguments)) arguments.push_back(std::move(argument));
      arguments.insert(arguments.end(), {"-x", "c++-module", path});
      plan_.entries.push_back(EngineEntry{h.unit->work_directory, path, std::move(arguments), module, "", {}, {}});
      plan_.stand_in_files.emplace_back(path, std::format("export module {};\n", module));
      plan_.stand_ins.push_back(module);
      plan_.modules.push_back(PlannedModule{module, {}, ""});
    }
  }

  // ---- One standard for module units, named module files ----

  static bool takes_modules(EngineEntry const& entry) {
    return !entry.required_modules.empty() || !entry.provides.empty() || !entry.module.empty();
  }

  // The last standard argument after the compiler, as an index.
  static std::optional<std::size_t> standard_index(EngineEntry const& entry) {
    for (std::size_t i = entry.arguments.size(); i-- > 1;) {
      if (is_standard_argument(entry.arguments[i])) return i;
    }
    return std::nullopt;
  }

  void common_standard_() {
    std::set<std::string> seen;
    std::optional<Standard> maximum;
    for (EngineEntry const& entry : plan_.entries) {
      if (!takes_modules(entry) || entry.arguments.size() < 2) continue;
      auto index = standard_index(entry);
      if (!index) continue;
      Standard standard = read_standard(entry.arguments[*index]);
      if (!standard.recognised || standard.year == 0) continue;
      seen.insert(standard.value);
      if (!maximum || standard.year > maximum->year) maximum = standard;
    }
    if (maximum) {
      plan_.standards_seen.assign(seen.begin(), seen.end());
      plan_.language_standard = maximum->value;
      if (maximum->year < 2020) {
        issue_("module-standard-too-old",
               std::format("the module units are compiled as {}, and modules need C++20 or later: set the C++ "
                           "standard in the build's configuration (xmake: set_languages(\"c++20\"); CMake: "
                           "CMAKE_CXX_STANDARD 20)",
                           maximum->value),
               "", "", "project");
      }
      std::string argument = "-std=" + maximum->value;
      for (EngineEntry& entry : plan_.entries) {
        if (!takes_modules(entry) || entry.arguments.size() < 2) continue;
        auto index = standard_index(entry);
        if (!index) {
          entry.arguments.insert(entry.arguments.begin() + 1, argument);
          ++plan_.standards_raised;
          continue;
        }
        Standard standard = read_standard(entry.arguments[*index]);
        if (standard.recognised && standard.year != 0 &&
            (standard.year != maximum->year || standard.gnu != maximum->gnu)) {
          entry.arguments[*index] = argument;
          ++plan_.standards_raised;
        }
      }
      return;
    }
    for (EngineEntry& entry : plan_.entries) {
      if (!takes_modules(entry) || entry.arguments.size() < 2 || standard_index(entry)) continue;
      bool msvc_target = std::ranges::any_of(entry.arguments, [](std::string const& a) {
        return a.size() > 8 && a.starts_with("--target=") && a.find("windows-msvc") != std::string::npos;
      });
      plan_.language_standard = msvc_target ? "c++23" : "gnu++23";
      entry.arguments.insert(entry.arguments.begin() + 1, "-std=" + plan_.language_standard);
      plan_.standard_assumed = true;
    }
  }

  std::string module_file_(std::string name) const {
    std::ranges::replace(name, ':', '-');
    return base::join_path(in_.hints_directory, name + ".pcm", base::host_path_style());
  }

  void named_module_files_() {
    if (in_.hints_directory.empty()) return;
    std::map<std::string, Args const*> index;
    for (EngineEntry const& entry : plan_.entries) {
      if (!entry.provides.empty()) index.emplace(entry.provides, &entry.required_modules);
    }
    for (EngineEntry& entry : plan_.entries) {
      std::set<std::string> closure;
      Args stack = entry.required_modules;
      while (!stack.empty()) {
        std::string name = std::move(stack.back());
        stack.pop_back();
        auto found = index.find(name);
        if (found == index.end() || closure.contains(name)) continue;
        closure.insert(name);
        stack.insert(stack.end(), found->second->begin(), found->second->end());
      }
      for (std::string const& name : closure) {
        entry.module_arguments.push_back(std::format("-fmodule-file={}={}", name, module_file_(name)));
      }
      if (!entry.provides.empty()) entry.module_arguments.push_back("-fmodule-output=" + module_file_(entry.provides));
    }
  }

  PlanInput const& in_;
  spec::Database const* db_ = nullptr;
  EnginePlan plan_;
  std::string clangxx_;
  std::string clang_;
  std::vector<std::size_t> sets_;
  std::set<std::string> std_sources_;
  std::set<std::string> seen_;
  std::vector<std::string> refused_;  // sources whose command names a response file that was refused
  std::set<std::string> build_program_keys_;
  std::vector<Candidate> candidates_;
  FolderNode folders_;
  std::size_t indexed_ = 0;  // candidates_ below this are in folders_
  std::map<std::string, bool, std::less<>> nested_answers_;
  std::map<std::string, std::vector<std::size_t>> providers_;
  std::optional<std::size_t> std_host_;
  std::vector<spec::ModuleEntry> std_entries_;
  std::set<std::string> stand_ins_;
  std::set<std::string> failed_stand_ins_;
  std::set<std::string> issue_keys_;
  std::optional<std::map<std::string, std::pair<std::optional<std::size_t>, std::optional<std::size_t>>>> hosts_;
  bool any_std_ = false;
};

}  // namespace

EnginePlan plan_engine(PlanInput const& input) { return Planner(input).run(); }

}  // namespace normalize
