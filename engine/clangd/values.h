// Small readings every part of the clangd engine shares: the key a file's
// path is compared by on this host, whether a path names a regular file, the
// hash sent texts are compared by, a position from clangd held within 32
// bits, and a time as the records write it.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <format>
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

// The one hash every comparison of sent texts uses. It runs on every
// keystroke over the whole document, so it reads eight bytes at a time in four
// independent lanes (multiply and rotate, then a final mix) rather than one
// byte at a time; only equality within one run of the server matters.
inline std::uint64_t text_hash(std::string_view text) {
  constexpr std::uint64_t K1 = 0x9E3779B185EBCA87ULL;
  constexpr std::uint64_t K2 = 0xC2B2AE3D27D4EB4FULL;
  auto word = [&](std::size_t at) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + at, sizeof w);
    return w;
  };
  auto round = [](std::uint64_t lane, std::uint64_t w) { return std::rotl(lane + w * K2, 31) * K1; };
  std::uint64_t lanes[4] = {K1 + K2, K2, 0, 0 - K1};
  std::size_t at = 0;
  for (; at + 32 <= text.size(); at += 32)
    for (int i = 0; i < 4; ++i) lanes[i] = round(lanes[i], word(at + 8 * static_cast<std::size_t>(i)));
  std::uint64_t hash =
      std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) + std::rotl(lanes[3], 18);
  hash += text.size();
  for (; at + 8 <= text.size(); at += 8) hash = std::rotl(hash ^ round(0, word(at)), 27) * K1 + K2;
  for (; at < text.size(); ++at) hash = std::rotl(hash ^ (static_cast<unsigned char>(text[at]) * K2), 11) * K1;
  hash ^= hash >> 33;
  hash *= K2;
  hash ^= hash >> 29;
  return hash;
}

// Positions from clangd are outside input: a value past the 32-bit range is
// held at its end rather than wrapped.
inline std::int32_t saturate32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// A wall time as the records write it: UTC, to the millisecond.
inline std::string utc_text(std::chrono::system_clock::time_point at) {
  return std::format("{:%FT%TZ}", std::chrono::floor<std::chrono::milliseconds>(at));
}

}  // namespace engine::clangd
