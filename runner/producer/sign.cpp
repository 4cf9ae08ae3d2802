// Signing: the secret scalar and the nonce from SHA-512 of the seed, the
// nonce from the message, S = r + h a modulo L.
#include "runner/producer/sign.h"

#include "runner/signature/ed25519.h"
#include "runner/signature/sha512.h"

#include <cstring>

namespace producer {

namespace {

struct ExpandedKey {
  uint8_t scalar[32];  // a, clamped
  uint8_t prefix[32];  // the nonce's secret half
  uint8_t key[32];     // [a]B
};

ExpandedKey expand(uint8_t const* seed) {
  runner::Sha512Context hash;
  runner::sha512_init(&hash);
  runner::sha512_update(&hash, seed, 32);
  uint8_t digest[64];
  runner::sha512_final(&hash, digest);
  ExpandedKey k;
  std::memcpy(k.scalar, digest, 32);
  k.scalar[0] &= 248;
  k.scalar[31] &= 127;
  k.scalar[31] |= 64;
  std::memcpy(k.prefix, digest + 32, 32);
  runner::ed25519_base_multiple(k.scalar, k.key);
  return k;
}

// (r + h a) mod L, with r and h below L and a below 2^255.
void multiply_add(uint8_t const* r, uint8_t const* h, uint8_t const* a, uint8_t* out) {
  uint32_t wide[64] = {};
  for (int i = 0; i < 32; ++i) wide[i] = r[i];
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 32; ++j) wide[i + j] += static_cast<uint32_t>(h[i]) * a[j];
  uint8_t bytes[64];
  uint32_t carry = 0;
  for (int i = 0; i < 64; ++i) {
    uint32_t v = wide[i] + carry;
    bytes[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  runner::ed25519_reduce(bytes, out);
}

// The message is fed by feed, twice: once for the nonce, once for h.
template <class Feed>
void sign_with(uint8_t const* seed, Feed feed, uint8_t* key_out, uint8_t* signature) {
  ExpandedKey k = expand(seed);
  runner::Sha512Context hash;
  uint8_t digest[64], r[32], h[32];
  runner::sha512_init(&hash);
  runner::sha512_update(&hash, k.prefix, 32);
  feed(&hash);
  runner::sha512_final(&hash, digest);
  runner::ed25519_reduce(digest, r);
  runner::ed25519_base_multiple(r, signature);
  runner::sha512_init(&hash);
  runner::sha512_update(&hash, signature, 32);
  runner::sha512_update(&hash, k.key, 32);
  feed(&hash);
  runner::sha512_final(&hash, digest);
  runner::ed25519_reduce(digest, h);
  multiply_add(r, h, k.scalar, signature + 32);
  if (key_out != nullptr) std::memcpy(key_out, k.key, 32);
  std::memset(&k, 0, sizeof k);
  std::memset(r, 0, sizeof r);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// PKCS#8 of an Ed25519 private key: the seed is the last 32 of 48 bytes.
constexpr uint8_t PKCS8_PREFIX[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

}  // namespace

void public_key(uint8_t const* seed, uint8_t* key) {
  ExpandedKey k = expand(seed);
  std::memcpy(key, k.key, 32);
  std::memset(&k, 0, sizeof k);
}

void sign(uint8_t const* seed, void const* message, uint64_t length, uint8_t* signature) {
  sign_with(
      seed, [&](runner::Sha512Context* hash) { runner::sha512_update(hash, message, length); }, nullptr, signature);
}

void sign_image(uint8_t const* seed, uint8_t* image, uint64_t size, uint64_t descriptor) {
  uint8_t key[32], signature[64];
  sign_with(
      seed, [&](runner::Sha512Context* hash) { runner::sha512_update_image(hash, image, size, descriptor); }, key,
      signature);
  std::memcpy(image + descriptor, key, 32);
  std::memcpy(image + descriptor + 32, signature, 64);
}

void sign_manifest(uint8_t const* seed, void const* manifest, uint64_t length, uint8_t* out) {
  public_key(seed, out);
  sign(seed, manifest, length, out + 32);
}

bool read_seed(std::string const& file, uint8_t* seed, std::string* reason) {
  if (file.size() == 32) {
    std::memcpy(seed, file.data(), 32);
    return true;
  }
  std::string const begin = "-----BEGIN PRIVATE KEY-----", end = "-----END PRIVATE KEY-----";
  size_t from = file.find(begin), to = file.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) {
    *reason = "is neither 32 bytes of Ed25519 seed nor a PEM private key";
    return false;
  }
  std::string der;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = from + begin.size(); i < to; ++i) {
    int v = base64_value(file[i]);
    if (v < 0) continue;  // line ends, padding
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      der.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  if (der.size() != 48 || std::memcmp(der.data(), PKCS8_PREFIX, sizeof PKCS8_PREFIX) != 0) {
    *reason = "holds a private key that is not an Ed25519 key";
    return false;
  }
  std::memcpy(seed, der.data() + 16, 32);
  std::memset(der.data(), 0, der.size());
  return true;
}

}  // namespace producer
