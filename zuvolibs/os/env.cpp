// Environment variables, arguments, the image and runner paths, PATH-style
// lists and program lookup, all read from the runtime on every call.
#include "zuvolibs/os/env.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "core/text.h"
#include "runtime/interface/qrv.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"

namespace os::env {

namespace {

// Asks once for the length and once for the bytes; a negative length means
// the text is absent.
template <typename Read>
std::optional<std::string> read_text(Read read) {
  std::int64_t length = read(nullptr, 0);
  if (length < 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(length), '\0');
  if (length == 0) return text;
  std::int64_t again = read(text.data(), text.size());
  if (again < 0) return std::nullopt;
  // The text may have changed in between; keep what was copied.
  if (static_cast<std::uint64_t>(again) < text.size()) text.resize(static_cast<std::size_t>(again));
  return text;
}

// A regular file, following links; errors count as not found.
bool is_file_candidate(std::filesystem::path const& p) { return os::fs::detail::kind_of(p) == os::fs::kind::file; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::mutex g_overrides_lock;
std::map<std::string, std::optional<std::string>, std::less<>> g_overrides;

}  // namespace

namespace detail {

void set_for_testing(std::string_view name, std::optional<std::string> value) {
  std::lock_guard lock(g_overrides_lock);
  g_overrides.insert_or_assign(std::string(name), std::move(value));
}

void clear_for_testing() {
  std::lock_guard lock(g_overrides_lock);
  g_overrides.clear();
}

}  // namespace detail

namespace {

std::optional<std::string> runtime_get(std::string_view name) {
  return read_text(
      [&](char* buffer, std::uint64_t capacity) { return qrv_env_var(name.data(), name.size(), buffer, capacity); });
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  {
    std::lock_guard lock(g_overrides_lock);
    if (auto it = g_overrides.find(name); it != g_overrides.end()) return it->second;
  }
  return runtime_get(name);
}

std::vector<std::string> variables() {
  std::vector<std::string> out;
  std::uint64_t count = qrv_env_var_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto name = read_text([&](char* buffer, std::uint64_t capacity) { return qrv_env_var_at(i, buffer, capacity); });
    if (!name) continue;
    std::string entry = *name;
    entry += '=';
    entry += runtime_get(*name).value_or(std::string());
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<change> assignments(std::span<std::string const> texts) {
  std::vector<change> out;
  for (std::string const& text : texts) {
    if (text.size() < 2) continue;
    auto eq = text.find('=', 1);
    if (eq == std::string::npos) continue;
    out.push_back(change{text.substr(0, eq), text.substr(eq + 1)});
  }
  return out;
}

std::vector<std::string> arguments() {
  std::vector<std::string> out;
  std::uint64_t count = qrv_env_arg_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto arg = read_text([&](char* buffer, std::uint64_t capacity) { return qrv_env_arg(i, buffer, capacity); });
    out.push_back(arg.value_or(std::string()));
  }
  return out;
}

namespace {

// An absent or empty path text is no path.
std::optional<std::filesystem::path> path_of(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  return os::fs::from_utf8(*text);
}

}  // namespace

std::optional<std::filesystem::path> image() {
  return path_of(read_text([](char* buffer, std::uint64_t capacity) { return qrv_env_image(buffer, capacity); }));
}

std::optional<std::filesystem::path> loader() {
  return path_of(read_text([](char* buffer, std::uint64_t capacity) { return qrv_env_loader(buffer, capacity); }));
}

std::vector<std::string> self_command() {
  std::vector<std::string> words;
  auto runner = loader();
  auto own = image();
  if (runner) words.push_back(os::fs::utf8(os::fs::absolute(*runner)));
  if (own && (!runner || *own != *runner)) words.push_back(os::fs::utf8(os::fs::absolute(*own)));
  return words;
}

char list_separator() { return os::host() == os::platform::windows ? ';' : ':'; }

std::vector<std::filesystem::path> split_list(std::string_view text) {
  std::vector<std::filesystem::path> out;
  char separator = list_separator();
  bool windows = os::host() == os::platform::windows;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_blank(piece.back())) piece.remove_suffix(1);
    if (windows && piece.size() >= 2 && piece.front() == '"' && piece.back() == '"')
      piece = piece.substr(1, piece.size() - 2);
    if (!piece.empty()) out.push_back(os::fs::from_utf8(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string join_list(std::span<std::filesystem::path const> paths) {
  std::string out;
  for (auto const& p : paths) {
    if (!out.empty()) out += list_separator();
    out += os::fs::native(p);
  }
  return out;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view list) {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> extensions{std::string()};

  if (os::host() == os::platform::windows) {
    std::string pathext = get("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    std::string lowered_name = core::to_lower_ascii(name);
    std::vector<std::string> pieces;
    for (std::string_view piece : core::split(pathext, ';'))
      if (!piece.empty()) pieces.push_back(core::to_lower_ascii(piece));
    bool has_listed =
        std::any_of(pieces.begin(), pieces.end(), [&](std::string const& ext) { return lowered_name.ends_with(ext); });
    // A PATHEXT that lists nothing leaves the name to be tried as given.
    if (!has_listed && !pieces.empty()) {
      std::stable_partition(pieces.begin(), pieces.end(),
                            [](std::string const& ext) { return ext == ".exe" || ext == ".com"; });
      extensions = std::move(pieces);
    }
  }

  if (os::fs::names_a_place(name)) {
    for (auto const& ext : extensions) {
      std::filesystem::path candidate = os::fs::from_utf8(std::string(name) + ext);
      if (is_file_candidate(candidate)) return candidate;
    }
    return std::nullopt;
  }
  for (auto const& directory : split_list(list)) {
    for (auto const& ext : extensions) {
      std::filesystem::path candidate = directory / std::string(name);
      candidate += ext;
      if (is_file_candidate(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  return find_executable(name, get("PATH").value_or(std::string()));
}

}  // namespace os::env
