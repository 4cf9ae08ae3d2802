// Ed25519 signature verification (RFC 8032, section 5.1). The runner only
// verifies; it never signs, so no secret passes through here, yet the point
// arithmetic takes the same steps whatever the scalars and keys hold.
#pragma once

#include <cstdint>

namespace runner {

// 1 when signature (R, then S) is key's over the message; -1 when it is not
// or the key does not decode to a point.
int ed25519_verify(uint8_t const* key, void const* message, uint64_t length, uint8_t const* signature);

// The same check for an image whose signature note's 96-byte descriptor
// (key, then signature) lies at descriptor: the signed message is the whole
// file with those bytes read as zeros. 1 valid, -2 the key does not decode,
// -3 the signature does not hold.
int ed25519_verify_image(void const* image, uint64_t size, uint64_t descriptor);

// The group operations a signer needs (the image producer signs; the
// runner does not): [scalar]B encoded, and a 64-byte little-endian number
// modulo L. Both take the same steps whatever their input holds.
void ed25519_base_multiple(uint8_t const* scalar, uint8_t* encoded);
void ed25519_reduce(uint8_t const* wide, uint8_t* out);

}  // namespace runner
