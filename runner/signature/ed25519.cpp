// Field elements modulo p = 2^255 - 19 are 16 limbs of 16 bits in signed
// 64-bit words, carried after every product; points are extended twisted
// Edwards coordinates (X, Y, Z, T) added by the complete formula of
// RFC 8032, which doubles too. Scalar multiplication is a ladder over all
// 256 bits with conditional swaps, without tables.
//
// Encodings are held to RFC 8032's canonical forms, so no signature has a
// second spelling: a key's y must be below p (and x = 0 never carries a
// sign), S must be below L. The check itself has no cofactor and keys of
// small order are not refused, as the RFC allows; every signer's canonical
// signature verifies either way.
#include "runner/signature/ed25519.h"

#include "runner/signature/sha512.h"

#include <cstring>

namespace runner {
namespace {

using fe = int64_t[16];

void fe_copy(fe out, fe const a) { std::memcpy(out, a, sizeof(fe)); }

void fe_small(fe out, int64_t v) {
  std::memset(out, 0, sizeof(fe));
  out[0] = v;
}

// Brings every limb back into 16 bits (the top limb's carry wraps as 38,
// since 2^256 = 38 modulo p).
void carry(fe a) {
  for (int i = 0; i < 16; ++i) {
    int64_t const c = a[i] >> 16;
    a[i] -= c << 16;
    if (i < 15)
      a[i + 1] += c;
    else
      a[0] += 38 * c;
  }
}

void fe_add(fe out, fe const a, fe const b) {
  for (int i = 0; i < 16; ++i) out[i] = a[i] + b[i];
}

void fe_sub(fe out, fe const a, fe const b) {
  for (int i = 0; i < 16; ++i) out[i] = a[i] - b[i];
}

void fe_mul(fe out, fe const a, fe const b) {
  int64_t wide[31] = {};
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) wide[i + j] += a[i] * b[j];
  for (int i = 16; i < 31; ++i) wide[i - 16] += 38 * wide[i];
  fe_copy(out, wide);
  carry(out);
  carry(out);
}

// Swaps a and b when bit is 1, with the same memory traffic either way.
void fe_swap(fe a, fe b, int64_t bit) {
  int64_t const mask = -bit;
  for (int i = 0; i < 16; ++i) {
    int64_t const t = mask & (a[i] ^ b[i]);
    a[i] ^= t;
    b[i] ^= t;
  }
}

// The canonical 32 bytes: fully reduced below p.
void fe_pack(uint8_t* out, fe const a) {
  fe t;
  fe_copy(t, a);
  carry(t);
  carry(t);
  carry(t);
  for (int round = 0; round < 2; ++round) {
    fe m;
    m[0] = t[0] - 0xffed;
    for (int i = 1; i < 15; ++i) {
      m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
      m[i - 1] &= 0xffff;
    }
    m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
    m[14] &= 0xffff;
    int64_t const borrow = (m[15] >> 16) & 1;
    fe_swap(t, m, 1 - borrow);
  }
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<uint8_t>(t[i] & 0xff);
    out[2 * i + 1] = static_cast<uint8_t>((t[i] >> 8) & 0xff);
  }
}

// The low 255 bits, little-endian; not reduced.
void fe_unpack(fe out, uint8_t const* bytes) {
  for (int i = 0; i < 16; ++i) out[i] = bytes[2 * i] | static_cast<int64_t>(bytes[2 * i + 1]) << 8;
  out[15] &= 0x7fff;
}

bool fe_equal(fe const a, fe const b) {
  uint8_t x[32], y[32];
  fe_pack(x, a);
  fe_pack(y, b);
  return std::memcmp(x, y, 32) == 0;
}

int fe_parity(fe const a) {
  uint8_t bytes[32];
  fe_pack(bytes, a);
  return bytes[0] & 1;
}

// a raised to a public exponent of 255 bits, little-endian bytes.
void fe_pow(fe out, fe const a, uint8_t const* exponent) {
  fe r;
  fe_small(r, 1);
  for (int bit = 254; bit >= 0; --bit) {
    fe_mul(r, r, r);
    if ((exponent[bit / 8] >> (bit % 8)) & 1) fe_mul(r, r, a);
  }
  fe_copy(out, r);
}

// Exponents as little-endian bytes: p - 2 (inversion), (p - 5) / 8 (the
// square root candidate), (p - 1) / 4 (the square root of -1).
constexpr uint8_t P_MINUS_2[32] = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr uint8_t P_MINUS_5_OVER_8[32] = {0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
constexpr uint8_t P_MINUS_1_OVER_4[32] = {0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f};

struct point {
  fe x, y, z, t;
};

// The curve's constants, derived once from their definitions: d =
// -121665/121666, 2d, the square root of -1, and the base point (y = 4/5,
// x even).
struct curve {
  fe d, d2, sqrt_m1;
  point base;
};

bool recover_x(curve const& c, fe x, fe const y, int sign);

curve const& constants() {
  static curve const c = [] {
    curve k{};
    fe num, den;
    fe_small(num, 0);
    fe t;
    fe_small(t, 121665);
    fe_sub(num, num, t);
    fe_small(den, 121666);
    fe_pow(den, den, P_MINUS_2);
    fe_mul(k.d, num, den);
    fe_add(k.d2, k.d, k.d);
    fe two;
    fe_small(two, 2);
    fe_pow(k.sqrt_m1, two, P_MINUS_1_OVER_4);
    fe four, five;
    fe_small(four, 4);
    fe_small(five, 5);
    fe_pow(five, five, P_MINUS_2);
    fe_mul(k.base.y, four, five);
    recover_x(k, k.base.x, k.base.y, 0);
    fe_small(k.base.z, 1);
    fe_mul(k.base.t, k.base.x, k.base.y);
    return k;
  }();
  return c;
}

// x with x^2 = (y^2 - 1) / (d y^2 + 1) and the given parity; false when no
// square root exists or x = 0 has its sign set.
bool recover_x(curve const& c, fe x, fe const y, int sign) {
  fe one, u, v, v3, t;
  fe_small(one, 1);
  fe_mul(u, y, y);
  fe_mul(v, u, c.d);
  fe_sub(u, u, one);
  fe_add(v, v, one);
  // x = u v^3 (u v^7)^((p - 5) / 8)
  fe_mul(v3, v, v);
  fe_mul(v3, v3, v);
  fe_mul(t, v3, v3);
  fe_mul(t, t, v);
  fe_mul(t, t, u);
  fe_pow(t, t, P_MINUS_5_OVER_8);
  fe_mul(t, t, v3);
  fe_mul(x, t, u);
  fe check, minus_u, zero;
  fe_mul(check, x, x);
  fe_mul(check, check, v);
  fe_small(zero, 0);
  fe_sub(minus_u, zero, u);
  if (!fe_equal(check, u)) {
    if (!fe_equal(check, minus_u)) return false;
    fe_mul(x, x, c.sqrt_m1);
  }
  if (fe_equal(x, zero) && sign != 0) return false;
  if (fe_parity(x) != sign) fe_sub(x, zero, x);
  return true;
}

void point_add(curve const& c, point* p, point const& q) {
  fe a, b, cc, d, e, f, g, h, t;
  fe_sub(a, p->y, p->x);
  fe_sub(t, q.y, q.x);
  fe_mul(a, a, t);
  fe_add(b, p->y, p->x);
  fe_add(t, q.y, q.x);
  fe_mul(b, b, t);
  fe_mul(cc, p->t, q.t);
  fe_mul(cc, cc, c.d2);
  fe_mul(d, p->z, q.z);
  fe_add(d, d, d);
  fe_sub(e, b, a);
  fe_sub(f, d, cc);
  fe_add(g, d, cc);
  fe_add(h, b, a);
  fe_mul(p->x, e, f);
  fe_mul(p->y, g, h);
  fe_mul(p->t, e, h);
  fe_mul(p->z, f, g);
}

void point_swap(point* p, point* q, int64_t bit) {
  fe_swap(p->x, q->x, bit);
  fe_swap(p->y, q->y, bit);
  fe_swap(p->z, q->z, bit);
  fe_swap(p->t, q->t, bit);
}

// out = [scalar] p, scalar 256 bits little-endian, all bits stepped.
void point_mul(curve const& c, point* out, point const& p, uint8_t const* scalar) {
  point r0{}, r1 = p;
  fe_small(r0.y, 1);
  fe_small(r0.z, 1);
  for (int bit = 255; bit >= 0; --bit) {
    int64_t const b = (scalar[bit / 8] >> (bit % 8)) & 1;
    point_swap(&r0, &r1, b);
    point_add(c, &r1, r0);
    point_add(c, &r0, r0);
    point_swap(&r0, &r1, b);
  }
  *out = r0;
}

void point_encode(uint8_t* out, point const& p) {
  fe inverse, x, y;
  fe_pow(inverse, p.z, P_MINUS_2);
  fe_mul(x, p.x, inverse);
  fe_mul(y, p.y, inverse);
  fe_pack(out, y);
  out[31] ^= static_cast<uint8_t>(fe_parity(x) << 7);
}

// -A from the encoded key, whose y must be below p.
bool decode_negated(curve const& c, point* out, uint8_t const* key) {
  fe_unpack(out->y, key);
  uint8_t canonical[32];
  fe_pack(canonical, out->y);
  canonical[31] |= key[31] & 0x80;
  if (std::memcmp(canonical, key, 32) != 0) return false;
  if (!recover_x(c, out->x, out->y, key[31] >> 7)) return false;
  fe zero;
  fe_small(zero, 0);
  fe_sub(out->x, zero, out->x);
  fe_small(out->z, 1);
  fe_mul(out->t, out->x, out->y);
  return true;
}

// L = 2^252 + 27742317777372353535851937790883648493, the order of B.
constexpr uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// S is public: an early exit reveals nothing.
bool below_l(uint8_t const* s) {
  for (int i = 31; i >= 0; --i)
    if (s[i] != L[i]) return s[i] < L[i];
  return false;
}

// The 512-bit number modulo L, by subtracting shifted copies of L. Each
// step subtracts and keeps the result or not by a mask, the same steps
// whatever the number holds: the producer reduces secret scalars with it.
void reduce_mod_l(uint8_t* out, uint8_t const* digest) {
  uint8_t x[64];
  std::memcpy(x, digest, 64);
  for (int shift = 512 - 253; shift >= 0; --shift) {
    // s = L << shift, as 64 bytes.
    uint8_t s[65] = {};
    for (int i = 0; i < 32; ++i) {
      int const bit = i * 8 + shift;
      uint32_t const v = static_cast<uint32_t>(L[i]) << (bit % 8);
      if (bit / 8 < 65) s[bit / 8] |= static_cast<uint8_t>(v);
      if (bit / 8 + 1 < 65) s[bit / 8 + 1] |= static_cast<uint8_t>(v >> 8);
    }
    if (s[64] != 0) continue;  // depends on the shift alone
    uint8_t t[64];
    int borrow = 0;
    for (int i = 0; i < 64; ++i) {
      int const d = x[i] - s[i] - borrow;
      borrow = (d >> 8) & 1;
      t[i] = static_cast<uint8_t>(d);
    }
    uint8_t const keep = static_cast<uint8_t>(borrow - 1);  // 0xFF: x >= s
    for (int i = 0; i < 64; ++i) x[i] = static_cast<uint8_t>((t[i] & keep) | (x[i] & ~keep));
  }
  std::memcpy(out, x, 32);
}

// R' = [S]B + [h](-A), compared with R over all 32 bytes.
bool check(curve const& c, point const& minus_a, uint8_t const* r, uint8_t const* s, uint8_t const* digest) {
  if (!below_l(s)) return false;
  uint8_t h[32];
  reduce_mod_l(h, digest);
  point sb, ha;
  point_mul(c, &sb, c.base, s);
  point_mul(c, &ha, minus_a, h);
  point_add(c, &sb, ha);
  uint8_t encoded[32];
  point_encode(encoded, sb);
  uint8_t differ = 0;
  for (int i = 0; i < 32; ++i) differ |= static_cast<uint8_t>(encoded[i] ^ r[i]);
  return differ == 0;
}

}  // namespace

void ed25519_base_multiple(uint8_t const* scalar, uint8_t* encoded) {
  curve const& c = constants();
  point p;
  point_mul(c, &p, c.base, scalar);
  point_encode(encoded, p);
}

void ed25519_reduce(uint8_t const* wide, uint8_t* out) { reduce_mod_l(out, wide); }

int ed25519_verify(uint8_t const* key, void const* message, uint64_t length, uint8_t const* signature) {
  curve const& c = constants();
  point minus_a;
  if (!decode_negated(c, &minus_a, key)) return -1;
  Sha512Context hash;
  sha512_init(&hash);
  sha512_update(&hash, signature, 32);
  sha512_update(&hash, key, 32);
  sha512_update(&hash, message, length);
  uint8_t digest[64];
  sha512_final(&hash, digest);
  return check(c, minus_a, signature, signature + 32, digest) ? 1 : -1;
}

int ed25519_verify_image(void const* image, uint64_t size, uint64_t descriptor) {
  curve const& c = constants();
  uint8_t const* note = static_cast<uint8_t const*>(image) + descriptor;
  point minus_a;
  if (!decode_negated(c, &minus_a, note)) return -2;
  Sha512Context hash;
  sha512_init(&hash);
  sha512_update(&hash, note + 32, 32);
  sha512_update(&hash, note, 32);
  sha512_update_image(&hash, image, size, descriptor);
  uint8_t digest[64];
  sha512_final(&hash, digest);
  return check(c, minus_a, note + 32, note + 64, digest) ? 1 : -3;
}

}  // namespace runner
