/* The vector bodies of the string functions, written once for any vector
 * width and included by qvs_string.c once per variant. The includer defines:
 *   VW         the vector width in bytes (16 or 32)
 *   V          the vector type
 *   SFX(name)  the variant's function name
 *   ATTR       the variant's target attribute
 *   VLOADU, VLOADA, VSTOREU, VSTOREA, VSET1, VEQ, VMIN, VOR, VZERO, VMASK
 *
 * Every scan reads whole aligned vectors, or unaligned ones only where the
 * start's page offset leaves room for them, so no body ever touches a page
 * beyond the one that holds the last byte it needs: a string that ends at
 * the end of a mapping is safe. */

/* Copies with every load made before the first store, so memmove may use
 * the same classes for overlapping ranges. n is at most 4 * VW. */
ATTR static inline void SFX(copy_small)(unsigned char* d, unsigned char const* s, size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      uint64_t a = ld64(s), b = ld64(s + n - 8);
      st64(d, a);
      st64(d + n - 8, b);
    } else if (n >= 4) {
      uint32_t a = ld32(s), b = ld32(s + n - 4);
      st32(d, a);
      st32(d + n - 4, b);
    } else if (n >= 2) {
      uint16_t a = ld16(s), b = ld16(s + n - 2);
      st16(d, a);
      st16(d + n - 2, b);
    } else if (n == 1) {
      *d = *s;
    }
    return;
  }
  if (n <= 32) {
    __m128i a = _mm_loadu_si128((__m128i const*)(void const*)s),
            b = _mm_loadu_si128((__m128i const*)(void const*)(s + n - 16));
    _mm_storeu_si128((__m128i*)(void*)d, a);
    _mm_storeu_si128((__m128i*)(void*)(d + n - 16), b);
    return;
  }
  if (n <= 2 * VW) {
    V a = VLOADU(s), b = VLOADU(s + n - VW);
    VSTOREU(d, a);
    VSTOREU(d + n - VW, b);
    return;
  }
  V a = VLOADU(s), b = VLOADU(s + VW), c = VLOADU(s + n - 2 * VW), e = VLOADU(s + n - VW);
  VSTOREU(d, a);
  VSTOREU(d + VW, b);
  VSTOREU(d + n - 2 * VW, c);
  VSTOREU(d + n - VW, e);
}

/* Forward copy of more than 4 * VW bytes. The head vector and the last four
 * are read before anything is stored, and the loop reads ahead of where it
 * writes, so a destination below an overlapping source is copied right. */
ATTR static void SFX(copy_forward)(unsigned char* d, unsigned char const* s, size_t n) {
  unsigned char* end = d + n;
  V head = VLOADU(s);
  V t0 = VLOADU(s + n - 4 * VW), t1 = VLOADU(s + n - 3 * VW), t2 = VLOADU(s + n - 2 * VW), t3 = VLOADU(s + n - VW);
  unsigned char* p = (unsigned char*)(((uintptr_t)d & ~(uintptr_t)(VW - 1)) + VW);
  unsigned char const* q = s + (p - d);
  while (p < end - 4 * VW) {
    V a = VLOADU(q), b = VLOADU(q + VW), c = VLOADU(q + 2 * VW), e = VLOADU(q + 3 * VW);
    VSTOREA(p, a);
    VSTOREA(p + VW, b);
    VSTOREA(p + 2 * VW, c);
    VSTOREA(p + 3 * VW, e);
    p += 4 * VW;
    q += 4 * VW;
  }
  VSTOREU(d, head);
  VSTOREU(end - 4 * VW, t0);
  VSTOREU(end - 3 * VW, t1);
  VSTOREU(end - 2 * VW, t2);
  VSTOREU(end - VW, t3);
}

ATTR static void* SFX(memcpy)(void* dst, void const* src, size_t n) {
  if (n <= 4 * VW) {
    SFX(copy_small)((unsigned char*)dst, (unsigned char const*)src, n);
  } else {
    SFX(copy_forward)((unsigned char*)dst, (unsigned char const*)src, n);
  }
  return dst;
}

ATTR static void* SFX(memmove)(void* dst, void const* src, size_t n) {
  unsigned char* d = (unsigned char*)dst;
  unsigned char const* s = (unsigned char const*)src;
  if (n <= 4 * VW) {
    SFX(copy_small)(d, s, n);
    return dst;
  }
  if ((uintptr_t)d - (uintptr_t)s >= n) {
    SFX(copy_forward)(d, s, n);
    return dst;
  }
  /* The destination lies inside the source: blocks go from the end towards
   * the start, each read before it is overwritten, and the first four
   * vectors are kept aside for last. */
  V h0 = VLOADU(s), h1 = VLOADU(s + VW), h2 = VLOADU(s + 2 * VW), h3 = VLOADU(s + 3 * VW);
  V tail = VLOADU(s + n - VW);
  unsigned char* end = d + n;
  unsigned char* p = (unsigned char*)((uintptr_t)end & ~(uintptr_t)(VW - 1));
  while ((size_t)(p - d) >= 4 * VW) {
    p -= 4 * VW;
    unsigned char const* q = s + (p - d);
    V a = VLOADU(q), b = VLOADU(q + VW), c = VLOADU(q + 2 * VW), e = VLOADU(q + 3 * VW);
    VSTOREA(p, a);
    VSTOREA(p + VW, b);
    VSTOREA(p + 2 * VW, c);
    VSTOREA(p + 3 * VW, e);
  }
  VSTOREU(end - VW, tail);
  VSTOREU(d, h0);
  VSTOREU(d + VW, h1);
  VSTOREU(d + 2 * VW, h2);
  VSTOREU(d + 3 * VW, h3);
  return dst;
}

ATTR static void* SFX(memset)(void* dst, int value, size_t n) {
  unsigned char* d = (unsigned char*)dst;
  unsigned char byte = (unsigned char)value;
  if (n <= 16) {
    uint64_t all = UINT64_C(0x0101010101010101) * byte;
    if (n >= 8) {
      st64(d, all);
      st64(d + n - 8, all);
    } else if (n >= 4) {
      st32(d, (uint32_t)all);
      st32(d + n - 4, (uint32_t)all);
    } else if (n >= 1) {
      d[0] = byte;
      d[n / 2] = byte;
      d[n - 1] = byte;
    }
    return dst;
  }
  V v = VSET1((char)byte);
  if (n <= 32) {
    __m128i w = _mm_set1_epi8((char)byte);
    _mm_storeu_si128((__m128i*)(void*)d, w);
    _mm_storeu_si128((__m128i*)(void*)(d + n - 16), w);
    return dst;
  }
  if (n <= 2 * VW) {
    VSTOREU(d, v);
    VSTOREU(d + n - VW, v);
    return dst;
  }
  unsigned char* end = d + n;
  VSTOREU(d, v);
  VSTOREU(d + VW, v);
  VSTOREU(end - 2 * VW, v);
  VSTOREU(end - VW, v);
  if (n <= 4 * VW) return dst;
  VSTOREU(end - 4 * VW, v);
  VSTOREU(end - 3 * VW, v);
  unsigned char* p = (unsigned char*)(((uintptr_t)d & ~(uintptr_t)(VW - 1)) + VW);
  while (p < end - 4 * VW) {
    VSTOREA(p, v);
    VSTOREA(p + VW, v);
    VSTOREA(p + 2 * VW, v);
    VSTOREA(p + 3 * VW, v);
    p += 4 * VW;
  }
  return dst;
}

/* The mask of the bytes where two vectors differ. */
ATTR static inline uint32_t SFX(differ)(unsigned char const* a, unsigned char const* b) {
  return ~VMASK(VEQ(VLOADU(a), VLOADU(b))) & FULL;
}

ATTR static int SFX(memcmp)(void const* left, void const* right, size_t n) {
  unsigned char const* a = (unsigned char const*)left;
  unsigned char const* b = (unsigned char const*)right;
  if (n < 16) return cmp_small(a, b, n);
  if (n <= 32) {
    uint32_t m = ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((__m128i const*)(void const*)a),
                                                             _mm_loadu_si128((__m128i const*)(void const*)b))) &
                 0xFFFF;
    if (m) return a[ctz(m)] - b[ctz(m)];
    size_t at = n - 16;
    m = ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((__m128i const*)(void const*)(a + at)),
                                                    _mm_loadu_si128((__m128i const*)(void const*)(b + at)))) &
        0xFFFF;
    if (m) return a[at + ctz(m)] - b[at + ctz(m)];
    return 0;
  }
  size_t i = 0;
  /* Blocks of four vectors with one test each; the remainder, at most four
   * vectors, is compared ending at the end, overlapping bytes already found
   * equal. */
  while (n - i > 4 * VW) {
    V d0 = VEQ(VLOADU(a + i), VLOADU(b + i));
    V d1 = VEQ(VLOADU(a + i + VW), VLOADU(b + i + VW));
    V d2 = VEQ(VLOADU(a + i + 2 * VW), VLOADU(b + i + 2 * VW));
    V d3 = VEQ(VLOADU(a + i + 3 * VW), VLOADU(b + i + 3 * VW));
    if ((VMASK(VMIN(VMIN(d0, d1), VMIN(d2, d3))) & FULL) != FULL) break;
    i += 4 * VW;
  }
  for (; n - i > VW; i += VW) {
    uint32_t m = SFX(differ)(a + i, b + i);
    if (m) return a[i + ctz(m)] - b[i + ctz(m)];
  }
  i = n - VW;
  uint32_t m = SFX(differ)(a + i, b + i);
  if (m) return a[i + ctz(m)] - b[i + ctz(m)];
  return 0;
}

/* The match mask of one vector for memchr: bytes equal to the broadcast. */
ATTR static inline uint32_t SFX(match)(V v, V c) { return VMASK(VEQ(v, c)) & FULL; }

ATTR static void* SFX(memchr)(void const* src, int value, size_t n) {
  unsigned char const* s = (unsigned char const*)src;
  if (n == 0) return 0;
  V c = VSET1((char)value);
  unsigned char const* p;
  if (((uintptr_t)s & 4095) <= 4096 - 4 * VW) {
    /* Look-ahead: four unaligned vectors, all inside the start's page. */
    for (size_t k = 0; k < 4; k++) {
      uint32_t m = SFX(match)(VLOADU(s + k * VW), c);
      if (m) {
        size_t at = k * VW + ctz(m);
        return at < n ? (void*)(s + at) : 0;
      }
      if (n <= (k + 1) * VW) return 0;
    }
    p = (unsigned char const*)(((uintptr_t)s + 4 * VW) & ~(uintptr_t)(VW - 1));
  } else {
    p = (unsigned char const*)((uintptr_t)s & ~(uintptr_t)(VW - 1));
    uint32_t m = SFX(match)(VLOADA(p), c) >> (s - p);
    if (m) return ctz(m) < n ? (void*)(s + ctz(m)) : 0;
    p += VW;
  }
  unsigned char const* end = s + n;
  /* n may reach past the object when a match lies inside it (strnlen gives
   * its bound), so no load may touch a page that holds no byte up to the
   * match: aligned single vectors up to a block boundary, then blocks aligned
   * to their own size, which never cross a page, while every byte of the
   * block is wanted; past that, aligned single vectors again. */
  for (; ((uintptr_t)p & (4 * VW - 1)) && p < end; p += VW) {
    uint32_t m = SFX(match)(VLOADA(p), c);
    if (m) return p + ctz(m) < end ? (void*)(p + ctz(m)) : 0;
  }
  while (p + 4 * VW <= end) {
    V a = VEQ(VLOADA(p), c), b = VEQ(VLOADA(p + VW), c), d = VEQ(VLOADA(p + 2 * VW), c), e = VEQ(VLOADA(p + 3 * VW), c);
    if (VMASK(VOR(VOR(a, b), VOR(d, e))) & FULL) break;
    p += 4 * VW;
  }
  for (; p < end; p += VW) {
    uint32_t m = SFX(match)(VLOADA(p), c);
    if (m) return p + ctz(m) < end ? (void*)(p + ctz(m)) : 0;
  }
  return 0;
}

/* Zero where a byte is the terminator or equal to c (c 0: the terminator). */
ATTR static inline V SFX(stop)(V v, V c) { return VMIN(VXOR(v, c), v); }

/* The first byte at or after s where stop() is zero: the common scan of
 * strlen and strchr. */
ATTR static unsigned char const* SFX(scan)(unsigned char const* s, V c) {
  V zero = VZERO();
  unsigned char const* p;
  if (((uintptr_t)s & 4095) <= 4096 - 4 * VW) {
    for (size_t k = 0; k < 4; k++) {
      uint32_t m = VMASK(VEQ(SFX(stop)(VLOADU(s + k * VW), c), zero)) & FULL;
      if (m) return s + k * VW + ctz(m);
    }
    p = (unsigned char const*)(((uintptr_t)s + 4 * VW) & ~(uintptr_t)(4 * VW - 1));
  } else {
    p = (unsigned char const*)((uintptr_t)s & ~(uintptr_t)(VW - 1));
    uint32_t m = (VMASK(VEQ(SFX(stop)(VLOADA(p), c), zero)) & FULL) >> (s - p);
    if (m) return s + ctz(m);
    for (p += VW; (uintptr_t)p & (4 * VW - 1); p += VW) {
      m = VMASK(VEQ(SFX(stop)(VLOADA(p), c), zero)) & FULL;
      if (m) return p + ctz(m);
    }
  }
  /* Blocks aligned to their own size never cross a page. */
  for (;; p += 4 * VW) {
    V a = SFX(stop)(VLOADA(p), c), b = SFX(stop)(VLOADA(p + VW), c), d = SFX(stop)(VLOADA(p + 2 * VW), c),
      e = SFX(stop)(VLOADA(p + 3 * VW), c);
    if (!(VMASK(VEQ(VMIN(VMIN(a, b), VMIN(d, e)), zero)) & FULL)) continue;
    uint32_t m;
    if ((m = VMASK(VEQ(a, zero)) & FULL)) return p + ctz(m);
    if ((m = VMASK(VEQ(b, zero)) & FULL)) return p + VW + ctz(m);
    if ((m = VMASK(VEQ(d, zero)) & FULL)) return p + 2 * VW + ctz(m);
    m = VMASK(VEQ(e, zero)) & FULL;
    return p + 3 * VW + ctz(m);
  }
}

ATTR static size_t SFX(strlen)(char const* s) {
  unsigned char const* u = (unsigned char const*)s;
  return (size_t)(SFX(scan)(u, VZERO()) - u);
}

ATTR static char* SFX(strchr)(char const* s, int value) {
  unsigned char const* at = SFX(scan)((unsigned char const*)s, VSET1((char)value));
  return *at == (unsigned char)value ? (char*)at : 0;
}

ATTR static int SFX(strcmp)(char const* left, char const* right) {
  unsigned char const* a = (unsigned char const*)left;
  unsigned char const* b = (unsigned char const*)right;
  V zero = VZERO();
  for (size_t i = 0;;) {
    size_t room_a = 4096 - ((uintptr_t)(a + i) & 4095), room_b = 4096 - ((uintptr_t)(b + i) & 4095);
    size_t room = room_a < room_b ? room_a : room_b;
    if (room < VW) {
      /* A piece would cross a page: bytes one at a time up to the boundary. */
      for (size_t end = i + room; i < end; i++) {
        if (a[i] != b[i] || a[i] == 0) return a[i] - b[i];
      }
      continue;
    }
    V va = VLOADU(a + i), vb = VLOADU(b + i);
    uint32_t m = ((~VMASK(VEQ(va, vb))) | VMASK(VEQ(va, zero))) & FULL;
    if (m) return a[i + ctz(m)] - b[i + ctz(m)];
    i += VW;
  }
}
