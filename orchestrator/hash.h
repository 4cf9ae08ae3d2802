// The one 64-bit hash of the answer cache and the token files.
//
// Its values are written to disk (answer fingerprints, generations, token
// file names), so it must give the same number for the same bytes in every
// run, on every host and with every standard library: std::hash gives no
// such promise. It is FNV-1a, 64-bit: for each byte, xor it in, then
// multiply by 0x100000001b3, modulo 2^64, starting from the offset basis
// 0xcbf29ce484222325 unless a start value is given. Test vectors of the
// standard basis: "" → 0xcbf29ce484222325, "a" → 0xaf63dc4c8601ec8c,
// "foobar" → 0x85944171f73967e8.
#pragma once

#include <cstdint>
#include <string_view>

namespace orchestrator::hash {

inline constexpr std::uint64_t FNV_BASIS = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

constexpr std::uint64_t fnv1a(std::string_view bytes, std::uint64_t start = FNV_BASIS) {
  std::uint64_t h = start;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= FNV_PRIME;
  }
  return h;
}

// Folds hash h into seed s: s ^ (h + 0x9e3779b97f4a7c15 + (s << 6) + (s >> 2)).
constexpr std::uint64_t combine(std::uint64_t s, std::uint64_t h) {
  return s ^ (h + 0x9e3779b97f4a7c15ULL + (s << 6) + (s >> 2));
}

}  // namespace orchestrator::hash
