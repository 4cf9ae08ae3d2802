// The port's string functions against the host library's, on both vector
// sets, at every size class and alignment, and with strings that end at the
// last byte of a page followed by an unreadable one.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
int qvs_string_use(int set);
void* qvs_test_memcpy(void* d, void const* s, size_t n);
void* qvs_test_memmove(void* d, void const* s, size_t n);
void* qvs_test_memset(void* d, int c, size_t n);
int qvs_test_memcmp(void const* a, void const* b, size_t n);
void* qvs_test_memchr(void const* s, int c, size_t n);
char* qvs_test_strchr(char const* s, int c);
size_t qvs_test_strlen(char const* s);
int qvs_test_strcmp(char const* a, char const* b);
}

namespace {

constexpr size_t PAGE = 4096;

int sign(int v) { return (v > 0) - (v < 0); }

// Two readable pages followed by one that faults on any access.
class Guarded {
 public:
  Guarded() {
    base_ = static_cast<unsigned char*>(
        mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) base_ = nullptr;
    if (base_) mprotect(base_ + 2 * PAGE, PAGE, PROT_NONE);
  }
  ~Guarded() {
    if (base_) munmap(base_, 3 * PAGE);
  }
  Guarded(Guarded const&) = delete;
  Guarded& operator=(Guarded const&) = delete;
  // The first byte past the readable memory.
  unsigned char* end() const { return base_ + 2 * PAGE; }
  bool ok() const { return base_ != nullptr; }

 private:
  unsigned char* base_ = nullptr;
};

std::vector<size_t> lengths() {
  std::vector<size_t> out;
  for (size_t n = 0; n <= 300; n++) out.push_back(n);
  for (size_t n : {511, 512, 513, 1000, 1023, 4095, 4096, 4097, 5000}) out.push_back(n);
  return out;
}

constexpr size_t OFFSETS[] = {0, 1, 7, 15, 16, 17, 31, 33};

unsigned char pattern(size_t i) { return static_cast<unsigned char>(i * 131 + 7); }

class StringSet : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (qvs_string_use(GetParam()) != GetParam()) GTEST_SKIP() << "this processor has no AVX2";
  }
};

INSTANTIATE_TEST_SUITE_P(Sets, StringSet, testing::Values(0, 1),
                         [](auto const& info) { return info.param ? "avx2" : "sse2"; });

// Each copy and fill writes exactly its n bytes: the bytes around the
// destination keep their canary.
TEST_P(StringSet, copies_and_fills_write_exactly_their_bytes) {
  std::vector<unsigned char> src(6000), dst(6000), want(6000);
  for (size_t i = 0; i < src.size(); i++) src[i] = pattern(i);
  for (size_t n : lengths()) {
    for (size_t ds : OFFSETS) {
      for (size_t ss : OFFSETS) {
        std::memset(dst.data(), 0xA5, dst.size());
        std::memset(want.data(), 0xA5, want.size());
        std::memcpy(want.data() + 64 + ds, src.data() + ss, n);
        ASSERT_EQ(qvs_test_memcpy(dst.data() + 64 + ds, src.data() + ss, n), dst.data() + 64 + ds);
        ASSERT_EQ(dst, want) << "memcpy n=" << n << " dst+" << ds << " src+" << ss;
        std::memset(dst.data(), 0xA5, dst.size());
        ASSERT_EQ(qvs_test_memmove(dst.data() + 64 + ds, src.data() + ss, n), dst.data() + 64 + ds);
        ASSERT_EQ(dst, want) << "memmove n=" << n << " dst+" << ds << " src+" << ss;
      }
      std::memset(dst.data(), 0xA5, dst.size());
      std::memset(want.data(), 0xA5, want.size());
      std::memset(want.data() + 64 + ds, 0xFF, n);
      // Only the low byte of the value is written.
      ASSERT_EQ(qvs_test_memset(dst.data() + 64 + ds, 0x1FF, n), dst.data() + 64 + ds);
      ASSERT_EQ(dst, want) << "memset n=" << n << " dst+" << ds;
    }
  }
}

// Overlapping moves in both directions give the bytes a byte-by-byte copy in
// the safe direction gives.
TEST_P(StringSet, overlapping_moves_keep_the_source_bytes) {
  std::vector<unsigned char> buffer(6000), want(6000);
  for (size_t n : lengths()) {
    for (size_t shift : {1, 3, 16, 33, 100, 129}) {
      for (int backward = 0; backward < 2; backward++) {
        for (size_t i = 0; i < buffer.size(); i++) buffer[i] = want[i] = pattern(i);
        size_t from = backward ? 200 : 200 + shift, to = backward ? 200 + shift : 200;
        if (backward) {
          for (size_t i = n; i-- > 0;) want[to + i] = want[from + i];
        } else {
          for (size_t i = 0; i < n; i++) want[to + i] = want[from + i];
        }
        qvs_test_memmove(buffer.data() + to, buffer.data() + from, n);
        ASSERT_EQ(buffer, want) << "n=" << n << " shift=" << shift << (backward ? " up" : " down");
      }
    }
  }
}

// The sign of every comparison equals the host's, at each position of the
// first difference, with bytes compared as unsigned (0xFF above 0x01).
TEST_P(StringSet, comparisons_match_the_host) {
  std::vector<unsigned char> a(6000), b(6000);
  for (size_t n : lengths()) {
    for (size_t off : {size_t{0}, size_t{1}, size_t{17}}) {
      for (size_t i = 0; i < n + off; i++) a[i] = b[i] = pattern(i) | 1;
      ASSERT_EQ(qvs_test_memcmp(a.data() + off, b.data(), n) != 0, std::memcmp(a.data() + off, b.data(), n) != 0);
      ASSERT_EQ(qvs_test_memcmp(a.data() + off, b.data() + off, n), 0) << n;
      for (size_t at : {size_t{0}, n / 2, n > 0 ? n - 1 : 0}) {
        if (at >= n) continue;
        a[off + at] = 0xFF;
        b[off + at] = 0x01;
        ASSERT_GT(qvs_test_memcmp(a.data() + off, b.data() + off, n), 0) << "n=" << n << " at=" << at;
        ASSERT_LT(qvs_test_memcmp(b.data() + off, a.data() + off, n), 0) << "n=" << n << " at=" << at;
        a[off + at] = b[off + at] = pattern(off + at) | 1;
      }
    }
  }
  char left[] = "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz";
  char right[sizeof left];
  for (size_t at = 0; at + 1 < sizeof left; at++) {
    std::memcpy(right, left, sizeof left);
    right[at] = static_cast<char>(0xE9);
    ASSERT_EQ(sign(qvs_test_strcmp(left, right)), sign(std::strcmp(left, right))) << at;
    ASSERT_EQ(sign(qvs_test_strcmp(right, left)), sign(std::strcmp(right, left))) << at;
  }
  EXPECT_EQ(qvs_test_strcmp("", ""), 0);
  EXPECT_LT(qvs_test_strcmp("ab", "abc"), 0);
  EXPECT_GT(qvs_test_strcmp("abc", "ab"), 0);
}

// Strings whose terminator is the last readable byte: every scan answers
// without touching the faulting page (a touch would end the test program),
// memchr too when its count reaches past the page.
TEST_P(StringSet, scans_stop_inside_the_last_page) {
  Guarded one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  for (size_t len = 0; len <= 300; len++) {
    char* s = reinterpret_cast<char*>(one.end()) - len - 1;
    for (size_t i = 0; i < len; i++) s[i] = static_cast<char>('a' + i % 26);
    s[len] = 0;
    ASSERT_EQ(qvs_test_strlen(s), len);
    ASSERT_EQ(qvs_test_strchr(s, 0), s + len);
    ASSERT_EQ(qvs_test_strchr(s, '#'), nullptr) << len;
    if (len > 0) ASSERT_EQ(qvs_test_strchr(s, s[len - 1]), std::strchr(s, s[len - 1])) << len;
    ASSERT_EQ(qvs_test_memchr(s, '#', len + 1), nullptr);
    ASSERT_EQ(qvs_test_memchr(s, 0, len + 1), s + len);
    if (len > 0) ASSERT_EQ(qvs_test_memchr(s, s[len - 1], len), std::memchr(s, s[len - 1], len)) << len;
    // A count past the readable memory, as strnlen gives with its bound: the
    // match ends the scan before the count does.
    ASSERT_EQ(qvs_test_memchr(s, 0, 4 * PAGE), s + len) << len;
    if (len > 0) ASSERT_EQ(qvs_test_memchr(s, s[len - 1], 4 * PAGE), std::memchr(s, s[len - 1], len)) << len;

    // The second string at another offset within its page, equal and then
    // one shorter, so the pieces of the two cross their pages apart.
    for (size_t shift : {size_t{0}, size_t{5}, size_t{40}}) {
      char* t = reinterpret_cast<char*>(two.end()) - len - 1 - shift;
      std::memcpy(t, s, len + 1);
      ASSERT_EQ(qvs_test_strcmp(s, t), 0) << len;
      if (len == 0) continue;
      t[len - 1] = 0;
      ASSERT_GT(qvs_test_strcmp(s, t), 0) << len;
      ASSERT_LT(qvs_test_strcmp(t, s), 0) << len;
    }
  }
}

// A scan that starts at every offset of a vector-aligned block finds what the
// host finds, far into long strings.
TEST_P(StringSet, scans_match_the_host_at_every_start) {
  std::string text(5000, 'x');
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + (i * 7) % 23);
  for (size_t start = 0; start < 64; start++) {
    for (size_t end : {start, start + 1, start + 63, start + 200, size_t{4999}}) {
      std::string s = text;
      s[end] = 0;
      char const* p = s.c_str() + start;
      ASSERT_EQ(qvs_test_strlen(p), std::strlen(p));
      for (char c : {'a', 'w', '!'}) {
        ASSERT_EQ(qvs_test_strchr(p, c), std::strchr(p, c));
        ASSERT_EQ(qvs_test_memchr(p, c, end - start), std::memchr(p, c, end - start));
      }
    }
  }
}

}  // namespace
