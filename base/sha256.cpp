// The text-digest face of the core's SHA-256.
#include "base/sha256.h"

namespace base {

Sha256::Sha256() { core::sha256_init(&context_); }

void Sha256::update(std::string_view data) { core::sha256_update(&context_, data.data(), data.size()); }

std::string Sha256::finish() {
  std::uint8_t digest[core::SHA256_DIGEST_BYTES];
  core::sha256_final(&context_, digest);
  core::sha256_init(&context_);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(SHA256_HEX_DIGITS);
  for (std::uint8_t byte : digest) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  Sha256 hasher;
  hasher.update(text);
  return hasher.finish();
}

}  // namespace base
