// The grant list of the clangd image: the setting, a plan's directories, the
// merge of read-only grants and the host's fixed candidates.
#include "engine/clangd/grants.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <format>
#include <map>
#include <set>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/reach.h"
#include "base/text.h"
#include "normalize/plan.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

namespace {

struct PathFlag {
  std::string_view option;
  bool file;
};

// Every option whose value names a folder, or a file whose folder is read; a
// longer option before a shorter one it begins with.
constexpr auto PATH_FLAGS = std::to_array<PathFlag>({
    {"-I", false},
    {"-isystem", false},
    {"-iquote", false},
    {"-idirafter", false},
    {"-imsvc", false},
    {"/I", false},
    {"-isysroot", false},
    {"--sysroot", false},
    {"-resource-dir", false},
    {"-B", false},
    {"-include", true},
    {"-fprebuilt-module-path", false},
    {"-fmodule-file", true},
    {"-iprefix", false},
    {"-cxx-isystem", false},
    {"-Xmicrosoft-visualc-tools-root", false},
    {"-Xmicrosoft-windows-sdk-root", false},
    {"-Xmicrosoft-windows-sys-root", false},
    {"/winsysroot", false},
    {"-winsysroot", false},
    {"/vctoolsdir", false},
    {"-vctoolsdir", false},
    {"/winsdkdir", false},
    {"-winsdkdir", false},
    {"--embed-dir", false},
    {"-isystem-after", false},
    {"-iframeworkwithsysroot", false},
    {"-iframework", false},
    {"-iwithprefixbefore", false},
    {"-iwithprefix", false},
    {"-iwithsysroot", false},
    {"-stdlib++-isystem", false},
    {"/external:I", false},
    {"-external:I", false},
    {"/FI", true},
    {"-FI", true},
    {"-F", false},
    {"-imacros", true},
    {"-include-pch", true},
    {"-ivfsoverlay", true},
    {"-fmodule-map-file", true},
    {"-fmodules-cache-path", false},
    {"--gcc-toolchain", false},
    {"--gcc-install-dir", false},
    {"--cuda-path", false},
    {"--config-system-dir", false},
    {"--config-user-dir", false},
});

base::PathStyle style() { return base::host_path_style(); }
bool fold() { return base::host_folds_case(); }

void add_unique(std::vector<std::string>& list, std::string_view path) {
  if (path.empty()) return;
  std::string normal = base::normalize_path(path, style());
  for (std::string const& existing : list)
    if (base::same_path(existing, normal, fold())) return;
  list.push_back(std::move(normal));
}

bool is_directory(std::string_view path) {
  if (path.empty()) return false;
  return os::fs::list(os::fs::from_utf8(path)).has_value();
}

bool drive_root(std::string_view path) { return path.size() == 3 && path[1] == ':' && path[2] == '/'; }

// The value of a PATH_FLAGS option in argument i, and whether it came from
// the next argument.
std::optional<std::pair<std::string, bool>> flag_value(std::vector<std::string> const& arguments, std::size_t i,
                                                       PathFlag const& flag) {
  std::string_view argument = arguments[i];
  if (!argument.starts_with(flag.option)) return std::nullopt;
  std::string_view rest = argument.substr(flag.option.size());
  if (rest.empty()) {
    if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return std::nullopt;
    return std::pair{arguments[i + 1], true};
  }
  std::string value;
  if (rest.front() == '=') {
    value = std::string(rest.substr(1));
  } else {
    if (flag.option.starts_with("--") || flag.option.starts_with("-f") || rest.front() == '-') return std::nullopt;
    value = std::string(rest);
  }
  if (flag.option == "-fmodule-file") {
    std::size_t equals = value.rfind('=');
    if (equals != std::string::npos) value = value.substr(equals + 1);
  }
  if (value.empty()) return std::nullopt;
  return std::pair{std::move(value), false};
}

struct Candidate {
  std::string path;
  bool writable;
  bool unchanging;
};

bool covers(Grant const& grant, Candidate const& candidate) {
  return base::is_within(candidate.path, grant.path, fold()) && (grant.writable || !candidate.writable);
}

// The deepest common parent of two read-only grants, or empty.
std::string common_parent(std::string const& a, std::string const& b) {
  if (base::is_within(a, b, fold())) return b;
  if (base::is_within(b, a, fold())) return a;
  std::string ka = base::path_key(a, fold());
  std::string kb = base::path_key(b, fold());
  std::size_t shorter = std::min(ka.size(), kb.size());
  std::size_t common = 0;
  while (common < shorter && ka[common] == kb[common]) ++common;
  std::size_t slash = a.substr(0, common).rfind('/');
  if (slash == std::string::npos) return {};
  std::string parent = a.substr(0, slash + 1);
  if (!drive_root(parent)) parent.pop_back();
  return parent;
}

}  // namespace

std::vector<std::string> package_caches() {
  std::string const home = base::home_directory();
  auto variable = [](char const* name) {
    auto value = os::env::get(name);
    return value && !value->empty() ? *value : std::string();
  };
  auto or_home = [&](std::string value, std::string_view below) {
    return !value.empty() ? value : base::join_path(home, below, style());
  };
  std::string const conan = or_home(variable("CONAN_HOME"), ".conan2");
  std::string const conan_one = or_home(variable("CONAN_USER_HOME"), "");
  std::string const vcpkg = or_home(variable("VCPKG_ROOT"), "vcpkg");
  std::string cpm = variable("CPM_SOURCE_CACHE");
  if (cpm.empty()) cpm = base::join_path(or_home(variable("XDG_CACHE_HOME"), ".cache"), "CPM", style());
  std::vector<std::string> out;
  for (std::string const& candidate :
       {base::join_path(conan, "p", style()), base::join_path(conan_one, ".conan/data", style()),
        base::join_path(vcpkg, "installed", style()), base::join_path(vcpkg, "packages", style()), cpm}) {
    if (!base::is_absolute_path(candidate, style()) || !is_directory(candidate)) continue;
    add_unique(out, candidate);
  }
  return out;
}

std::vector<base::OpenTree> open_trees(std::vector<std::string> const& project, ReachPlaces const& places) {
  std::vector<base::OpenTree> out;
  auto add = [&](std::string const& path, bool system) {
    if (!path.empty()) out.push_back({path, system});
  };
  for (std::string const& folder : project) add(folder, false);
  add(places.root, false);
  add(places.payload, false);
  for (Grant const& grant : places.setting) add(grant.path, false);
  for (std::string const& store : managed_package_stores()) add(store, false);
  for (std::string const& cache : package_caches()) add(cache, false);
  for (std::string const& tree : base::system_trees()) add(tree, true);
  return out;
}

GrantSetting parse_grant_setting(std::vector<std::string> const& entries) {
  GrantSetting setting;
  for (std::string const& raw : entries) {
    std::string_view entry = base::trim(raw);
    if (entry.empty()) continue;
    if (entry == "all") {
      setting.all = true;
      continue;
    }
    bool writable = entry.size() >= 3 && entry.starts_with("rw:");
    std::string_view path = writable ? entry.substr(3) : entry;
    if (base::is_absolute_path(path, style()))
      setting.grants.push_back({base::normalize_path(path, style()), writable, false});
    else
      setting.problems.push_back(
          std::format("marnel.grants: {} is not an absolute path (a path, or rw:<path>)", entry));
  }
  return setting;
}

namespace {

// The source's directory and those the path options name.
EntryPaths read_entry(normalize::EngineEntry const& entry) {
  EntryPaths read;
  if (!entry.file.empty())
    read.source_directory = base::parent_path(base::join_path(entry.directory, entry.file, style()), style());
  for (std::size_t i = 1; i < entry.arguments.size(); ++i) {
    for (PathFlag const& flag : PATH_FLAGS) {
      auto value = flag_value(entry.arguments, i, flag);
      if (!value) continue;
      std::string path = base::join_path(entry.directory, value->first, style());
      if (flag.file) path = base::parent_path(path, style());
      std::string written =
          value->second ? std::format("{} {}", entry.arguments[i], entry.arguments[i + 1]) : entry.arguments[i];
      read.option_directories.push_back({std::move(written), std::move(path)});
      if (value->second) ++i;
      break;
    }
  }
  return read;
}

}  // namespace

std::vector<std::string> plan_directories(normalize::EnginePlan const& plan, ProgramFinder const& finder,
                                          std::vector<base::OpenTree> const& open, std::vector<LeftOutFolder>* problems,
                                          EntryDirectories* kept) {
  std::vector<std::string> out;
  // Thousands of entries share a few directories and one compiler: each
  // spelling is judged, and each program looked for, once a call.
  std::set<std::string, std::less<>> seen;
  std::map<std::string, std::optional<std::string>, std::less<>> found;
  base::ProjectReach const reach(open);
  // `asker` says what in the entry named the path, for the problem.
  auto add = [&](std::string_view path, normalize::EngineEntry const& entry, std::string_view asker) {
    if (path.empty() || seen.contains(path)) return;
    seen.emplace(path);
    if (auto why = reach.refusal(path)) {
      std::string normal = base::normalize_path(path, style());
      if (problems != nullptr) {
        std::string message = std::format("{} asks for {}, which is not granted to clangd: {}", asker, normal, *why);
        bool seen_before = std::ranges::any_of(*problems, [&](auto const& p) { return p.message == message; });
        if (!seen_before) problems->push_back({std::move(normal), std::move(message), entry.file});
      }
      return;
    }
    add_unique(out, path);
  };
  EntryDirectories once;
  std::vector<EntryPaths const*> const reads = (kept != nullptr ? *kept : once).take(plan, read_entry);
  for (std::size_t index = 0; index < plan.entries.size(); ++index) {
    normalize::EngineEntry const& entry = plan.entries[index];
    EntryPaths const& read = *reads[index];
    add(entry.directory, entry, "the command's directory");
    add(read.source_directory, entry, "the source's folder");
    if (entry.arguments.empty()) continue;
    // The compiler's installation prefix.
    std::string const& program = entry.arguments.front();
    auto prefix = found.find(program);
    if (prefix == found.end()) {
      std::optional<std::string> compiler;
      if (base::is_absolute_path(program, style()))
        compiler = program;
      else if (finder)
        compiler = finder(program);
      std::optional<std::string> up;
      if (compiler && !compiler->empty())
        up = base::parent_path(base::parent_path(base::normalize_path(*compiler, style()), style()), style());
      prefix = found.emplace(program, std::move(up)).first;
    }
    if (prefix->second) add(*prefix->second, entry, std::format("the compiler {}", program));
    for (OptionDirectory const& option : read.option_directories) add(option.path, entry, option.written);
  }
  return out;
}

namespace {

// A writable grant in a repository's .git, or holding one where it starts,
// would let clangd set the hooks that git runs for the user.
bool touches_git(std::string const& path) {
  if (path.ends_with("/.git") || path.contains("/.git/")) return true;
  std::error_code error;
  auto const status = std::filesystem::symlink_status(os::fs::from_utf8(base::join_path(path, ".git", style())), error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::vector<Grant> engine_grants(GrantInputs const& inputs) {
  std::vector<Candidate> candidates;
  auto collect = [&](std::string_view path, bool writable, bool unchanging) {
    if (!is_directory(path)) return;
    std::string normal = base::normalize_path(path, style());
    std::string canonical = base::canonical_path(normal);
    candidates.push_back({normal, writable, unchanging});
    if (!canonical.empty() && !base::same_path(canonical, normal, fold()))
      candidates.push_back({canonical, writable, unchanging});
  };
  // The root is the project's own sources and its repository: clangd only
  // reads them, since a grant inside another cannot take back its rights.
  std::vector<Grant> result;
  if (is_directory(inputs.root)) {
    std::string normal = base::normalize_path(inputs.root, style());
    std::string canonical = base::canonical_path(normal);
    result.push_back({normal, false, false});
    if (!canonical.empty() && !base::same_path(canonical, normal, fold())) result.push_back({canonical, false, false});
  }
  for (std::string const& path : inputs.writable) collect(path, true, false);
  for (std::string const& path : inputs.unchanging) collect(path, false, true);
  for (std::string const& path : inputs.read_only) collect(path, false, false);
  for (Grant const& grant : inputs.setting) collect(grant.path, grant.writable, false);
  // What must stay read-only: a writable grant above any of it would open it
  // to writing, so such a grant is not given. The plan's directories are
  // left out of this: those inside the engine's own folders are its own files.
  std::vector<std::string> kept_read_only;
  for (Grant const& root : result) kept_read_only.push_back(root.path);
  for (Candidate const& candidate : candidates)
    if (!candidate.writable) kept_read_only.push_back(candidate.path);
  std::erase_if(candidates, [&](Candidate const& candidate) {
    if (!candidate.writable) return false;
    for (std::string const& read_only : kept_read_only)
      if (base::is_within(read_only, candidate.path, fold())) {
        base::log::warning("{} is not granted to clangd for writing: it is or holds {}, which clangd may only read",
                           candidate.path, read_only);
        return true;
      }
    if (touches_git(candidate.path)) {
      base::log::warning("{} is not granted to clangd for writing: it is or holds a repository's .git", candidate.path);
      return true;
    }
    return false;
  });
  // The plan's directories were judged when the plan came.
  for (std::string const& path : inputs.plan) collect(path, false, false);
  std::ranges::stable_sort(candidates, {}, [](Candidate const& c) { return c.path.size(); });

  for (Candidate const& candidate : candidates) {
    if (std::ranges::any_of(result, [&](Grant const& g) { return covers(g, candidate); })) continue;
    result.push_back({candidate.path, candidate.writable, candidate.unchanging});
  }

  // Read-only grants merge, but only into a parent that project input could
  // be granted: others stay apart.
  std::vector<base::OpenTree> open = inputs.open;
  for (std::string const* path : {&inputs.root}) open.push_back({*path, false});
  for (std::string const& path : inputs.unchanging) open.push_back({path, false});
  for (std::string const& path : inputs.read_only) open.push_back({path, true});
  for (Grant const& grant : inputs.setting) open.push_back({grant.path, false});
  for (std::string const& cache : package_caches()) open.push_back({cache, false});
  for (std::string const& tree : base::system_trees()) open.push_back({tree, true});
  base::ProjectReach const reach(open);
  while (result.size() >= 2) {
    std::string best;
    for (std::size_t i = 1; i < result.size(); ++i) {
      if (result[i].writable) continue;
      for (std::size_t j = i + 1; j < result.size(); ++j) {
        if (result[j].writable) continue;
        std::string parent = common_parent(result[i].path, result[j].path);
        if (parent.empty() || parent.size() <= best.size() || reach.refusal(parent)) continue;
        best = std::move(parent);
      }
    }
    if (best.empty()) break;
    // The first grant stays first, the parent that covers it or not.
    result.erase(std::remove_if(result.begin() + 1, result.end(),
                                [&](Grant const& g) { return !g.writable && base::is_within(g.path, best, fold()); }),
                 result.end());
    result.push_back({best, false, false});
  }
  return result;
}

std::vector<std::string> uncovered(std::vector<Grant> const& grants, std::vector<std::string> const& directories) {
  std::vector<std::string> out;
  for (std::string const& path : directories) {
    if (!is_directory(path)) continue;
    auto within = [&](std::string_view p) {
      return std::ranges::any_of(grants, [&](Grant const& g) { return base::is_within(p, g.path, fold()); });
    };
    if (within(path)) continue;
    std::string canonical = base::canonical_path(path);
    if (!canonical.empty() && within(canonical)) continue;
    out.push_back(path);
  }
  return out;
}

std::vector<std::string> system_roots() {
  std::vector<std::string> candidates;
  switch (os::host()) {
    case os::platform::linux: candidates = {"/usr"}; break;
    case os::platform::macos:
      candidates = {
          "/usr", "/opt", "/Library/Developer", "/Applications", "/System/Library/Frameworks", "/private/var/select",
          "/nix"};
      break;
    case os::platform::windows: break;
  }
  std::erase_if(candidates, [](std::string const& path) { return !is_directory(path); });
  return candidates;
}

std::vector<std::string> managed_package_stores() {
  std::string const home = base::home_directory();
  auto store = [&](char const* variable, std::string_view fallback, std::string_view below) -> std::string {
    auto value = os::env::get(variable);
    std::string top = value && !value->empty() ? *value
                      : home.empty()           ? std::string(fallback)
                                               : base::join_path(home, fallback, style());
    return base::join_path(top, below, style());
  };
  std::vector<std::string> out;
  for (std::string const& candidate :
       {store("ZUVO_HOME", ".zuvo", "registry/data/drumals"), store("PELGO_HOME", ".pelgo", "data/drumals")}) {
    if (!base::is_absolute_path(candidate, style()) || !is_directory(candidate)) continue;
    add_unique(out, candidate);
  }
  return out;
}

namespace {

bool holds_a_closed_place(std::string const& folder) {
  bool const fold = base::host_folds_case();
  std::string const resolved = base::canonical_path(folder);
  for (base::ClosedPlace const& place : base::closed_places()) {
    std::string const normal = base::normalize_path(place.path, style());
    if (base::is_within(normal, folder, fold) || (!resolved.empty() && base::is_within(normal, resolved, fold)))
      return true;
  }
  return false;
}

}  // namespace

GrantInputs start_grant_inputs(StartGrantPlaces const& places) {
  GrantInputs in;
  in.root = places.root;
  // The engine's own folders only: never the shared temporary folder or the
  // runner's caches, which programs outside the sandbox trust, nor the
  // workspace's cache folder, whose model, records and notes marnel reads
  // at its next start. The context around them holds what marnel writes for
  // clangd to read.
  in.writable = {places.context_directory, places.temp_directory, places.runner_cache, places.memo_directory};
  // The module files every instance on the workspace shares; what clangd
  // writes there marnel reads only through the cache's own checks.
  if (!places.shared_module_cache.empty()) in.writable.push_back(places.shared_module_cache);
  // So are those of every project with the same toolchain, judged the same.
  if (!places.toolchain_module_store.empty()) in.writable.push_back(places.toolchain_module_store);
  if (!places.context_directory.empty())
    in.read_only.push_back(base::parent_path(base::normalize_path(places.context_directory, style()), style()));
  auto folder_of = [](std::string_view program) {
    return base::parent_path(base::normalize_path(program, style()), style());
  };
  if (!places.clangd.empty()) {
    // The image's installation is the folder above the one that holds it,
    // but never above the payload that ships it: an image at the payload's
    // top would otherwise open the folder the payload was installed in.
    std::string const folder = folder_of(places.clangd);
    std::string installation = base::parent_path(folder, style());
    std::string const payload = places.payload.empty() ? std::string() : base::normalize_path(places.payload, style());
    if (!payload.empty() && !base::is_within(installation, payload, base::host_folds_case())) installation = folder;
    // Nor a folder that is or holds a home or the temporary folder, as the
    // one above a clangd in ~/bin or in a folder of its own in /tmp is; a
    // clangd directly in such a folder is given none (the system holds a
    // confined program to its own file still).
    auto give = [&](std::string const& holder, std::string wanted) {
      if (holds_a_closed_place(wanted)) wanted = holds_a_closed_place(holder) ? std::string() : holder;
      if (!wanted.empty()) in.unchanging.push_back(std::move(wanted));
    };
    give(folder, std::move(installation));
    // A clangd that is a link runs from its target, whose installation holds
    // the builtin headers it reads: that one too, under the same rule.
    std::string const target = base::canonical_path(places.clangd);
    if (!target.empty() &&
        !base::same_path(target, base::normalize_path(places.clangd, style()), base::host_folds_case())) {
      std::string const target_folder = folder_of(target);
      give(target_folder, base::parent_path(target_folder, style()));
    }
  }
  if (!places.runner.empty()) in.unchanging.push_back(folder_of(places.runner));
  for (std::string& store : managed_package_stores()) in.read_only.push_back(std::move(store));
  for (std::string& root : system_roots()) in.read_only.push_back(std::move(root));
  in.plan = places.plan;
  in.setting = places.setting;
  return in;
}

std::vector<os::process::grant> process_grants(std::vector<Grant> const& grants) {
  std::vector<os::process::grant> out;
  for (Grant const& g : grants) {
    os::process::grant one;
    one.path = os::fs::from_utf8(g.path);
    one.directory = one.path;
    one.read_only = !g.writable;
    one.unchanging = g.unchanging;
    one.no_link = g.no_link;
    out.push_back(std::move(one));
  }
  return out;
}

std::uint64_t read_only_grants(std::vector<Grant> const& grants) {
  return static_cast<std::uint64_t>(std::ranges::count_if(grants, [](Grant const& g) { return !g.writable; }));
}

}  // namespace engine::clangd
