/* The eight hottest memory and string functions of the library, each with an
 * AVX2 body (32-byte vectors) and an SSE2 body (16-byte vectors, present on
 * every x86-64 processor). The set is chosen on the first call of any of the
 * eight from CPUID and XGETBV, and written into eight pointers; after that a
 * call is one indirect jump. Results are exactly the standard ones.
 *
 * Built without builtins, so the compiler never turns a loop here back into
 * a call of the function being defined. The public names are those of the
 * standard library; a native test build (QVS_STRING_TEST_HOOKS) gives them a
 * prefix so it can compare them with the host's own. */
#include <cpuid.h>
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#ifdef QVS_STRING_TEST_HOOKS
#define QVS_STRING_NAME(name) qvs_test_##name
#else
#define QVS_STRING_NAME(name) name
#endif

typedef uint64_t u64_un __attribute__((aligned(1), may_alias));
typedef uint32_t u32_un __attribute__((aligned(1), may_alias));
typedef uint16_t u16_un __attribute__((aligned(1), may_alias));

static inline uint64_t ld64(void const* p) { return *(u64_un const*)p; }
static inline uint32_t ld32(void const* p) { return *(u32_un const*)p; }
static inline uint16_t ld16(void const* p) { return *(u16_un const*)p; }
static inline void st64(void* p, uint64_t v) { *(u64_un*)p = v; }
static inline void st32(void* p, uint32_t v) { *(u32_un*)p = v; }
static inline void st16(void* p, uint16_t v) { *(u16_un*)p = v; }
static inline unsigned ctz(uint32_t m) { return (unsigned)__builtin_ctz(m); }

static inline uint64_t ld_width(unsigned char const* p, size_t width) { return width == 8 ? ld64(p) : ld32(p); }

/* memcmp below 16 bytes: two overlapping words of 8 (or 4) bytes, the first
 * differing byte found from the lowest set bit of their difference
 * (little-endian); below 4 bytes, byte by byte. */
static int cmp_small(unsigned char const* a, unsigned char const* b, size_t n) {
  size_t width = n >= 8 ? 8 : n >= 4 ? 4 : 0;
  if (width == 0) {
    for (size_t i = 0; i < n; i++) {
      if (a[i] != b[i]) return a[i] - b[i];
    }
    return 0;
  }
  uint64_t x = ld_width(a, width) ^ ld_width(b, width);
  size_t at = 0;
  if (!x) {
    at = n - width;
    x = ld_width(a + at, width) ^ ld_width(b + at, width);
    if (!x) return 0;
  }
  at += (size_t)__builtin_ctzll(x) / 8;
  return a[at] - b[at];
}

/* ---- SSE2 ---------------------------------------------------------------- */
#define VW 16
#define V __m128i
#define SFX(name) name##_sse2
#define ATTR
#define FULL 0xFFFFu
#define VLOADU(p) _mm_loadu_si128((__m128i const*)(void const*)(p))
#define VLOADA(p) _mm_load_si128((__m128i const*)(void const*)(p))
#define VSTOREU(p, v) _mm_storeu_si128((__m128i*)(void*)(p), (v))
#define VSTOREA(p, v) _mm_store_si128((__m128i*)(void*)(p), (v))
#define VSET1(c) _mm_set1_epi8(c)
#define VEQ(a, b) _mm_cmpeq_epi8((a), (b))
#define VMIN(a, b) _mm_min_epu8((a), (b))
#define VOR(a, b) _mm_or_si128((a), (b))
#define VXOR(a, b) _mm_xor_si128((a), (b))
#define VZERO() _mm_setzero_si128()
#define VMASK(v) ((uint32_t)_mm_movemask_epi8(v))
#include "runtime/port/qvs_string_body.h"
#undef VW
#undef V
#undef SFX
#undef ATTR
#undef FULL
#undef VLOADU
#undef VLOADA
#undef VSTOREU
#undef VSTOREA
#undef VSET1
#undef VEQ
#undef VMIN
#undef VOR
#undef VXOR
#undef VZERO
#undef VMASK

/* ---- AVX2 ---------------------------------------------------------------- */
#define VW 32
#define V __m256i
#define SFX(name) name##_avx2
#define ATTR __attribute__((target("avx2")))
#define FULL 0xFFFFFFFFu
#define VLOADU(p) _mm256_loadu_si256((__m256i const*)(void const*)(p))
#define VLOADA(p) _mm256_load_si256((__m256i const*)(void const*)(p))
#define VSTOREU(p, v) _mm256_storeu_si256((__m256i*)(void*)(p), (v))
#define VSTOREA(p, v) _mm256_store_si256((__m256i*)(void*)(p), (v))
#define VSET1(c) _mm256_set1_epi8(c)
#define VEQ(a, b) _mm256_cmpeq_epi8((a), (b))
#define VMIN(a, b) _mm256_min_epu8((a), (b))
#define VOR(a, b) _mm256_or_si256((a), (b))
#define VXOR(a, b) _mm256_xor_si256((a), (b))
#define VZERO() _mm256_setzero_si256()
#define VMASK(v) ((uint32_t)_mm256_movemask_epi8(v))
#include "runtime/port/qvs_string_body.h"

/* ---- Dispatch ------------------------------------------------------------ */

static void* memcpy_first(void* d, void const* s, size_t n);
static void* memmove_first(void* d, void const* s, size_t n);
static void* memset_first(void* d, int c, size_t n);
static int memcmp_first(void const* a, void const* b, size_t n);
static void* memchr_first(void const* s, int c, size_t n);
static char* strchr_first(char const* s, int c);
static size_t strlen_first(char const* s);
static int strcmp_first(char const* a, char const* b);

static void* (*g_memcpy)(void*, void const*, size_t) = memcpy_first;
static void* (*g_memmove)(void*, void const*, size_t) = memmove_first;
static void* (*g_memset)(void*, int, size_t) = memset_first;
static int (*g_memcmp)(void const*, void const*, size_t) = memcmp_first;
static void* (*g_memchr)(void const*, int, size_t) = memchr_first;
static char* (*g_strchr)(char const*, int) = strchr_first;
static size_t (*g_strlen)(char const*) = strlen_first;
static int (*g_strcmp)(char const*, char const*) = strcmp_first;

static int has_avx2(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d) || a < 7) return 0;
  __cpuid(1, a, b, c, d);
  if (!(c & (1u << 27)) || !(c & (1u << 28))) return 0;
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return 0;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 5)) != 0;
}

/* Writes the eight pointers for one set; the same values on every call, so
 * first calls racing on several threads are harmless. */
static void use_set(int avx2) {
  g_memcpy = avx2 ? memcpy_avx2 : memcpy_sse2;
  g_memmove = avx2 ? memmove_avx2 : memmove_sse2;
  g_memset = avx2 ? memset_avx2 : memset_sse2;
  g_memcmp = avx2 ? memcmp_avx2 : memcmp_sse2;
  g_memchr = avx2 ? memchr_avx2 : memchr_sse2;
  g_strchr = avx2 ? strchr_avx2 : strchr_sse2;
  g_strlen = avx2 ? strlen_avx2 : strlen_sse2;
  g_strcmp = avx2 ? strcmp_avx2 : strcmp_sse2;
}

static void choose(void) { use_set(has_avx2()); }

#ifdef QVS_STRING_TEST_HOOKS
/* Tests run both sets on one machine: 0 forces SSE2, 1 AVX2 (only where the
 * processor has it), -1 chooses as a first call would. Answers the set now
 * in use (1 AVX2). */
int qvs_string_use(int set) {
  if (set < 0 || (set == 1 && !has_avx2())) {
    choose();
  } else {
    use_set(set);
  }
  return g_strlen == strlen_avx2;
}
#endif

static void* memcpy_first(void* d, void const* s, size_t n) {
  choose();
  return g_memcpy(d, s, n);
}
static void* memmove_first(void* d, void const* s, size_t n) {
  choose();
  return g_memmove(d, s, n);
}
static void* memset_first(void* d, int c, size_t n) {
  choose();
  return g_memset(d, c, n);
}
static int memcmp_first(void const* a, void const* b, size_t n) {
  choose();
  return g_memcmp(a, b, n);
}
static void* memchr_first(void const* s, int c, size_t n) {
  choose();
  return g_memchr(s, c, n);
}
static char* strchr_first(char const* s, int c) {
  choose();
  return g_strchr(s, c);
}
static size_t strlen_first(char const* s) {
  choose();
  return g_strlen(s);
}
static int strcmp_first(char const* a, char const* b) {
  choose();
  return g_strcmp(a, b);
}

void* QVS_STRING_NAME(memcpy)(void* restrict d, void const* restrict s, size_t n) { return g_memcpy(d, s, n); }
void* QVS_STRING_NAME(memmove)(void* d, void const* s, size_t n) { return g_memmove(d, s, n); }
void* QVS_STRING_NAME(memset)(void* d, int c, size_t n) { return g_memset(d, c, n); }
int QVS_STRING_NAME(memcmp)(void const* a, void const* b, size_t n) { return g_memcmp(a, b, n); }
void* QVS_STRING_NAME(memchr)(void const* s, int c, size_t n) { return g_memchr(s, c, n); }
char* QVS_STRING_NAME(strchr)(char const* s, int c) { return g_strchr(s, c); }
size_t QVS_STRING_NAME(strlen)(char const* s) { return g_strlen(s); }
int QVS_STRING_NAME(strcmp)(char const* a, char const* b) { return g_strcmp(a, b); }
