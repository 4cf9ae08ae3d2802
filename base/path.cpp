// Path arithmetic: the lexical rules of both spellings and the few helpers
// that list, resolve and stamp files through the OS library.
#include "base/path.h"

#include <algorithm>
#include <system_error>

#include "base/home.h"
#include "base/text.h"
#include "zuvolibs/os/platform.h"

namespace base {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive(std::string_view text) {
  return text.size() >= 2 && is_letter(text[0]) && text[1] == ':';
}

// Length of the root of a text whose separators are already "/".
std::size_t root_length(std::string_view text, PathStyle style) {
  return os::fs::root_length(text, style == PathStyle::windows);
}

} // namespace

PathStyle host_path_style() {
  return os::host() == os::platform::windows ? PathStyle::windows : PathStyle::posix;
}

bool host_folds_case() {
  auto host = os::host();
  return host == os::platform::windows || host == os::platform::macos;
}

bool is_absolute_path(std::string_view path, PathStyle style) {
  if (style == PathStyle::posix) return path.starts_with('/');
  if (has_drive(path)) return path.size() > 2 && (path[2] == '/' || path[2] == '\\');
  return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

std::string normalize_path(std::string_view path, PathStyle style) {
  std::string text(path);
  if (style == PathStyle::windows) {
    std::ranges::replace(text, '\\', '/');
    if (text.size() >= 2 && text[0] >= 'a' && text[0] <= 'z' && text[1] == ':')
      text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  std::size_t root = root_length(text, style);
  return collapse_dot_components(text, root);
}

std::string collapse_dot_components(std::string_view text, std::size_t root) {
  std::string_view rest = text.substr(root);
  std::vector<std::string_view> stack;
  for (std::string_view piece : split(rest, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (root == 0) {
        stack.push_back(piece);
      }
      continue;
    }
    stack.push_back(piece);
  }
  std::string out(text.substr(0, root));
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  return out.empty() ? std::string(".") : out;
}

std::string join_path(std::string_view base, std::string_view path, PathStyle style) {
  if (path.empty()) return normalize_path(base, style);
  if (is_absolute_path(path, style) || base.empty()) return normalize_path(path, style);
  std::string joined(base);
  joined += '/';
  joined += path;
  return normalize_path(joined, style);
}

std::string parent_path(std::string_view path, PathStyle style) {
  std::string text = normalize_path(path, style);
  std::size_t root = root_length(text, style);
  std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash < root) return text.substr(0, root);
  return text.substr(0, slash);
}

std::string_view file_name(std::string_view path) {
  std::size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string_view extension(std::string_view path) {
  std::string_view name = file_name(path);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

std::optional<std::string> relative_path(std::string_view path, std::string_view base,
                                         PathStyle style) {
  std::string p = normalize_path(path, style);
  std::string b = normalize_path(base, style);
  if (b == ".") return p;
  if (!is_within(p, b, host_folds_case())) return std::nullopt;
  if (p.size() == b.size()) return ".";
  return p.substr(b.ends_with('/') ? b.size() : b.size() + 1);
}

bool is_within(std::string_view path, std::string_view directory, bool fold) {
  if (directory.empty() || directory == ".") return true;
  if (path.size() < directory.size()) return false;
  std::string_view prefix = path.substr(0, directory.size());
  if (fold ? !iequals_ascii(prefix, directory) : prefix != directory) return false;
  return path.size() == directory.size() || directory.ends_with('/') ||
         path[directory.size()] == '/';
}

std::string path_key(std::string_view path, bool fold) {
  return fold ? to_lower_ascii(path) : std::string(path);
}

bool same_path(std::string_view a, std::string_view b, bool fold) {
  return fold ? iequals_ascii(a, b) : a == b;
}

std::string spelled(const std::filesystem::path& path) {
  return normalize_path(os::fs::generic_utf8(path), host_path_style());
}

std::vector<std::string> children(std::string_view directory) {
  std::vector<std::string> out;
  PathStyle style = host_path_style();
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(directory), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.push_back(join_path(directory, os::fs::generic_utf8(it->path().filename()), style));
  }
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> files_under(std::string_view root,
                                     std::span<const std::string_view> extensions,
                                     std::span<const std::string_view> skipped) {
  PathStyle style = host_path_style();
  std::vector<std::string> out;
  std::vector<std::string> pending{normalize_path(root, style)};
  while (!pending.empty()) {
    std::string directory = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(directory), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = os::fs::generic_utf8(it->path().filename());
      std::string full = join_path(directory, name, style);
      std::error_code type_ec;
      if (it->is_directory(type_ec)) {
        if (!name.empty() && name.starts_with('.')) continue;
        if (std::ranges::find(skipped, std::string_view(name)) != skipped.end()) continue;
        std::error_code link_ec;
        if (it->is_symlink(link_ec) || link_ec) continue;
        pending.push_back(std::move(full));
      } else if (!type_ec && it->is_regular_file(type_ec) && !type_ec) {
        std::string_view ext = extension(name);
        bool wanted = extensions.empty() ||
                      std::ranges::any_of(extensions, [&](std::string_view e) {
                        return iequals_ascii(e, ext);
                      });
        if (wanted) out.push_back(std::move(full));
      }
    }
  }
  std::ranges::sort(out);
  return out;
}

std::string current_directory() {
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return {};
  return spelled(here);
}

std::string canonical_path(std::string_view path) {
  if (path.empty()) return {};
  return spelled(os::fs::canonical(std::filesystem::path(path)));
}

std::optional<os::fs::stamp> file_stamp(std::string_view path) {
  auto stamp = os::fs::stamp_of(std::filesystem::path(path));
  if (!stamp) return std::nullopt;
  return *stamp;
}

// The probe lives in the user's own cache directory rather than the shared
// temporary one: there another user could plant the name first (a link to one
// of our files, or a file we cannot write whose old stamp would read as now).
std::int64_t file_time_now() {
  static const std::string probe = [] {
    PathStyle style = host_path_style();
    std::string dir = cache_directory();
    if (!is_absolute_path(dir, style)) dir = join_path(current_directory(), dir, style);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir), ec);
    return join_path(dir, ".marnel-clock", style);
  }();
  // A stamp read after a failed write would be an old time, not now.
  if (!os::fs::write(std::filesystem::path(probe), "now")) return 0;
  auto stamp = os::fs::stamp_of(std::filesystem::path(probe));
  return stamp ? stamp->modified : 0;
}

} // namespace base
