// SHA-512 (FIPS 180-4), the hash inside Ed25519 verification. Nothing is
// allocated; an image is hashed straight from its bytes with its signature
// descriptor read as zeros.
#pragma once

#include <cstdint>

namespace runner {

struct Sha512Context {
  uint64_t state[8];
  uint8_t block[128];
  uint64_t buffered;  // bytes waiting in block
  uint64_t total;     // bytes of the whole message
};

void sha512_init(Sha512Context* context);
void sha512_update(Sha512Context* context, void const* bytes, uint64_t length);
// Spends the context; digest receives 64 bytes.
void sha512_final(Sha512Context* context, uint8_t* digest);
// Feeds size bytes of an image with the 96 bytes at descriptor replaced by
// zeros (descriptor + 96 <= size).
void sha512_update_image(Sha512Context* context, void const* image, uint64_t size, uint64_t descriptor);

}  // namespace runner
