// Database builders over compile commands and tools' own databases, and the
// database inferred from a bare source tree.
#include "project/infer.h"

#include <algorithm>
#include <array>
#include <format>
#include <map>
#include <set>
#include <span>

#include "base/path.h"
#include "base/text.h"
#include "project/boundary.h"
#include "project/include_roots.h"
#include "toolchain/launcher.h"
#include "zuvolibs/os/fs.h"

namespace project {

namespace {

InferredDatabase empty_record(std::string_view generator_version) {
  InferredDatabase record;
  record.database.profile_version = "0.2.0";
  record.database.generator = spec::Generator{"marnel", std::string(generator_version)};
  return record;
}

void fill_modules(spec::TranslationUnit& unit, ScanResult const& scan) {
  unit.role = role_of(scan);
  if (std::string provided = provided_name(scan); !provided.empty()) unit.provides.push_back({provided, ""});
  unit.required_modules = required_names(scan);
  unit.is_private = unit.role == spec::Role::module_implementation || unit.role == spec::Role::non_module;
}

// The IDE part of a database carries its generator, its toolchains and each
// set's toolchain link and kind; without the flag its JSON form (and so the
// model cache) drops them.
void mark_ide(spec::Database& database) {
  if (!database.generator && database.toolchains.empty()) return;
  database.has_ide = true;
  for (spec::Set& set : database.sets) set.has_ide = true;
}

using base::is_directory;
using base::is_file;

bool cxx_unit(std::string_view file) {
  std::string_view extension = base::extension(file);
  // ".C" is C++: only the lower-case ".c" is C.
  return extension == ".C" || !(base::iequals_ascii(extension, ".c") || base::iequals_ascii(extension, ".s") ||
                                base::iequals_ascii(extension, ".asm"));
}

}  // namespace

toolchain::ProbeRequest probe_request(std::string_view directory, std::span<std::string const> arguments) {
  auto style = base::host_path_style();
  std::string compiler = arguments.front();
  if (!base::is_absolute_path(compiler, style) && compiler.find('/') != std::string::npos) {
    compiler = base::join_path(directory, compiler, style);
  }
  return {std::move(compiler), toolchain::probe_relevant_arguments(arguments)};
}

std::vector<toolchain::ProbeRequest> probe_requests(std::span<CompileCommand const> commands) {
  std::vector<toolchain::ProbeRequest> out;
  for (CompileCommand const& command : commands) {
    if (command.arguments.empty() || !cxx_unit(command.file)) continue;
    std::vector<std::string> arguments = toolchain::without_launchers(command.arguments);
    if (arguments.empty()) continue;
    toolchain::ProbeRequest request = probe_request(command.directory, arguments);
    bool const known = std::ranges::any_of(out, [&](toolchain::ProbeRequest const& r) {
      return r.driver == request.driver && r.arguments == request.arguments;
    });
    if (!known) out.push_back(std::move(request));
  }
  return out;
}

InferredDatabase database_from_commands(std::span<CompileCommand const> commands, std::string_view family_name,
                                        Scanner const& scanner, Prober const& prober) {
  InferredDatabase record = empty_record("compile-commands");
  std::map<std::string, std::string> probed;     // probe key -> toolchain id
  std::map<std::string, std::size_t> set_index;  // toolchain id -> set
  for (CompileCommand const& command : commands) {
    if (command.arguments.empty() || !cxx_unit(command.file)) continue;
    // The unit is compiled by what the launcher runs; the engine, the probe
    // and every later reader of the unit see that compiler first.
    std::vector<std::string> arguments = toolchain::without_launchers(command.arguments);
    auto [compiler, relevant] = probe_request(command.directory, arguments);
    std::string key = compiler;
    for (std::string const& a : relevant) key += "|" + a;
    std::string id;
    if (auto hit = probed.find(key); hit != probed.end()) {
      id = hit->second;
    } else {
      auto facts = prober ? prober(compiler, relevant) : std::nullopt;
      if (facts) {
        id = toolchain::toolchain_id(*facts);
        if (!record.facts.contains(id)) {
          record.database.toolchains.emplace_back(id, static_cast<spec::Toolchain const&>(*facts));
          record.facts.emplace(id, *facts);
        }
      } else {
        record.notes.push_back(std::format("cannot probe compiler {}", compiler));
      }
      probed.emplace(key, id);
    }
    auto [at, added] = set_index.try_emplace(id, record.database.sets.size());
    if (added) {
      spec::Set set;
      set.name = id.empty() ? std::string(family_name) : std::format("{}@{}", family_name, id);
      set.family_name = family_name;
      set.toolchain = id;
      set.kind = "other";
      record.database.sets.push_back(std::move(set));
    }
    spec::TranslationUnit unit;
    unit.source = command.file;
    unit.work_directory = command.directory;
    unit.arguments = std::move(arguments);
    unit.object = command.output;
    fill_modules(unit, scanner ? scanner(command.file) : ScanResult{});
    record.database.sets[at->second].translation_units.push_back(std::move(unit));
  }
  for (spec::Set& set : record.database.sets) {
    for (spec::Set const& other : record.database.sets) {
      if (&other != &set) set.visible_sets.push_back(other.name);
    }
  }
  mark_ide(record.database);
  return record;
}

InferredDatabase enrich_database(spec::Database database, Scanner const& scanner, Prober const& prober) {
  InferredDatabase record;
  auto style = base::host_path_style();
  if (database.profile_version.empty()) database.profile_version = "0.2.0";
  // A tool's own database carries the build's compiler launcher as well.
  for (spec::Set& set : database.sets) {
    for (spec::TranslationUnit& unit : set.translation_units) {
      if (std::size_t words = toolchain::launcher_words(unit.arguments); words > 0) {
        unit.arguments.erase(unit.arguments.begin(), unit.arguments.begin() + static_cast<std::ptrdiff_t>(words));
      }
    }
  }
  for (auto const& [id, toolchain] : database.toolchains) {
    if (toolchain.driver.empty()) continue;
    std::vector<std::string> arguments;
    auto set = std::ranges::find_if(database.sets, [&](spec::Set const& s) {
      return s.toolchain == id && !s.translation_units.empty() && !s.translation_units.front().arguments.empty();
    });
    if (set != database.sets.end()) {
      arguments = toolchain::probe_relevant_arguments(set->translation_units.front().arguments);
    }
    bool has_target = std::ranges::any_of(
        arguments, [](std::string_view a) { return a == "--target" || a == "-target" || a.starts_with("--target="); });
    if (!has_target && toolchain.family == spec::Family::clang && !toolchain.target.empty()) {
      arguments.push_back("--target=" + toolchain.target);
    }
    auto facts = prober ? prober(toolchain.driver, arguments) : std::nullopt;
    if (!facts) continue;
    if (toolchain.stdlib && !toolchain.stdlib->module_metadata.empty()) facts->stdlib = toolchain.stdlib;
    record.facts.insert_or_assign(id, std::move(*facts));
  }
  for (spec::Set& set : database.sets) {
    if ((!set.toolchain.empty() && record.facts.contains(set.toolchain)) || set.translation_units.empty()) continue;
    spec::TranslationUnit const& first = set.translation_units.front();
    if (first.arguments.empty()) continue;
    std::string compiler = first.arguments.front();
    if (!base::is_absolute_path(compiler, style)) compiler = base::join_path(first.work_directory, compiler, style);
    auto facts = prober ? prober(compiler, toolchain::probe_relevant_arguments(first.arguments)) : std::nullopt;
    if (!facts) {
      record.notes.push_back(std::format("cannot probe compiler {}", compiler));
      continue;
    }
    std::string id = toolchain::toolchain_id(*facts);
    set.toolchain = id;
    if (!spec::find_toolchain(database, id)) {
      database.toolchains.emplace_back(id, static_cast<spec::Toolchain const&>(*facts));
    }
    record.facts.try_emplace(id, std::move(*facts));
  }
  for (spec::Set& set : database.sets) {
    for (spec::TranslationUnit& unit : set.translation_units) {
      if (unit.role && *unit.role != spec::Role::unknown) continue;
      ScanResult scan = scanner ? scanner(spec::absolute_source(unit)) : ScanResult{};
      if (!unit.role) unit.role = role_of(scan);
      if (unit.required_modules.empty()) unit.required_modules = required_names(scan);
      if (unit.provides.empty()) {
        if (std::string provided = provided_name(scan); !provided.empty()) unit.provides.push_back({provided, ""});
      }
    }
  }
  mark_ide(database);
  record.database = std::move(database);
  return record;
}

namespace {

// The sources of nested projects that provide a module the root's sources
// import, and the modules those import in turn (a partition, another
// module of the dependency), until nothing more is found there. A module
// the root's own sources provide is not looked for.
template <typename ScanOf>
std::vector<std::string> imported_from(std::span<std::string const> own, std::span<std::string const> nested,
                                       ScanOf const& scan_of) {
  if (nested.empty()) return {};
  std::set<std::string> provided;
  std::vector<std::string> wanted;
  auto want = [&](ScanResult const& scan) {
    for (std::string& name : required_names(scan)) {
      if (name != "std" && name != "std.compat") wanted.push_back(std::move(name));
    }
  };
  for (std::string const& source : own) {
    ScanResult const& scan = scan_of(source);
    if (std::string name = provided_name(scan); !name.empty()) provided.insert(std::move(name));
    want(scan);
  }
  std::erase_if(wanted, [&](std::string const& name) { return provided.contains(name); });
  if (wanted.empty()) return {};
  std::map<std::string, std::vector<std::string>> providers;
  for (std::string const& source : nested) {
    if (std::string name = provided_name(scan_of(source)); !name.empty()) providers[name].push_back(source);
  }
  std::vector<std::string> taken;
  while (!wanted.empty()) {
    std::string const name = std::move(wanted.back());
    wanted.pop_back();
    if (!provided.insert(name).second) continue;
    auto found = providers.find(name);
    if (found == providers.end()) continue;
    for (std::string const& source : found->second) {
      taken.push_back(source);
      want(scan_of(source));
    }
  }
  return taken;
}

}  // namespace

std::string inferred_language_standard(std::optional<toolchain::ToolchainFacts> const& facts) {
  if (!facts) return "c++26";
  int major = base::read_leading_integer<int>(facts->version).value_or(0);
  switch (facts->family) {
    case spec::Family::clang: return major >= 20 ? "c++26" : major >= 17 ? "c++2c" : "c++23";
    case spec::Family::gcc: return major >= 14 ? "c++26" : "c++23";
    default: return "c++26";
  }
}

InferredDatabase infer_database(std::string_view root_text, InferOptions const& options, Scanner const& scanner) {
  static constexpr std::array<std::string_view, 16> SOURCE_EXTENSIONS = {
      ".cpp", ".cc",  ".cxx", ".c++", ".cppm", ".ccm", ".cxxm", ".c++m",
      ".ixx", ".mpp", ".mxx", ".cp",  ".CPP",  ".CC",  ".CXX",  ".C"};
  static constexpr std::array<std::string_view, 8> HEADER_EXTENSIONS = {".h",   ".hh", ".hpp", ".hxx",
                                                                        ".h++", ".H",  ".inl", ".ipp"};
  auto style = base::host_path_style();
  bool fold = base::host_folds_case();
  std::string root = base::normalize_path(root_text, style);
  InferredDatabase record = empty_record("inferred");
  spec::Set set;
  set.name = "inferred";
  set.family_name = std::string(base::file_name(root));
  set.kind = "other";
  std::string compiler = options.compiler;
  if (options.facts) {
    std::string id = toolchain::toolchain_id(*options.facts);
    set.toolchain = id;
    compiler = options.facts->driver;
    record.database.toolchains.emplace_back(id, static_cast<spec::Toolchain const&>(*options.facts));
    record.facts.emplace(id, *options.facts);
  }
  bool msvc_style =
      options.facts && (options.facts->family == spec::Family::msvc || options.facts->family == spec::Family::clang_cl);
  std::vector<std::string> baseline;
  std::string compile_flag = msvc_style ? "/c" : "-c";
  std::string include_flag = msvc_style ? "/I" : "-I";
  if (msvc_style) {
    baseline = {"/std:c++latest", "/EHsc", "/permissive-", "/MD"};
  } else {
    baseline = {"-std=" + options.standard};
    baseline.insert(baseline.end(), options.arguments.begin(), options.arguments.end());
  }
  ProjectBoundaries boundaries(root);
  std::string root_key = base::path_key(root, fold);
  std::map<std::string, bool> vcpkg;  // directory -> it or a folder above it below the root holds vcpkg.json
  auto in_vcpkg_package = [&](std::string_view source) {
    std::vector<std::string> passed;
    bool verdict = false;
    std::string directory = base::parent_path(source, style);
    for (;;) {
      if (base::path_key(directory, fold) == root_key || !base::is_within(directory, root, fold)) break;
      if (auto known = vcpkg.find(directory); known != vcpkg.end()) {
        verdict = known->second;
        break;
      }
      passed.push_back(directory);
      if (is_file(base::join_path(directory, "vcpkg.json", style))) {
        verdict = true;
        break;
      }
      std::string parent = base::parent_path(directory, style);
      if (parent == directory) break;
      directory = std::move(parent);
    }
    for (std::string& d : passed) vcpkg.emplace(std::move(d), verdict);
    return verdict;
  };

  // A project nested in the root (a dependency in a git submodule with a
  // build description of its own) is not the root's, yet the root's sources
  // may import its modules, and nothing else would read them: the root's
  // own files stay in the list, a nested project's move to `nested` to be
  // taken in where they are imported, a vcpkg package's go.
  auto keep_own = [&](std::vector<std::string>& files, std::vector<std::string>& nested) {
    std::erase_if(files, [&](std::string const& file) {
      if (in_vcpkg_package(file)) return true;
      if (!boundaries.crossed(file, root)) return false;
      nested.push_back(file);
      return true;
    });
  };
  std::vector<std::string> sources = base::files_under(root, SOURCE_EXTENSIONS, SKIPPED_DIRECTORIES);
  std::vector<std::string> nested;
  keep_own(sources, nested);
  std::vector<std::string> headers = base::files_under(root, HEADER_EXTENSIONS, SKIPPED_DIRECTORIES);
  std::vector<std::string> nested_headers;
  keep_own(headers, nested_headers);
  std::map<std::string, ScanResult> scans;
  auto scan_of = [&](std::string const& source) -> ScanResult const& {
    auto found = scans.find(source);
    if (found == scans.end()) found = scans.emplace(source, scanner ? scanner(source) : ScanResult{}).first;
    return found->second;
  };
  std::vector<std::string> const taken = imported_from(sources, nested, scan_of);
  if (!taken.empty()) {
    sources.insert(sources.end(), taken.begin(), taken.end());
    std::ranges::sort(sources);
    headers.insert(headers.end(), nested_headers.begin(), nested_headers.end());
    std::ranges::sort(headers);
  }

  for (std::string_view folder : {"include", "src"}) {
    std::string path = base::join_path(root, folder, style);
    if (is_directory(path)) baseline.push_back(include_flag + path);
  }
  for (std::string const& path : include_roots(root, sources, headers)) baseline.push_back(include_flag + path);
  set.baseline_arguments = baseline;

  for (std::string const& source : sources) {
    spec::TranslationUnit unit;
    unit.source = source;
    unit.work_directory = root;
    unit.arguments.push_back(compiler);
    unit.arguments.insert(unit.arguments.end(), baseline.begin(), baseline.end());
    unit.arguments.push_back(compile_flag);
    unit.arguments.push_back(source);
    fill_modules(unit, scan_of(source));
    set.translation_units.push_back(std::move(unit));
  }
  record.database.sets.push_back(std::move(set));
  mark_ide(record.database);
  return record;
}

}  // namespace project
