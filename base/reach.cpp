#include "base/reach.h"

#include <array>
#include <charconv>
#include <format>

#include "base/home.h"
#include "base/path.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"

namespace base {

namespace {

bool drive_root(std::string_view path) { return path.size() == 3 && path[1] == ':' && path[2] == '/'; }

void add(std::vector<ClosedPlace>& out, std::string_view path, std::string what) {
  PathStyle const style = host_path_style();
  if (path.empty() || !is_absolute_path(path, style)) return;
  std::string normal = normalize_path(path, style);
  for (ClosedPlace const& known : out)
    if (same_path(known.path, normal, host_folds_case())) return;
  out.push_back({std::move(normal), std::move(what)});
}

// The homes of the machine's people: accounts from 1000 on, as Debian and
// most distributions number them, and not the nobody account. The system's
// own accounts have homes such as /bin or /usr/sbin, which are no homes.
std::vector<std::string> people_homes() {
  std::vector<std::string> out;
  auto text = os::fs::read(os::fs::from_utf8("/etc/passwd"), 4u << 20);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t const end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::array<std::string_view, 7> fields{};
    std::size_t count = 0;
    for (std::size_t at = 0; count < fields.size();) {
      std::size_t const colon = line.find(':', at);
      fields[count++] = line.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
    if (count < 6) continue;
    unsigned long uid = 0;
    auto [ptr, error] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), uid);
    if (error != std::errc() || ptr != fields[2].data() + fields[2].size() || uid < 1000 || uid == 65534) continue;
    if (fields[5].size() > 1 && fields[5].front() == '/') out.emplace_back(fields[5]);
  }
  return out;
}

// The path as spelled and, when it differs, with its links resolved.
std::vector<std::string> forms(std::string const& path) {
  std::vector<std::string> out{path};
  std::string const canonical = canonical_path(path);
  if (!canonical.empty() && !same_path(canonical, path, host_folds_case())) out.push_back(canonical);
  return out;
}

}  // namespace

std::vector<ClosedPlace> closed_places() {
  std::vector<ClosedPlace> out;
  add(out, home_directory(), "the home directory");
  PathStyle const style = host_path_style();
  if (style == PathStyle::posix) {
    for (std::string const& home : people_homes()) add(out, home, "a home directory");
    add(out, "/root", "the administrator's home");
    if (auto tmp = os::env::get("TMPDIR")) add(out, *tmp, "the temporary folder");
    add(out, "/tmp", "the temporary folder");
    if (auto runtime = os::env::get("XDG_RUNTIME_DIR")) add(out, *runtime, "the runtime folder");
    for (std::string_view place : {"/run", "/var/run"}) add(out, place, "the runtime folder");
    add(out, "/var", "the system's changing data");
    for (std::string_view place : {"/proc", "/sys", "/dev"}) add(out, place, "a view of the kernel");
    for (std::string_view place : {"/etc", "/private/etc"}) add(out, place, "the system's configuration");
  } else {
    for (char const* variable : {"TEMP", "TMP"})
      if (auto tmp = os::env::get(variable)) add(out, *tmp, "the temporary folder");
    if (auto profile = os::env::get("USERPROFILE")) add(out, *profile, "the home directory");
  }
  return out;
}

std::vector<std::string> system_trees() {
  std::vector<std::string> candidates;
  PathStyle const style = host_path_style();
  if (style == PathStyle::posix) {
    candidates = {"/usr",
                  "/opt",
                  "/nix",
                  "/gnu",
                  "/lib",
                  "/lib32",
                  "/lib64",
                  "/libx32",
                  "/Library/Developer",
                  "/Applications",
                  "/System/Library/Frameworks"};
  } else {
    for (char const* variable : {"ProgramFiles", "ProgramFiles(x86)"})
      if (auto value = os::env::get(variable); value && is_absolute_path(*value, style))
        candidates.push_back(normalize_path(*value, style));
  }
  std::erase_if(candidates, [](std::string const& path) { return !is_directory(path); });
  return candidates;
}

ProjectReach::ProjectReach(std::vector<OpenTree> const& trees, std::string outside) : outside_(std::move(outside)) {
  bool const fold = host_folds_case();
  for (ClosedPlace const& place : closed_places())
    for (std::string const& form : forms(place.path)) closed_.push_back({form, place.path, place.what, false});
  PathStyle const style = host_path_style();
  for (OpenTree const& tree : trees) {
    if (tree.path.empty() || !is_absolute_path(tree.path, style)) continue;
    std::string const normal = normalize_path(tree.path, style);
    // A tree that is or holds a closed place opens nothing: the home as a
    // compiler's prefix, the temporary folder as a build tree. A system
    // tree holding a home stays, and opens nothing of the home.
    bool usable = normal != "/" && !drive_root(normal);
    std::vector<std::string> const tree_forms = forms(normal);
    for (std::string const& form : tree_forms) {
      if (form == "/" || drive_root(form)) usable = false;
      for (Form const& place : closed_)
        if (tree.system ? same_path(place.path, form, fold) : is_within(place.path, form, fold)) usable = false;
    }
    if (!usable) continue;
    for (std::string const& form : tree_forms) open_.push_back({form, normal, "", tree.system});
  }
}

std::optional<std::string> ProjectReach::refusal(std::string_view path) const {
  bool const fold = host_folds_case();
  std::string const normal = normalize_path(path, host_path_style());
  if (normal.empty() || normal == "/") return "it is the file-system root";
  if (drive_root(normal)) return "it is a drive root";
  for (std::string const& form : forms(normal)) {
    std::string const resolved = form != normal ? std::format("it resolves to {}: ", form) : std::string();
    if (form == "/" || drive_root(form)) return std::format("it resolves to the file-system root {}", form);
    for (Form const& place : closed_)
      if (same_path(place.path, form, fold)) return std::format("{}it is {} {}", resolved, place.what, place.named);
    for (Form const& place : closed_)
      if (is_within(place.path, form, fold)) return std::format("{}it holds {} {}", resolved, place.what, place.named);
    Form const* tree = nullptr;
    for (Form const& open : open_)
      if (is_within(form, open.path, fold) && (tree == nullptr || tree->system)) tree = &open;
    if (tree == nullptr) return std::format("{}it lies outside {}", resolved, outside_);
    if (tree->system)
      for (Form const& place : closed_)
        if (is_within(place.path, tree->path, fold) && is_within(form, place.path, fold))
          return std::format("{}it lies in {} {}", resolved, place.what, place.named);
  }
  return std::nullopt;
}

std::string ProjectReach::tree_holding(std::string_view path) const {
  std::string const normal = normalize_path(path, host_path_style());
  std::string const* best = nullptr;
  for (Form const& open : open_)
    if (is_within(normal, open.path, host_folds_case()) && (best == nullptr || open.path.size() > best->size()))
      best = &open.path;
  return best == nullptr ? std::string() : *best;
}

}  // namespace base
