// The project loader, the module manifests of a model and toolchain usability.
#include "project/model.h"

#include <algorithm>
#include <format>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "project/boundary.h"
#include "project/cmake.h"
#include "project/conditions.h"
#include "project/generated.h"
#include "project/infer.h"
#include "project/providers.h"
#include "spec/options.h"
#include "toolchain/discover.h"
#include "toolchain/side_by_side.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace project {

namespace {

// Compilers probed at once when a model is inferred: enough for every
// candidate of a usual machine, so that the last one in order, often the
// only usable one, is not asked only after the others answered. Each probe
// runs its own queries side by side as well.
constexpr std::size_t PROBE_THREADS = 8;

// The scans of a load that met conditions they could not decide. Providers
// may scan from threads of their own.
class UndecidedScans {
 public:
  void keep(std::string_view path, ScanResult const& scan) {
    std::lock_guard lock(mutex_);
    scans_.insert_or_assign(std::string(path), scan);
  }

  // What a unit took from such a scan (its role, what it provides and needs)
  // it takes again from a reading with the macros of its own command, which
  // decide what the text alone could not. What the build description said
  // otherwise stays. A test's own scanner has no text to read again.
  void decide(spec::Database& database, Scanner const& own_scanner) {
    std::lock_guard lock(mutex_);
    if (scans_.empty() || own_scanner) return;
    for (spec::Set& set : database.sets) {
      for (spec::TranslationUnit& unit : set.translation_units) {
        auto found = scans_.find(spec::absolute_source(unit));
        if (found == scans_.end()) found = scans_.find(unit.source);
        if (found == scans_.end()) continue;
        ScanResult const& plain = found->second;
        auto text = os::fs::read(os::fs::from_utf8(found->first), SCAN_READ_LIMIT);
        if (!text) continue;
        MacroEnvironment macros = macros_of_unit(set, unit);
        ScanResult decided = scan_source(*text, false, &macros);
        if (unit.role && *unit.role == role_of(plain)) unit.role = role_of(decided);
        if (unit.required_modules == required_names(plain)) unit.required_modules = required_names(decided);
        std::string provided = provided_name(plain);
        if (!provided.empty() && unit.provides.size() == 1 && unit.provides.front().first == provided) {
          std::string now = provided_name(decided);
          if (now.empty()) {
            unit.provides.clear();
          } else {
            unit.provides.front().first = std::move(now);
          }
        }
      }
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, ScanResult, std::less<>> scans_;
};

using base::is_file;

// Loads of one workspace run one at a time: two loads of one root would
// configure the same state folders and save over each other's probes.
std::shared_ptr<std::mutex> workspace_lock(std::string const& root) {
  // Never destroyed: loads run on detached threads that may outlive main.
  // A root's lock is kept once made (a few bytes a root) rather than held
  // weakly: replacing an expired one freed its shared block while the last
  // load's release of it was still under way, as the thread checker sees it.
  static auto* guard = new std::mutex;
  static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::lock_guard hold(*guard);
  std::string key = base::path_key(root, base::host_folds_case());
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::string(count == 1 ? one : many);
}

std::string family_name(spec::Family family) {
  switch (family) {
    case spec::Family::gcc:
    case spec::Family::clang:
    case spec::Family::msvc:
    case spec::Family::clang_cl: return std::string(spec::to_string(family));
    default: return "compiler";
  }
}

void adopt(ProjectModel& model, std::optional<InferredDatabase>& held,
           std::expected<InferredDatabase, base::Error> result, SourceKind kind) {
  if (!result) {
    model.issues.push_back({result.error().code, result.error().message, ""});
    return;
  }
  held = std::move(*result);
  model.source = kind;
  for (std::string const& note : held->notes) model.issues.push_back({"toolchain-not-found", note, ""});
  for (auto const& [code, message] : held->notices) model.notices.push_back({code, message, ""});
  for (auto const& [code, message] : held->issues) {
    ModelIssue issue{code, message, ""};
    if (code == "build-program-failed") {
      if (auto line = message.find('\n'); line != std::string::npos) {
        issue.location = message.substr(0, line);
        issue.message = message.substr(line + 1);
      }
    }
    model.issues.push_back(std::move(issue));
  }
}

bool any_source_exists(spec::Database const& database) {
  for (spec::Set const& set : database.sets) {
    for (spec::TranslationUnit const& unit : set.translation_units) {
      if (is_file(spec::absolute_source(unit))) return true;
    }
  }
  return false;
}

// The project's own compile database, read as the compile-database provider
// reads it, when it names a source that exists.
struct OwnDatabase {
  std::string name;  // as the user sees it: relative to the root where it lies below it
  InferredDatabase database;
  std::vector<std::string> watch;
};

BuildSystemProvider const* compile_database_provider(std::span<BuildSystemProvider const* const> providers) {
  auto provider = std::ranges::find_if(
      providers, [](BuildSystemProvider const* p) { return kind_of(p->id()) == SourceKind::compile_commands; });
  return provider == providers.end() ? nullptr : *provider;
}

bool has_own_database(std::string_view root, std::span<BuildSystemProvider const* const> providers) {
  BuildSystemProvider const* provider = compile_database_provider(providers);
  return provider != nullptr && provider->detect(root).has_value();
}

std::optional<OwnDatabase> own_compile_database(std::string_view root,
                                                std::span<BuildSystemProvider const* const> providers,
                                                ProviderContext const& context, std::string_view cache_directory) {
  BuildSystemProvider const* provider = compile_database_provider(providers);
  if (provider == nullptr) return std::nullopt;
  std::optional<Claim> claim = provider->detect(root);
  if (!claim) return std::nullopt;
  ProviderContext call = context;
  if (!cache_directory.empty()) {
    call.state_directory = base::join_path(cache_directory, provider->id(), base::host_path_style());
  }
  std::optional<Answer> answer = provider->existing(*claim, call);
  if (!answer) return std::nullopt;
  auto database = to_result(std::move(*answer));
  if (!database) {
    base::log::info("{} was not used: {}", claim->compile_commands, database.error().message);
    return std::nullopt;
  }
  if (!any_source_exists(database->database)) return std::nullopt;
  OwnDatabase own;
  own.name =
      base::relative_path(claim->compile_commands, root, base::host_path_style()).value_or(claim->compile_commands);
  own.database = std::move(*database);
  own.watch = provider->watch_inputs(*claim);
  return own;
}

void take_own_database(ProjectModel& model, std::optional<InferredDatabase>& held, OwnDatabase own) {
  held.reset();
  adopt(model, held, std::move(own.database), SourceKind::compile_commands);
  model.watch.insert(model.watch.end(), own.watch.begin(), own.watch.end());
  model.watch.insert(model.watch.end(), held->watch.begin(), held->watch.end());
}

// The project's own compile database stands in for a build system that
// claimed the root but could not describe it (a CMake older than the
// project's cmake_minimum_required, say): it holds the project's real
// commands, where inference would only guess them. What the build system
// failed at then changes nothing the project is served with, so the one
// entry that says why it was not used is a notice naming the database taken
// instead, not an issue that would make the workspace degraded.
void use_compile_database(ProjectModel& model, std::optional<InferredDatabase>& held,
                          std::optional<std::size_t> refusal, std::optional<OwnDatabase> own) {
  if (!own) return;
  if (refusal) {
    ModelIssue why = std::move(model.issues[*refusal]);
    model.issues.erase(model.issues.begin() + static_cast<std::ptrdiff_t>(*refusal));
    why.message = std::format("{}: using {}", why.message, own->name);
    model.notices.push_back(std::move(why));
  } else {
    model.notices.push_back(
        {"model-fallback",
         std::format("the {} description names no source that exists: using {}", to_string(model.detected), own->name),
         ""});
  }
  take_own_database(model, held, std::move(*own));
}

std::set<std::string> provided_modules(spec::Database const& database) {
  std::set<std::string> names;
  for (spec::Set const& set : database.sets) {
    for (spec::TranslationUnit const& unit : set.translation_units) {
      for (auto const& entry : unit.provides) names.insert(entry.first);
    }
  }
  return names;
}

// The modules the project's own database provides that a description the
// server made itself lacks: such a description came from a configure with
// the build system's defaults (an option that adds the module target left
// off, say), while the project's own build, the one that wrote the
// database, had them. Only sources that exist count.
std::vector<std::string> modules_only_in(spec::Database const& own, spec::Database const& made) {
  std::set<std::string> have = provided_modules(made);
  std::vector<std::string> missing;
  for (spec::Set const& set : own.sets) {
    for (spec::TranslationUnit const& unit : set.translation_units) {
      if (!is_file(spec::absolute_source(unit))) continue;
      for (auto const& entry : unit.provides) {
        if (!have.contains(entry.first) && !std::ranges::contains(missing, entry.first)) missing.push_back(entry.first);
      }
    }
  }
  std::ranges::sort(missing);
  return missing;
}

// A description the server made by running the build tool gives way to
// the project's own database when that has modules the description lacks:
// a model without them answers nothing for their importers, and shows
// errors the project's own build does not have.
// What the made description's adoption said goes with it.
void prefer_own_database(ProjectModel& model, std::optional<InferredDatabase>& held, std::optional<OwnDatabase> own,
                         std::size_t issues_before, std::size_t notices_before) {
  if (!own) return;
  std::vector<std::string> missing = modules_only_in(own->database.database, held->database);
  if (missing.empty()) return;
  model.issues.resize(std::min(model.issues.size(), issues_before));
  model.notices.resize(std::min(model.notices.size(), notices_before));
  base::log::info(
      "using {}, the project's own compile database: it has {} {} that {} configured with its defaults "
      "lacks, so the project's own build was configured otherwise",
      own->name, plural(missing.size(), "module", "modules"), base::join(missing, ", "), to_string(model.detected));
  take_own_database(model, held, std::move(*own));
}

// The sources that take part in modules (a module unit, an importer of a
// module other than the standard library's) that a description lacks.
std::vector<spec::TranslationUnit> module_units_outside(spec::Database const& scanned, spec::Database const& made) {
  bool const fold = base::host_folds_case();
  auto key_of = [&](spec::TranslationUnit const& unit) {
    std::string const path = spec::absolute_source(unit);
    std::string const canonical = base::canonical_path(path);
    return base::path_key(canonical.empty() ? path : canonical, fold);
  };
  std::set<std::string> have;
  for (spec::Set const& set : made.sets)
    for (spec::TranslationUnit const& unit : set.translation_units) have.insert(key_of(unit));
  std::vector<spec::TranslationUnit> outside;
  for (spec::Set const& set : scanned.sets) {
    for (spec::TranslationUnit const& unit : set.translation_units) {
      bool const modular = !unit.provides.empty() || std::ranges::any_of(unit.required_modules, [](auto const& name) {
        return name != "std" && name != "std.compat";
      });
      if (modular && !have.contains(key_of(unit))) outside.push_back(unit);
    }
  }
  return outside;
}

// The standard a module unit outside the description is read with: its
// neighbours' when that has modules, else C++20, the first that has them,
// in the neighbours' dialect (GNU extensions or not).
std::string module_standard(std::span<std::string const> arguments) {
  std::string standard;
  for (std::string const& a : arguments) {
    if (a.starts_with("-std=")) standard = a.substr(5);
  }
  bool const gnu = standard.starts_with("gnu++");
  std::string_view const level = std::string_view(standard).substr(gnu ? 5 : standard.starts_with("c++") ? 3 : 0);
  static constexpr std::array<std::string_view, 8> BEFORE_MODULES = {"98", "03", "0x", "11", "1y", "14", "1z", "17"};
  if (standard.empty() || std::ranges::contains(BEFORE_MODULES, level)) return gnu ? "gnu++20" : "c++20";
  return standard;
}

// The modules a unit imports under its own command: the scan read again
// with the command's macros where the text alone did not decide.
std::vector<std::string> required_under_command(spec::TranslationUnit const& unit) {
  auto text = os::fs::read(os::fs::from_utf8(spec::absolute_source(unit)), SCAN_READ_LIMIT);
  if (!text) return unit.required_modules;
  MacroEnvironment const macros = macros_of_command(unit.arguments);
  return required_names(scan_source(*text, false, &macros));
}

// A source the description lacks is read at the standard its own target
// asks for, where the build description names one with modules (C++20 or
// later), and with the compiler's extensions or without them as that target
// is built; what the target does not say stays as the source was given.
void take_target_standards(std::string_view root, std::vector<spec::TranslationUnit>& units) {
  std::map<std::string, TargetStandard> const standards = cmake_target_standards(root);
  if (standards.empty()) return;
  auto style = base::host_path_style();
  for (spec::TranslationUnit& unit : units) {
    auto standard = standards.find(base::normalize_path(spec::absolute_source(unit), style));
    if (standard == standards.end()) continue;
    TargetStandard const& target = standard->second;
    if (!target.level.empty() && std::stoi(target.level) < 20) continue;
    for (std::string& argument : unit.arguments) {
      bool const given_gnu = argument.starts_with("-std=gnu++");
      if (!given_gnu && !argument.starts_with("-std=c++")) continue;
      std::string_view const given_level = std::string_view(argument).substr(given_gnu ? 10 : 8);
      std::string const level = target.level.empty() ? std::string(given_level) : target.level;
      argument = std::format("-std={}{}", target.extensions.value_or(given_gnu) ? "gnu++" : "c++", level);
    }
  }
}

// How the project's model reads the sources beside the ones it lacks: the
// compiler of its first C++ unit whose toolchain was probed, that unit's
// standard library and a standard with modules. Nothing when the model
// probed no GNU-style compiler (the scan's own choice then stands).
std::optional<InferOptions> neighbours_options(InferredDatabase const& held) {
  for (spec::Set const& set : held.database.sets) {
    auto facts = held.facts.find(set.toolchain);
    if (facts == held.facts.end() || set.translation_units.empty()) continue;
    if (facts->second.family != spec::Family::gcc && facts->second.family != spec::Family::clang) continue;
    for (spec::TranslationUnit const& unit : set.translation_units) {
      // A C unit's standard says nothing of the C++ ones.
      if (unit.arguments.empty() || !compiled_by_c_family(unit.source, unit.arguments) ||
          base::iequals_ascii(base::extension(unit.source), ".c"))
        continue;
      InferOptions options{facts->second, module_standard(unit.arguments), facts->second.driver, {}};
      for (std::string const& a : toolchain::probe_relevant_arguments(unit.arguments)) options.arguments.push_back(a);
      return options;
    }
  }
  return std::nullopt;
}

// A description the server made by running the build tool with its
// defaults may leave a module target out (behind an option that is off):
// its units and importers are then served with the commands the scan
// infers, as before the description came, rather than borrow a command
// that cannot build them. They are read as the description reads their
// neighbours (the same compiler and standard library: a header the
// project's library declares a name in, another library may not); `infer`
// scans the root with a compiler chosen for module semantics, for a
// description that probed no compiler of its own. The scan runs only when
// the description lacks a module unit or an importer.
void keep_scanned_module_units(ProjectModel& model, InferredDatabase& held, Scanner const& scanner,
                               std::function<InferredDatabase()> const& infer) {
  InferOptions const plain{std::nullopt, "c++26", "clang++", {}};
  std::vector<spec::TranslationUnit> const lacking =
      module_units_outside(infer_database(model.root, plain, scanner).database, held.database);
  if (lacking.empty()) return;
  std::optional<InferOptions> neighbours = neighbours_options(held);
  std::optional<InferredDatabase> scanned;
  std::vector<spec::TranslationUnit> outside;
  if (neighbours) {
    scanned = infer_database(model.root, *neighbours, scanner);
    outside = module_units_outside(scanned->database, held.database);
    // A unit that imports the standard library's module needs a library
    // that has one; the neighbours' may not (GCC 12's has none). What it
    // imports is what it imports under the command it is given: an import
    // of std behind a macro that command does not define is none.
    bool const imports_std = std::ranges::any_of(outside, [](spec::TranslationUnit const& unit) {
      std::vector<std::string> const required = required_under_command(unit);
      return std::ranges::contains(required, "std") || std::ranges::contains(required, "std.compat");
    });
    if (imports_std && !usable_for_semantics(*neighbours->facts)) scanned.reset();
  }
  if (!scanned) {
    scanned = infer();
    outside = module_units_outside(scanned->database, held.database);
  }
  if (outside.empty() || scanned->database.sets.empty()) return;
  if (model.detected == SourceKind::cmake) take_target_standards(model.root, outside);
  spec::Set set = scanned->database.sets.front();
  set.name = "scanned";
  set.translation_units = std::move(outside);
  std::vector<std::string> names;
  for (spec::TranslationUnit const& unit : set.translation_units) names.emplace_back(base::file_name(unit.source));
  held.database.sets.push_back(std::move(set));
  for (auto& [id, toolchain] : scanned->database.toolchains) {
    if (std::ranges::none_of(held.database.toolchains, [&](auto const& have) { return have.first == id; }))
      held.database.toolchains.emplace_back(id, std::move(toolchain));
  }
  for (auto& [id, facts] : scanned->facts) held.facts.try_emplace(id, std::move(facts));
  std::size_t const n = names.size();
  model.notices.push_back(
      {"scanned-module-units",
       std::format("{} configured with its defaults does not build {} {} that take part in modules ({}); {} read "
                   "with commands inferred from the sources. For the project's own commands, configure it with the "
                   "option that builds them, or write compile_commands.json with the project's own build",
                   to_string(model.detected), n, plural(n, "source", "sources"), base::join(names, ", "),
                   plural(n, "it is", "they are")),
       ""});
}

}  // namespace

bool usable_for_semantics(toolchain::ToolchainFacts const& facts) {
  if (facts.apple_clang) return false;
  switch (facts.family) {
    case spec::Family::gcc:
    case spec::Family::clang: break;
    case spec::Family::msvc:
    case spec::Family::clang_cl:
      if (!facts.msvc) return false;
      break;
    default: return false;
  }
  return facts.stdlib && !facts.stdlib->module_metadata.empty() && is_file(facts.stdlib->module_metadata);
}

std::optional<ModelIssue> visual_studio_notice(toolchain::ToolchainFacts const& facts) {
  if (!facts.msvc || usable_for_semantics(facts)) return std::nullopt;
  return ModelIssue{"msvc-without-std-module",
                    std::format("Visual Studio's MSVC {} has no std module (MSVC 14.38 and newer have one), so its "
                                "semantics are not used",
                                facts.msvc->tools_version),
                    ""};
}

std::vector<ModuleManifest> module_manifests(ProjectModel const& model, spec::Kit const* kit) {
  std::vector<ModuleManifest> out;
  bool fold = base::host_folds_case();
  auto add = [&](std::string const& path, std::string_view origin) {
    if (path.empty()) return;
    if (std::ranges::any_of(out, [&](ModuleManifest const& m) { return base::same_path(m.path, path, fold); })) return;
    out.push_back({path, std::string(origin)});
  };
  for (auto const& [id, facts] : model.facts) {
    if (facts.stdlib) add(facts.stdlib->module_metadata, "stdlib");
  }
  if (kit && model.uses_kit) add(kit->module_metadata, "stdlib");
  for (spec::Set const& set : model.database.sets) {
    for (std::string const& path : set.module_metadata) add(path, "module-metadata");
  }
  return out;
}

namespace {

// The folders of the compile databases the model was read from, the build
// directory the provider named and the folder its build tool ran in.
std::vector<std::string> build_trees_of(Detection const& detection, std::vector<std::string> const& watch,
                                        std::string_view ran_in) {
  base::PathStyle const style = base::host_path_style();
  bool const fold = base::host_folds_case();
  std::vector<std::string> trees;
  auto add = [&](std::string_view folder) {
    if (!may_be_build_tree(folder)) return;
    std::string normal = base::normalize_path(folder, style);
    if (std::ranges::any_of(trees, [&](std::string const& t) { return base::same_path(t, normal, fold); })) return;
    trees.push_back(std::move(normal));
  };
  add(detection.build_directory);
  if (!detection.compile_commands.empty()) add(base::parent_path(detection.compile_commands, style));
  if (!detection.build_database.empty()) add(base::parent_path(detection.build_database, style));
  add(ran_in);
  for (std::string const& file : watch) {
    if (base::file_name(file) == "compile_commands.json") add(base::parent_path(file, style));
  }
  return trees;
}

}  // namespace

bool may_be_build_tree(std::string_view folder) {
  if (folder.empty()) return false;
  bool const fold = base::host_folds_case();
  std::string const home = base::home_directory();
  std::string const normal = base::normalize_path(folder, base::host_path_style());
  return !base::is_within(home, normal, fold) && !base::is_within(home, base::canonical_path(normal), fold);
}

ProjectModel load_project(std::string_view root_text, LoadOptions const& options) {
  ProjectModel model;
  model.root = base::canonical_path(root_text);
  if (model.root.empty()) model.root = base::normalize_path(root_text, base::host_path_style());
  // A scan-only load configures nothing and saves no probes: it need not
  // wait behind a build tool that waits for the login shell.
  auto lock = workspace_lock(model.root);
  std::unique_lock<std::mutex> serialised;
  if (!options.scan_only) serialised = std::unique_lock(*lock);
  auto style = base::host_path_style();

  std::vector<BuildSystemProvider const*> providers;
  for (BuildSystemProvider const* provider : registered_providers()) {
    if (options.providers.empty() || std::ranges::contains(options.providers, provider->id())) {
      providers.push_back(provider);
    }
  }
  Detection detection = detect_project(model.root, options.database, providers, options.discovery);
  model.detected = detection.kind;
  std::string ran_in;  // the folder the build tool ran in, when it did
  if (!options.discovery) {
    model.notices.push_back({"build-discovery-off",
                             "marnel.buildDiscovery.mode is off, so nothing was detected, read or run implicitly; "
                             "only an explicitly configured database is used, and the sources are scanned otherwise",
                             ""});
  }

  // Scans whose imports stand under a condition the text alone does not
  // decide are kept, to be read again with their unit's own command below.
  auto undecided = std::make_shared<UndecidedScans>();
  Scanner scanner = [inner = options.scanner ? options.scanner : file_scanner(), undecided](std::string_view path) {
    ScanResult scan = inner(path);
    if (scan.conditional) undecided->keep(path, scan);
    return scan;
  };
  Prober probe = [&options](std::string_view compiler,
                            std::span<std::string const> arguments) -> std::optional<toolchain::ToolchainFacts> {
    // "kit": the semantic kit stands in for every compiler.
    if (!options.trusted || !options.runner || options.compiler == "kit") return std::nullopt;
    auto facts =
        toolchain::probe_cached(compiler, arguments, options.runner, options.probe_cache, options.share_probes);
    if (facts) return std::move(*facts);
    base::log::info("probe of {} failed: {}", compiler, facts.error().message);
    return std::nullopt;
  };

  ProviderContext context;
  context.trusted = options.trusted;
  context.runner = options.runner;
  context.scanner = scanner;
  context.probe = probe;
  context.tool_time_limit_ms = 300000;
  context.zuvo_executable = options.zuvo_executable;
  context.offline = options.offline;
  context.run_build_tools = options.run_build_tools;
  context.producer_time_limit_ms = options.producer_time_limit_ms;
  context.progress_interval_ms = options.progress_interval_ms;
  context.environment_wait_ms = options.environment_wait_ms;
  context.owner = options.owner;
  context.progress = options.progress;

  // The command inference guesses: the first compiler that can give module
  // semantics, asked with libc++ where Debian's clang needs it.
  auto inferred_options = [&] {
    InferOptions infer{std::nullopt, "c++26", "clang++", {}};
    // Debian's clang has its std module only with libc++, which it does not
    // choose by default: such a clang is asked once more with libc++, and the
    // inferred commands then name libc++ too.
    std::vector<std::string> const libcxx{"-stdlib=libc++"};
    // Only a clang recent enough to print a library module manifest (18 and
    // later) is asked again.
    auto asks_again = [](std::optional<toolchain::ToolchainFacts> const& facts) {
      return facts && facts->family == spec::Family::clang && !facts->apple_clang &&
             base::read_leading_integer<int>(facts->version).value_or(0) >= 18 &&
             !(facts->stdlib && facts->stdlib->name == "libc++");
    };
    // The facts of a compiler as asked, and as asked with libc++ (probed
    // only when `with` is called).
    auto choose = [&](std::optional<toolchain::ToolchainFacts> facts, auto const& with) {
      if (facts && usable_for_semantics(*facts)) {
        infer.facts = std::move(facts);
        return true;
      }
      if (!asks_again(facts)) return false;
      std::optional<toolchain::ToolchainFacts> again = with();
      if (!again || !usable_for_semantics(*again)) return false;
      infer.facts = std::move(again);
      infer.arguments = libcxx;
      return true;
    };
    auto take_usable = [&](std::string const& compiler) {
      return choose(probe(compiler, {}), [&] { return probe(compiler, libcxx); });
    };
    if (options.trusted && options.runner) {
      if (!options.compiler.empty() && options.compiler != "kit") {
        if (!take_usable(options.compiler)) {
          model.issues.push_back(
              {"toolchain-not-found",
               std::format("the configured compiler {} cannot provide module semantics", options.compiler), ""});
        }
      }
      if (!infer.facts && options.compiler != "kit" && options.discover_compilers) {
        auto candidates = toolchain::discover_compilers(options.runner);
        if (os::host() == os::platform::windows) {
          for (auto const& candidate : candidates) {
            if (candidate.source != "visual-studio" || candidate.family != spec::Family::msvc) continue;
            auto facts = probe(candidate.path, {});
            if (!facts) continue;
            if (usable_for_semantics(*facts)) {
              infer.facts = std::move(facts);
              break;
            }
            if (auto notice = visual_studio_notice(*facts)) model.notices.push_back(std::move(*notice));
          }
        }
        // Every candidate is asked at once, a clang with libc++ as well, and
        // the first usable one in order is taken, as asking them one by one
        // would.
        std::vector<toolchain::ProbeRequest> requests;
        std::vector<std::pair<std::size_t, std::optional<std::size_t>>> asked;
        if (!infer.facts) {
          for (auto const& candidate : candidates) {
            if (candidate.family != spec::Family::gcc && candidate.family != spec::Family::clang) continue;
            asked.emplace_back(requests.size(), std::nullopt);
            requests.push_back({candidate.path, {}});
            if (candidate.family != spec::Family::clang) continue;
            asked.back().second = requests.size();
            requests.push_back({candidate.path, libcxx});
          }
        }
        auto answers = toolchain::probe_side_by_side(requests, probe, PROBE_THREADS);
        for (auto const& [plain, with] : asked) {
          if (infer.facts) break;
          choose(std::move(answers[plain]),
                 [&, with] { return with ? std::move(answers[*with]) : std::optional<toolchain::ToolchainFacts>(); });
        }
      }
    }
    infer.standard = inferred_language_standard(infer.facts);
    return infer;
  };

  std::optional<InferredDatabase> held;
  if (options.scan_only) {
    // The sources alone, below, unless the project's build wrote its own
    // database beside the build description: that serves until the build
    // tool answers, rather than commands guessed from the sources.
    bool const described = detection.kind != SourceKind::inferred && detection.kind != SourceKind::build_database &&
                           detection.kind != SourceKind::compile_commands;
    if (options.trusted && described) {
      if (std::optional<OwnDatabase> own =
              own_compile_database(model.root, providers, context, options.cache_directory)) {
        base::log::info("planning with {}, the project's own compile database, until {} describes the project",
                        own->name, to_string(detection.kind));
        take_own_database(model, held, std::move(*own));
      }
    }
  } else if (!options.trusted && detection.kind != SourceKind::inferred) {
    model.issues.push_back(
        {"untrusted-workspace",
         std::format("the workspace is not trusted, so the {} project's own data was not read; sources are scanned "
                     "instead",
                     to_string(detection.kind)),
         ""});
  } else if (detection.kind == SourceKind::build_database) {
    auto database = spec::load_database(detection.build_database);
    if (database) {
      held = enrich_database(std::move(*database), scanner, probe);
      held->notes.clear();
      held->notices.clear();
      held->issues.clear();
      model.source = SourceKind::build_database;
    } else {
      model.issues.push_back({database.error().code, database.error().message, ""});
    }
    model.watch = {detection.build_database};
  } else if (detection.kind != SourceKind::inferred) {
    auto provider = std::ranges::find_if(
        providers, [&](BuildSystemProvider const* p) { return kind_of(p->id()) == detection.kind; });
    if (provider != providers.end()) {
      Claim claim{std::string((*provider)->id()),
                  0,
                  detection.root,
                  detection.manifest,
                  detection.build_directory,
                  detection.compile_commands,
                  detection.build_database,
                  {}};
      if (detection.kind == SourceKind::zuvo) {
        context.target_selection =
            options.target_selection ? *options.target_selection : select_zuvo_target(model.root, options.zuvo_target);
        model.target_selection = context.target_selection;
      }
      ProviderContext call = context;
      // With the project's own database there, a run of the build tool only
      // checks it: it takes the environment there is rather than hold the
      // first answer up until the login shell has been read.
      if (detection.kind != SourceKind::compile_commands && has_own_database(model.root, providers)) {
        call.environment_wait_ms = 0;
      }
      if (options.cache_directory.empty()) {
        // A provider's state lives in the workspace's cache folder; without
        // one a tool would configure or delete state in the server's own
        // working directory.
        call.run_build_tools = false;
      } else {
        call.state_directory = base::join_path(options.cache_directory, (*provider)->id(), style);
      }
      std::optional<Answer> answer = (*provider)->existing(claim, call);
      bool made = !answer;
      if (made)
        ran_in = call.state_directory;  // the description is a run of the build tool, not what the user's build wrote
      // After a run of the build tool the project's own compile database is
      // read whatever the run gives (below): it is read, and its compilers
      // probed, beside the run rather than after it.
      std::optional<std::optional<OwnDatabase>> own_read;
      if (!answer) {
        if (options.cache_directory.empty()) {
          Answer refused;
          refused.code = "no-cache-folder";
          refused.message = std::format("the workspace has no cache folder, so {} was not run", (*provider)->id());
          answer = std::move(refused);
        } else if (detection.kind != SourceKind::compile_commands) {
          toolchain::side_by_side(
              2,
              [&](std::size_t i) {
                if (i == 0)
                  answer = (*provider)->describe(claim, call);
                else
                  own_read = own_compile_database(model.root, providers, context, options.cache_directory);
              },
              2);
        } else {
          answer = (*provider)->describe(claim, call);
        }
      }
      auto own_database = [&] {
        if (own_read) return std::move(*own_read);
        return own_compile_database(model.root, providers, context, options.cache_directory);
      };
      auto result = to_result(std::move(*answer));
      std::optional<std::size_t> refusal;  // the provider's error among the issues
      if (!result) refusal = model.issues.size();
      std::size_t issues_before = model.issues.size();
      std::size_t notices_before = model.notices.size();
      adopt(model, held, std::move(result), detection.kind);
      model.producer = call.producer;
      model.producer_version = call.producer_version;
      model.watch = (*provider)->watch_inputs(claim);
      if (held) model.watch.insert(model.watch.end(), held->watch.begin(), held->watch.end());
      if (detection.kind != SourceKind::compile_commands) {
        if (!held || !any_source_exists(held->database)) {
          use_compile_database(model, held, refusal, own_database());
        } else if (made) {
          std::optional<OwnDatabase> own = own_database();
          bool const cloned = !own;  // no database of the project's own build
          prefer_own_database(model, held, std::move(own), issues_before, notices_before);
          if (cloned)
            keep_scanned_module_units(model, *held, scanner,
                                      [&] { return infer_database(model.root, inferred_options(), scanner); });
        }
      }
    }
  }

  if (!held || !any_source_exists(held->database)) {
    InferOptions const infer = inferred_options();
    held = infer_database(model.root, infer, scanner);
    if (model.source != SourceKind::inferred && detection.kind != SourceKind::inferred) {
      model.issues.push_back(
          {"model-fallback",
           std::format("{} data was not available; sources are scanned instead", to_string(detection.kind)), ""});
    }
    model.source = SourceKind::inferred;
    for (std::string_view pattern :
         {"**/*.cppm", "**/*.ccm", "**/*.cxxm", "**/*.ixx", "**/*.mpp", "**/*.cpp", "**/*.cc", "**/*.cxx"}) {
      model.watch.emplace_back(pattern);
    }
  }

  model.database = std::move(held->database);
  model.facts = std::move(held->facts);
  spec::Database& database = model.database;
  undecided->decide(database, options.scanner);

  if (model.source != SourceKind::inferred) {
    std::vector<std::string> left_out;
    for (spec::Set& set : database.sets) {
      std::erase_if(set.translation_units, [&](spec::TranslationUnit const& unit) {
        if (compiled_by_c_family(unit.source, unit.arguments)) return false;
        left_out.emplace_back(base::file_name(unit.source));
        return true;
      });
    }
    if (!left_out.empty()) {
      std::size_t n = left_out.size();
      model.notices.push_back(
          {"not-compiled-inputs",
           std::format("{} {} of the build description {} not C or C++ ({}); left out", n,
                       plural(n, "entry", "entries"), plural(n, "is", "are"), base::join(left_out, ", ")),
           ""});
    }
    GeneratedPaths generated = use_project_build_output(database, model.root);
    if (!generated.redirected.empty()) {
      std::size_t n = generated.redirected.size();
      model.notices.push_back(
          {"generated-output-used",
           std::format("{} generated {} the build description names in its planning directory {} read from the "
                       "project's own build output",
                       n, plural(n, "path", "paths"), plural(n, "is", "are")),
           ""});
    }
    model.missing_generated = generated.missing;
    if (!generated.missing.empty()) {
      std::vector<std::string> names;
      for (std::string const& path : generated.missing) names.emplace_back(base::file_name(path));
      model.issues.push_back({"generated-files-missing",
                              std::format("files the build generates ({}) do not exist yet; files that include them "
                                          "have no semantics until the project is built once",
                                          base::join(names, ", ")),
                              ""});
      model.watch.insert(model.watch.end(), generated.expected.begin(), generated.expected.end());
    }
  }

  bool completed =
      model.source == SourceKind::build_database || (database.generator && database.generator->name == "zuvo");
  if (completed) spec::complete_options(database);

  for (spec::Set& set : database.sets) {
    for (spec::TranslationUnit& unit : set.translation_units) {
      std::string canonical = base::canonical_path(spec::absolute_source(unit));
      unit.source = canonical.empty() ? spec::absolute_source(unit) : canonical;
    }
  }

  if (model.source != SourceKind::inferred) {
    std::size_t stale = 0;
    for (spec::Set& set : database.sets) {
      stale +=
          std::erase_if(set.translation_units, [](spec::TranslationUnit const& unit) { return !is_file(unit.source); });
    }
    if (stale > 0) {
      model.notices.push_back({"stale-database",
                               std::format("{} {} database {} named {} that no longer exist; the rest of the model is "
                                           "used",
                                           stale, to_string(model.source), plural(stale, "entry", "entries"),
                                           plural(stale, "a file", "files")),
                               ""});
    }
    std::set<std::string> provided;
    std::set<std::string> wanted;
    for (spec::Set const& set : database.sets) {
      for (spec::TranslationUnit const& unit : set.translation_units) {
        for (auto const& entry : unit.provides) provided.insert(entry.first);
      }
    }
    for (spec::Set const& set : database.sets) {
      for (spec::TranslationUnit const& unit : set.translation_units) {
        for (std::string const& name : unit.required_modules) {
          if (name != "std" && name != "std.compat" && !provided.contains(name)) wanted.insert(name);
        }
      }
    }
    GeneratedSourceOptions search{model.root, options.home.empty() ? base::home_directory() : options.home, scanner};
    for (std::string const& name : wanted) {
      auto found = find_generated_source(name, search);
      if (!found) continue;
      spec::Set* owner = nullptr;
      spec::TranslationUnit const* importer = nullptr;
      for (spec::Set& set : database.sets) {
        for (spec::TranslationUnit const& unit : set.translation_units) {
          if (std::ranges::contains(unit.required_modules, name)) {
            owner = &set;
            importer = &unit;
            break;
          }
        }
        if (owner) break;
      }
      if (!owner) continue;
      spec::TranslationUnit unit = *importer;
      std::string canonical = base::canonical_path(*found);
      unit.source = canonical.empty() ? *found : canonical;
      unit.object.clear();
      unit.required_modules = required_names(scanner(unit.source));
      unit.provides = {{name, ""}};
      unit.role = spec::Role::module_interface;
      owner->translation_units.push_back(std::move(unit));
      model.notices.push_back({"generated-module-recovered",
                               std::format("module {} is not in the build description; its generated source was found "
                                           "at {} and used instead of a stand-in",
                                           name, *found),
                               ""});
    }
  }

  if (completed) {
    model.level = std::max(1, spec::conformance_level(database));
    if (model.level < 2) model.level = 1;
    model.tier = tier_of(model.source);
  } else {
    model.level = 2;
    model.tier = tier_of(model.source == SourceKind::zuvo ? SourceKind::compile_commands : model.source);
  }

  ProjectBoundaries boundaries(model.root);
  bool profiled = false;
  for (spec::Set const& set : database.sets) {
    if (spec::is_build_program_set(set)) continue;
    if (model.source == SourceKind::zuvo &&
        std::ranges::none_of(set.translation_units, [&](spec::TranslationUnit const& u) {
          return boundaries.owns(spec::absolute_source(u));
        })) {
      continue;
    }
    auto facts = model.facts.find(set.toolchain);
    if (facts == model.facts.end() || facts->second.apple_clang) continue;
    toolchain::ToolchainFacts const& f = facts->second;
    model.kind = "build-toolchain";
    model.compiler = std::format("{} {}", family_name(f.family), f.version);
    if (f.stdlib) {
      model.stdlib = std::format("{} {}", f.stdlib->name, f.stdlib->version);
      if (model.stdlib.ends_with(' ')) model.stdlib.pop_back();
    }
    model.target = f.target;
    profiled = true;
    break;
  }
  if (!profiled) {
    model.kind = "semantic-kit";
    if (options.kit) {
      model.uses_kit = true;
      model.compiler.clear();
      model.stdlib = std::format("{} {}", options.kit->stdlib_name, options.kit->stdlib_version);
      model.target = options.kit->target;
    } else {
      model.stdlib = "none";
      model.issues.push_back({"toolchain-not-found", "no usable compiler and no semantic kit", ""});
    }
  }

  model.build_trees = build_trees_of(detection, model.watch, ran_in);

  // Unlocked, a scan-only load must not write back over probes another
  // load of the root saved meanwhile.
  if (options.probe_cache && !options.scan_only) options.probe_cache->save();
  return model;
}

}  // namespace project
