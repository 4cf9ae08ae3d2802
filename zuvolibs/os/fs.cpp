// Path spelling, preopened directories, whole-file reads and writes, file
// stamps, identities and canonical paths.
#include "zuvolibs/os/fs.h"

#include <system_error>
#include <vector>

#include "zuvolibs/os/platform.h"

namespace os::fs {

namespace {

bool is_windows() { return os::host() == os::platform::windows; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_slash(char c) { return c == '/' || c == '\\'; }

void backslashes_to_slashes(std::string& s) {
  for (char& c : s)
    if (c == '\\') c = '/';
}

} // namespace

// ---- Path spelling ----

std::string utf8(const std::filesystem::path& p) { return p.native(); }

std::string generic_utf8(const std::filesystem::path& p) { return p.native(); }

std::filesystem::path from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::filesystem::path absolute(const std::filesystem::path& p) {
  const std::string& s = p.native();
  bool already = false;
  if (is_windows()) {
    already = (s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == ':' && is_slash(s[2])) ||
              (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1]));
  } else {
    already = !s.empty() && s[0] == '/';
  }
  if (already) return p;

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return p;
  std::string c = cwd.native();
  if (c.empty()) return p;
  backslashes_to_slashes(c);
  while (c.size() > 1 && c.back() == '/' && c != "//") c.pop_back();
  if (c.back() != '/') c += '/';
  c += s;
  return std::filesystem::path(std::move(c));
}

std::size_t root_length(std::string_view s, bool windows) {
  if (!windows || s.size() < 2) return (!s.empty() && s[0] == '/') ? 1 : 0;
  if (is_ascii_letter(s[0]) && s[1] == ':') {
    if (s.size() == 2) return 2;
    return s[2] == '/' ? 3 : 2;
  }
  if (s[0] != '/') return 0;
  if (s[1] != '/') return 1;
  auto server_end = s.find('/', 2);
  if (server_end == std::string_view::npos) return s.size();
  auto share_end = s.find('/', server_end + 1);
  if (share_end == std::string_view::npos) return s.size();
  return share_end + 1;
}

std::string generic(const std::filesystem::path& p) {
  std::string s = p.native();
  bool windows = is_windows();
  if (windows) backslashes_to_slashes(s);
  std::size_t root = root_length(s, windows);
  std::string_view rest = std::string_view(s).substr(root);

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (root == 0) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string out = s.substr(0, root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string native(const std::filesystem::path& p) {
  std::string g = generic(p);
  if (is_windows())
    for (char& c : g)
      if (c == '/') c = '\\';
  return g;
}

bool names_a_place(std::string_view text) {
  if (is_windows()) {
    if (text.find_first_of("/\\") != std::string_view::npos) return true;
    return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
  }
  return text.find('/') != std::string_view::npos;
}

// ---- Preopened directories (being filled in) ----

std::optional<located> locate(const std::filesystem::path&) { return std::nullopt; }

// ---- Reading and writing (being filled in) ----

std::expected<std::string, os::error> read(const std::filesystem::path& p) {
  return std::unexpected(make_error(condition::not_supported, "reading " + generic_utf8(p)));
}

std::expected<std::string, os::error> read(const std::filesystem::path& p, std::uint64_t) {
  return read(p);
}

std::expected<void, os::error> write(const std::filesystem::path& p, std::string_view) {
  return std::unexpected(make_error(condition::not_supported, "writing " + generic_utf8(p)));
}

std::expected<void, os::error> write_atomic(const std::filesystem::path& p, std::string_view text) {
  return write(p, text);
}

// ---- File information (being filled in) ----

std::expected<stamp, os::error> stamp_of(const std::filesystem::path& p) {
  return std::unexpected(make_error(condition::not_supported, "asking about " + generic_utf8(p)));
}

std::expected<identity, os::error> identity_of(const std::filesystem::path& p) {
  return std::unexpected(make_error(condition::not_supported, "the identity of " + generic_utf8(p)));
}

std::filesystem::path canonical(const std::filesystem::path& p) {
  return from_utf8(generic(os::fs::absolute(p)));
}

} // namespace os::fs
