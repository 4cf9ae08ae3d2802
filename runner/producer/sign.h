// Ed25519 signing (RFC 8032, section 5.1) for the image producer: images
// carry a signature note, qvk archives a qvk.sig member, both checked by
// the runner's verifier. Keys are 32-byte seeds, read raw or from the
// PKCS#8 PEM file that openssl genpkey -algorithm ed25519 writes.
#pragma once

#include <cstdint>
#include <string>

namespace producer {

void public_key(uint8_t const* seed, uint8_t* key);
// signature: R, then S (64 bytes).
void sign(uint8_t const* seed, void const* message, uint64_t length, uint8_t* signature);
// The 96 bytes at descriptor of image become the key and the signature
// over the whole image with those bytes read as zeros.
void sign_image(uint8_t const* seed, uint8_t* image, uint64_t size, uint64_t descriptor);
// The 96 bytes of qvk.sig for the bytes of qvk.json.
void sign_manifest(uint8_t const* seed, void const* manifest, uint64_t length, uint8_t* out);

// The seed from a key file's bytes; false with a reason when they are
// neither 32 raw bytes nor an Ed25519 private key in PEM.
bool read_seed(std::string const& file, uint8_t* seed, std::string* reason);

}  // namespace producer
