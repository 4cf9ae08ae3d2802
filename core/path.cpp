// The lexical path rules of both spellings.
#include "core/path.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace core {

namespace {

// Turns path text into one canonical form and answers questions about it by string work alone.
// normalize_path does the rewriting: it unifies the separators, measures the root with root_length
// and lets collapse_dot_components clear redundant parts behind that root. join_path and
// parent_path pass through normalize_path, so they accept unnormalised input. is_within, same_path
// and path_key compare the bytes as given, so two spellings of one path match only once both are
// normalised.
bool has_drive(std::string_view text) { return text.size() >= 2 && is_letter_ascii(text[0]) && text[1] == ':'; }

// Keeps the first `root` bytes of a "/"-separated text as they are and drops
// empty and "." components and the ".." that follow a name (a ".." above a
// relative start stays); "." when nothing is left.
std::string collapse_dot_components(std::string_view text, std::size_t root) {
  std::string_view rest = text.substr(root);
  std::vector<std::string_view> stack;
  for (std::string_view piece : split(rest, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // "a/../../b" becomes "../b": the first ".." removes "a", the second finds an empty stack
      // and stays because root is 0. Behind a root it is dropped, so "/../x" gives "/x".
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

}  // namespace

bool is_absolute_path(std::string_view path, PathStyle style) {
  if (style == PathStyle::posix) return path.starts_with('/');
  if (has_drive(path)) return path.size() > 2 && (path[2] == '/' || path[2] == '\\');
  return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

std::string normalize_path(std::string_view path, PathStyle style) {
  std::string text(path);
  if (style == PathStyle::windows) {
    // Must come before root_length and the split, which both know "/" as the only separator.
    std::ranges::replace(text, '\\', '/');
    if (has_drive(text) && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return collapse_dot_components(text, root_length(text, style == PathStyle::windows));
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
  std::size_t root = root_length(text, style == PathStyle::windows);
  std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  // The last slash belongs to the root, which is kept whole: "D:/a" has root 3 and slash 2, giving
  // "D:/" and not "D:".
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
  // A dot at 0 marks a name such as ".profile", not an extension; "a.tar.gz" yields ".gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

bool is_within(std::string_view path, std::string_view directory, bool fold) {
  if (directory.empty() || directory == ".") return true;
  if (path.size() < directory.size()) return false;
  std::string_view prefix = path.substr(0, directory.size());
  if (fold ? !iequals_ascii(prefix, directory) : prefix != directory) return false;
  // A matching prefix must end at a component boundary: "/ab" is not within "/a", as the next byte
  // is "b". A directory ending in "/", such as a root, already holds that boundary.
  return path.size() == directory.size() || directory.ends_with('/') || path[directory.size()] == '/';
}

std::string path_key(std::string_view path, bool fold) { return fold ? to_lower_ascii(path) : std::string(path); }

bool same_path(std::string_view a, std::string_view b, bool fold) { return fold ? iequals_ascii(a, b) : a == b; }

std::size_t root_length(std::string_view s, bool windows) {
  if (!windows || s.size() < 2) return (!s.empty() && s[0] == '/') ? 1 : 0;
  if (is_letter_ascii(s[0]) && s[1] == ':') {
    if (s.size() == 2) return 2;
    return s[2] == '/' ? 3 : 2;
  }
  if (s[0] != '/') return 0;
  if (s[1] != '/') return 1;
  auto server_end = s.find('/', 2);
  if (server_end == std::string_view::npos) return s.size();
  auto share_end = s.find('/', server_end + 1);
  if (share_end == std::string_view::npos) return s.size();
  // For "//srv/share/x" the slash after the share is at 11, so the root is 12 bytes, slash
  // included.
  return share_end + 1;
}

}  // namespace core
