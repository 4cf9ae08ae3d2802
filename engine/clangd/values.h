// Small readings every part of the clangd engine shares: the key a file's
// path is compared by on this host, whether a path names a regular file, and
// a position from clangd held within 32 bits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/path.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

inline bool folds() { return base::host_folds_case(); }

inline std::string key_of(std::string_view path) { return base::path_key(path, folds()); }

inline bool is_regular_file(std::string const& path) {
  auto kind = os::fs::detail::kind_of(os::fs::from_utf8(path));
  return kind && *kind == os::fs::kind::file;
}

// Positions from clangd are outside input: a value past the 32-bit range is
// held at its end rather than wrapped.
inline std::int32_t saturate32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace engine::clangd
