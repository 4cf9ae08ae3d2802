// SHA-256 (FIPS 180-4) over memory, without allocation, for every layer:
// the runner names images and cache files by it, the server checks payloads
// and cache inputs with it (base::Sha256 is its text-digest face).
//
// Both compression paths, the processor's SHA instructions and the portable
// rounds, give the same digest; the context chooses one when it starts.
#pragma once

#include <cstdint>

namespace core {

inline constexpr std::uint64_t SHA256_DIGEST_BYTES = 32;

struct sha256_context {
  std::uint32_t state[8];
  std::uint8_t block[64];
  std::uint64_t buffered;  // bytes waiting in block
  std::uint64_t total;     // bytes of the whole message
  bool sha_instructions;   // compress with the processor's SHA extensions
};

// True when this processor has the SHA extensions.
bool sha256_processor_has_sha();

// Starts a digest; sha_instructions false keeps the portable rounds even
// where the processor has the extensions.
void sha256_init(sha256_context* context, bool sha_instructions = sha256_processor_has_sha());
void sha256_update(sha256_context* context, void const* bytes, std::uint64_t length);
// Spends the context; digest receives 32 bytes.
void sha256_final(sha256_context* context, std::uint8_t* digest);
// The portable compression of one 64-byte block, and the SHA-instruction
// compression of count consecutive blocks.
void sha256_block(sha256_context* context, std::uint8_t const* block);
void sha256_blocks(sha256_context* context, std::uint8_t const* blocks, std::uint64_t count);

void sha256_digest(void const* bytes, std::uint64_t length, std::uint8_t* digest);

}  // namespace core
