// SHA-256 as FIPS 180-4 defines it, with the x86-64 SHA extensions where the
// processor has them.
#include "core/sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace core {

namespace {

// Computes SHA-256 digests of data that may arrive in pieces of any size. sha256_init sets the
// starting state, sha256_update feeds whole blocks to the compression and keeps the remainder in
// the context, and sha256_final pads that remainder and writes out the state. The calls must come
// in that order on one context, and sha256_digest runs all three for a single buffer. compress
// picks between the portable rounds and the processor's instructions by the flag fixed at init;
// both read and write the same state words, so the buffering code does not depend on the choice.
constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie in 1..31: a shift by 32, as n = 0 would need, is undefined for a 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(sha256_context* context, std::uint8_t const* blocks, std::uint64_t count) {
  if (context->sha_instructions) {
    sha256_blocks(context, blocks, count);
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i) sha256_block(context, blocks + 64 * i);
}

}  // namespace

bool sha256_processor_has_sha() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 7 holds the feature bit, so the highest supported leaf is checked before it is queried.
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  // Bit 29 of EBX in leaf 7, subleaf 0, reports the SHA extensions.
  return (b >> 29) & 1;
#else
  return false;
#endif
}

void sha256_init(sha256_context* context, bool sha_instructions) {
  std::memcpy(context->state, INITIAL, sizeof INITIAL);
  context->buffered = 0;
  context->total = 0;
#if defined(__x86_64__)
  // The flag is stored as given, without asking the processor. Passing true is valid only where
  // sha256_processor_has_sha returns true, since sha256_blocks executes the instructions
  // unconditionally.
  context->sha_instructions = sha_instructions;
#else
  (void)sha_instructions;
  context->sha_instructions = false;
#endif
}

// Between calls buffered stays below 64: a block that fills up is compressed at once. With 60
// bytes waiting and 100 arriving, 4 complete the block, 64 are compressed directly from the input
// and 32 are left in block.
void sha256_update(sha256_context* context, void const* bytes, std::uint64_t length) {
  auto const* p = static_cast<std::uint8_t const*>(bytes);
  context->total += length;
  if (context->buffered != 0) {
    std::uint64_t room = 64 - context->buffered;
    std::uint64_t take = length < room ? length : room;
    std::memcpy(context->block + context->buffered, p, take);
    context->buffered += take;
    p += take;
    length -= take;
    // Still short of a block means the input is used up. Going on would reach the end of the
    // function, which overwrites buffered with the remaining length.
    if (context->buffered < 64) return;
    compress(context, context->block, 1);
    context->buffered = 0;
  }
  // Whole blocks go straight from the caller's bytes.
  if (length >= 64) {
    compress(context, p, length / 64);
    p += length / 64 * 64;
    length %= 64;
  }
  if (length != 0) std::memcpy(context->block, p, length);
  context->buffered = length;
}

void sha256_final(sha256_context* context, std::uint8_t* digest) {
  // Taken from total before padding; the padding goes to compress directly and so is never counted
  // as message bytes.
  std::uint64_t bits = context->total * 8;
  std::uint64_t at = context->buffered;
  context->block[at++] = 0x80;
  // The last 8 bytes of the final block hold the length. With 55 bytes buffered the marker brings
  // at to 56 and one block is enough; with 56 it reaches 57, so this block is zero-filled and
  // compressed and the length goes into another.
  if (at > 56) {
    std::memset(context->block + at, 0, 64 - at);
    compress(context, context->block, 1);
    at = 0;
  }
  std::memset(context->block + at, 0, 56 - at);
  // The bit count is stored big-endian: a 3-byte message has 24 bits, which puts 24 in block[63]
  // and zeros in the seven bytes before it.
  for (int i = 0; i < 8; ++i) context->block[63 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress(context, context->block, 1);
  context->buffered = 0;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(context->state[i] >> (24 - 8 * j));
}

void sha256_block(sha256_context* context, std::uint8_t const* block) {
  // The message schedule: 16 big-endian words from the block, then 48 more, each mixed from four
  // earlier ones. Sums wrap modulo 2^32, as the algorithm requires.
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = context->state[0], b = context->state[1], c = context->state[2], d = context->state[3];
  std::uint32_t e = context->state[4], f = context->state[5], g = context->state[6], h = context->state[7];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h down to a so that each variable takes its neighbour's value from
    // before this round; e and a receive the new sums.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The working variables are added to the old state, not stored over it, which chains each block
  // to those before it.
  context->state[0] += a;
  context->state[1] += b;
  context->state[2] += c;
  context->state[3] += d;
  context->state[4] += e;
  context->state[5] += f;
  context->state[6] += g;
  context->state[7] += h;
}

#if defined(__x86_64__)
__attribute__((target("sha,sse4.1"))) void sha256_blocks(sha256_context* context, std::uint8_t const* blocks,
                                                         std::uint64_t count) {
  // Reverses the bytes within each 32-bit lane, as the message words are big-endian.
  __m128i const byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<__m128i const*>(&context->state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(&context->state[4]));
  // The round instruction wants the state as ABEF and CDGH, while the context stores a..d and
  // e..h. These shuffles regroup the words once before the loop, and the ones after it undo that.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  state1 = _mm_shuffle_epi32(state1, 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (std::uint64_t n = 0; n < count; ++n, blocks += 64) {
    __m128i const abef = state0;
    __m128i const cdgh = state1;
    __m128i w[16];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(blocks + 16 * i)), byte_swap);
    // Each vector holds four schedule words, so 16 vectors cover all 64 rounds. The alignr
    // supplies the words seven places back, which the two message instructions leave to the
    // caller.
    for (int i = 4; i < 16; ++i) {
      __m128i t = _mm_sha256msg1_epu32(w[i - 4], w[i - 3]);
      t = _mm_add_epi32(t, _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
      w[i] = _mm_sha256msg2_epu32(t, w[i - 1]);
    }
    for (int i = 0; i < 16; ++i) {
      __m128i message = _mm_add_epi32(w[i], _mm_loadu_si128(reinterpret_cast<__m128i const*>(&K[4 * i])));
      // One instruction does two rounds with the low two words of message and yields the new ABEF;
      // the old ABEF then serves as CDGH. The registers therefore swap roles here and swap back in
      // the second call, after the shuffle has brought down the upper two words.
      state1 = _mm_sha256rnds2_epu32(state1, state0, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, message);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&context->state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&context->state[4]), state1);
}
#else
void sha256_blocks(sha256_context* context, std::uint8_t const* blocks, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) sha256_block(context, blocks + 64 * i);
}
#endif

void sha256_digest(void const* bytes, std::uint64_t length, std::uint8_t* digest) {
  sha256_context context;
  sha256_init(&context);
  sha256_update(&context, bytes, length);
  sha256_final(&context, digest);
}

}  // namespace core
