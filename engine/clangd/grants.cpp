// The grant list of the clangd image: the setting, a plan's directories, the
// merge of read-only grants and the host's fixed candidates.
#include "engine/clangd/grants.h"

#include <algorithm>
#include <array>
#include <format>
#include <map>
#include <set>

#include "base/home.h"
#include "base/path.h"
#include "base/text.h"
#include "normalize/plan.h"
#include "zuvolibs/os/dirs.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace engine::clangd {

namespace {

struct PathFlag {
  std::string_view option;
  bool file;
};

constexpr std::array<PathFlag, 24> PATH_FLAGS = {{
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
}};

// Folders below the home directory that hold keys, tokens and passwords.
constexpr std::array<std::string_view, 9> SECRET_STORES = {".ssh",
                                                           ".gnupg",
                                                           ".aws",
                                                           ".azure",
                                                           ".kube",
                                                           ".docker",
                                                           ".password-store",
                                                           ".config/gcloud",
                                                           ".local/share/keyrings"};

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

std::optional<std::string> refused_directory(std::string_view path) {
  std::string normal = base::normalize_path(path, style());
  if (normal.empty() || normal == "/") return "it is the file-system root";
  if (drive_root(normal)) return "it is a drive root";
  std::string home = base::home_directory();
  if (base::same_path(normal, home, fold())) return "it is the home directory";
  for (std::string_view store : SECRET_STORES) {
    std::string secret = base::join_path(home, store, style());
    if (base::is_within(normal, secret, fold())) return std::format("it lies in {}, which holds secrets", secret);
  }
  return std::nullopt;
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
      read.option_directories.push_back(std::move(path));
      if (value->second) ++i;
      break;
    }
  }
  return read;
}

}  // namespace

std::vector<std::string> plan_directories(normalize::EnginePlan const& plan, ProgramFinder const& finder,
                                          std::vector<normalize::PlanIssue>* problems, EntryDirectories* kept) {
  std::vector<std::string> out;
  // Thousands of entries share a few directories and one compiler: each
  // spelling is judged, and each program looked for, once a call.
  std::set<std::string, std::less<>> seen;
  std::map<std::string, std::optional<std::string>, std::less<>> found;
  auto add = [&](std::string_view path, normalize::EngineEntry const& entry) {
    if (path.empty() || seen.contains(path)) return;
    seen.emplace(path);
    if (auto why = refused_directory(path)) {
      std::string normal = base::normalize_path(path, style());
      if (problems != nullptr) {
        std::string message = std::format("{} is not granted to clangd: {}", normal, *why);
        bool seen_before = std::ranges::any_of(*problems, [&](auto const& p) { return p.message == message; });
        if (!seen_before) problems->push_back({"grant-refused", std::move(message), entry.file, "", "project"});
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
    add(entry.directory, entry);
    add(read.source_directory, entry);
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
    if (prefix->second) add(*prefix->second, entry);
    for (std::string const& path : read.option_directories) add(path, entry);
  }
  return out;
}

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
  for (std::string const& path : inputs.writable) collect(path, true, false);
  for (std::string const& path : inputs.unchanging) collect(path, false, true);
  for (std::string const& path : inputs.read_only) collect(path, false, false);
  for (std::string const& path : inputs.plan)
    if (!refused_directory(path)) collect(path, false, false);
  for (Grant const& grant : inputs.setting) collect(grant.path, grant.writable, false);
  std::ranges::stable_sort(candidates, {}, [](Candidate const& c) { return c.path.size(); });

  std::vector<Grant> result;
  if (is_directory(inputs.root)) {
    std::string normal = base::normalize_path(inputs.root, style());
    std::string canonical = base::canonical_path(normal);
    result.push_back({normal, true, false});
    if (!canonical.empty() && !base::same_path(canonical, normal, fold())) result.push_back({canonical, true, false});
  }
  for (Candidate const& candidate : candidates) {
    if (std::ranges::any_of(result, [&](Grant const& g) { return covers(g, candidate); })) continue;
    result.push_back({candidate.path, candidate.writable, candidate.unchanging});
  }

  while (result.size() >= 2) {
    std::string best;
    for (std::size_t i = 1; i < result.size(); ++i) {
      if (result[i].writable) continue;
      for (std::size_t j = i + 1; j < result.size(); ++j) {
        if (result[j].writable) continue;
        std::string parent = common_parent(result[i].path, result[j].path);
        if (parent.empty() || refused_directory(parent)) continue;
        if (parent.size() > best.size()) best = std::move(parent);
      }
    }
    if (best.empty()) break;
    std::erase_if(result, [&](Grant const& g) { return !g.writable && base::is_within(g.path, best, fold()); });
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

std::vector<std::string> runner_caches() {
  std::vector<std::string> candidates;
  auto set = [](char const* name) -> std::optional<std::string> {
    auto value = os::env::get(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  bool windows = os::host() == os::platform::windows;
  if (auto cache = set("QVRUN_CACHE"))
    candidates.push_back(*cache);
  else if (auto runtime = set("XDG_RUNTIME_DIR"); runtime && !windows)
    candidates.push_back(base::join_path(*runtime, "qvrun", style()));
  std::optional<std::string> base_directory;
  if (windows)
    base_directory = set("LOCALAPPDATA");
  else if (os::host() == os::platform::macos)
    base_directory = base::join_path(base::home_directory(), "Library/Caches", style());
  else
    base_directory = set("XDG_CACHE_HOME").value_or(base::join_path(base::home_directory(), ".cache", style()));
  if (base_directory) candidates.push_back(base::join_path(*base_directory, "qvrun", style()));
  std::vector<std::string> out;
  for (std::string const& candidate : candidates) {
    (void)os::fs::create_directories(os::fs::from_utf8(candidate));
    if (is_directory(candidate)) out.push_back(base::normalize_path(candidate, style()));
  }
  return out;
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

GrantInputs start_grant_inputs(StartGrantPlaces const& places) {
  GrantInputs in;
  in.root = places.root;
  in.writable = {places.cache_directory, places.context_directory, os::fs::utf8(os::dirs::temp())};
  for (std::string& cache : runner_caches()) in.writable.push_back(std::move(cache));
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
    in.unchanging.push_back(std::move(installation));
  }
  if (!places.runner.empty()) in.unchanging.push_back(folder_of(places.runner));
  in.read_only = managed_package_stores();
  for (std::string& root : system_roots()) in.read_only.push_back(std::move(root));
  in.plan = places.plan;
  in.setting = places.setting;
  return in;
}

std::uint64_t read_only_grants(std::vector<Grant> const& grants) {
  return static_cast<std::uint64_t>(std::ranges::count_if(grants, [](Grant const& g) { return !g.writable; }));
}

}  // namespace engine::clangd
