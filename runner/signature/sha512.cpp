// SHA-512 rounds over 128-byte blocks; whole blocks of the input are
// compressed from the caller's bytes when nothing is buffered.
#include "runner/signature/sha512.h"

#include <cstring>

namespace runner {
namespace {

// The first 64 bits of the fractional parts of the cube roots of the first
// eighty primes.
constexpr uint64_t ROUND[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// The first 64 bits of the fractional parts of the square roots of the
// first eight primes.
constexpr uint64_t INITIAL[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                 0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

uint64_t rotate(uint64_t x, int n) { return x >> n | x << (64 - n); }

uint64_t load_be64(uint8_t const* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void compress(uint64_t* state, uint8_t const* block) {
  uint64_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = load_be64(block + 8 * i);
  for (int i = 16; i < 80; ++i) {
    uint64_t const s0 = rotate(w[i - 15], 1) ^ rotate(w[i - 15], 8) ^ (w[i - 15] >> 7);
    uint64_t const s1 = rotate(w[i - 2], 19) ^ rotate(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint64_t v[8];
  std::memcpy(v, state, sizeof v);
  for (int i = 0; i < 80; ++i) {
    uint64_t const e = v[4], a = v[0];
    uint64_t const t1 =
        v[7] + (rotate(e, 14) ^ rotate(e, 18) ^ rotate(e, 41)) + ((e & v[5]) ^ (~e & v[6])) + ROUND[i] + w[i];
    uint64_t const t2 = (rotate(a, 28) ^ rotate(a, 34) ^ rotate(a, 39)) + ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
    std::memmove(v + 1, v, 7 * sizeof(uint64_t));
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i) state[i] += v[i];
}

}  // namespace

void sha512_init(Sha512Context* context) {
  std::memcpy(context->state, INITIAL, sizeof INITIAL);
  context->buffered = 0;
  context->total = 0;
}

void sha512_update(Sha512Context* context, void const* bytes, uint64_t length) {
  auto const* p = static_cast<uint8_t const*>(bytes);
  context->total += length;
  while (length != 0) {
    if (context->buffered == 0 && length >= 128) {
      compress(context->state, p);
      p += 128;
      length -= 128;
      continue;
    }
    uint64_t const take = length < 128 - context->buffered ? length : 128 - context->buffered;
    std::memcpy(context->block + context->buffered, p, take);
    context->buffered += take;
    p += take;
    length -= take;
    if (context->buffered == 128) {
      compress(context->state, context->block);
      context->buffered = 0;
    }
  }
}

void sha512_final(Sha512Context* context, uint8_t* digest) {
  uint64_t const bytes = context->total;
  uint8_t tail[256] = {0x80};
  uint64_t const pad = (context->buffered < 112 ? 112 : 240) - context->buffered;
  // The length in bits, 128-bit big-endian: the byte count's top three bits
  // go into the byte before the last eight.
  tail[pad + 7] = static_cast<uint8_t>(bytes >> 61);
  store_be64(tail + pad + 8, bytes << 3);
  sha512_update(context, tail, pad + 16);
  for (int i = 0; i < 8; ++i) store_be64(digest + 8 * i, context->state[i]);
}

void sha512_update_image(Sha512Context* context, void const* image, uint64_t size, uint64_t descriptor) {
  static constexpr uint8_t ZEROS[32] = {};
  auto const* bytes = static_cast<uint8_t const*>(image);
  sha512_update(context, bytes, descriptor);
  for (int i = 0; i < 3; ++i) sha512_update(context, ZEROS, sizeof ZEROS);
  sha512_update(context, bytes + descriptor + 96, size - descriptor - 96);
}

}  // namespace runner
