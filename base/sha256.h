// SHA-256 digests, handed out as 64 lower-case hexadecimal characters.
//
// Used for integrity checks and content identities (payload files, the engine
// executable, cache inputs, review findings). A hasher digests one message:
// construct, update any number of times, finish once. The digest itself is
// the core's, which the runner shares.
#pragma once

#include "core/sha256.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Characters of a digest's hexadecimal text.
inline constexpr std::size_t SHA256_HEX_DIGITS = 64;

class Sha256 {
 public:
  Sha256();
  // Splitting a message across calls in any way gives the same digest.
  void update(std::string_view data);
  // Spends the hasher: a further update or finish digests no message.
  std::string finish();

 private:
  core::sha256_context context_;
};

std::string sha256_hex(std::string_view text);

}  // namespace base
