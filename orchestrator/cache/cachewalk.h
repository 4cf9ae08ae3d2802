// What the sweeps and the cache report share inside the cache-maintenance
// module: path joins in the host's style, link-free walks and measures, and
// the instance record as the cache reads it. Not for use outside
// orchestrator/cache*.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/cache/cache.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator::cache {

// A lease heartbeat counts within this of now, either side; an instance
// record's "at" within the second.
inline constexpr std::int64_t LEASE_WINDOW_MS = 29'999;
inline constexpr std::int64_t RECORD_WINDOW_MS = 59'999;

inline std::string join(std::string_view a, std::string_view b) {
  return base::join_path(a, b, base::host_path_style());
}

inline std::int64_t millis_of(WallTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// Links are files here: a walk never leaves the folder it was given.
inline bool is_folder(std::string const& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(os::fs::from_utf8(path), ec).type() == std::filesystem::file_type::directory;
}

inline bool exists_no_follow(std::string const& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(os::fs::from_utf8(path), ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

// A file's whole text parsed as a JSON object; none for anything else.
inline std::optional<lsp::json> read_object(std::string const& path) {
  auto text = os::fs::read(os::fs::from_utf8(path));
  if (!text) return std::nullopt;
  auto parsed = lsp::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Members of another type count as missing.
inline std::int64_t int_member(lsp::json const& object, std::string_view key) {
  return lsp::int_at(object, key).value_or(0);
}
inline std::string text_member(lsp::json const& object, std::string_view key) {
  return lsp::string_at(object, key).value_or("");
}

struct Measured {
  std::uint64_t bytes = 0;
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
};

// Bytes and the newest modification time of the files below a folder, in
// one walk; a file without a stamp counts nothing.
inline void measure_into(std::string const& folder, Measured& into) {
  for (std::string const& child : base::children(folder)) {
    if (is_folder(child)) {
      measure_into(child, into);
    } else if (auto stamp = base::file_stamp(child)) {
      into.bytes += stamp->size;
      into.newest = std::max(into.newest, stamp->modified);
    }
  }
}
inline Measured measure(std::string const& folder) {
  Measured measured;
  measure_into(folder, measured);
  return measured;
}
inline std::uint64_t directory_bytes(std::string const& folder) { return measure(folder).bytes; }
inline std::int64_t newest_modified(std::string const& folder) { return measure(folder).newest; }

// An instance's instance.json; absent when it cannot be read or is no
// object.
struct InstanceFile {
  std::string token;
  std::string version;
  std::string root;
  std::int64_t at = 0;
  bool shared = false;
  std::int64_t pid = 0;
  std::string started;
  bool alive(std::int64_t now_ms) const;
};
std::optional<InstanceFile> instance_file(std::string const& directory);

}  // namespace orchestrator::cache
