/* Anonymous mappings and their release. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.h"

/* The runtime's own answer, which the mappings' grain is made from. */
uint64_t qrv_memory_granularity(void);

/* Rounds the granularity up to a power of two, never below 4096: 65536 is reached after four
   doublings, while 4096 or less leaves the loop unused. */
static size_t grain(void) {
  uint64_t const g = qrv_memory_granularity();
  size_t p = 4096;
  while (p < g) p <<= 1;
  return p;
}

/* Failure comes back as MAP_FAILED, not as null, so callers must compare with that. */
static unsigned char* map(size_t length) {
  return mmap(0, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

static int all_zero(unsigned char const* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return 0;
  return 1;
}

static void one_byte_maps_a_zeroed_grain(void) {
  unsigned char* p = map(1);
  EXPECT(p != MAP_FAILED);
  if (p == MAP_FAILED) return;
  /* Only one byte was asked for, yet the whole grain must be aligned, zeroed and, as the memset
     below shows, writable. */
  EXPECT((uintptr_t)p % grain() == 0 && all_zero(p, grain()));
  memset(p, 0xab, grain());
  /* Length 1 releases the whole grain; the second call finds nothing left to release. */
  EXPECT(munmap(p, 1) == 0);
  EXPECT_ERRNO(munmap(p, 1), EINVAL);
}

static void a_partial_unmap_keeps_the_range(void) {
  size_t const g = grain();
  unsigned char* p = map(2 * g);
  EXPECT(p != MAP_FAILED);
  if (p == MAP_FAILED) return;
  memset(p, 1, 2 * g);
  /* Unmapping the upper half reports success but must leave the lower half intact and the range on
     record, so that the full munmap below still succeeds. */
  EXPECT(munmap(p + g, g) == 0);
  EXPECT(p[0] == 1 && p[g - 1] == 1);
  /* The address is off the page boundary, which is refused without touching the range. */
  EXPECT_ERRNO(munmap(p + 1, g), EINVAL);
  EXPECT(munmap(p, 2 * g) == 0);
  EXPECT_ERRNO(munmap(p, 2 * g), EINVAL);
}

static void munmap_refuses_what_was_never_mapped(void) {
  /* Page alignment rules out a misaligned address as the reason for EINVAL. */
  static char outside[8192] __attribute__((aligned(4096)));
  EXPECT_ERRNO(munmap(outside, sizeof outside), EINVAL);
}

static void madvise_drops_or_keeps_contents(void) {
  size_t const g = grain();
  unsigned char* p = map(g);
  EXPECT(p != MAP_FAILED);
  if (p == MAP_FAILED) return;
  memset(p, 7, g);
  EXPECT(madvise(p, g, MADV_WILLNEED) == 0 && p[0] == 7 && p[g - 1] == 7);
  /* MADV_DONTNEED must give zeros at once, whereas WILLNEED above kept the sevens. */
  EXPECT(madvise(p, g, MADV_DONTNEED) == 0 && all_zero(p, g));
  p[1] = 3;
  /* The contents are not checked after MADV_FREE, since it allows either the old bytes or zeros. */
  EXPECT(madvise(p, g, MADV_FREE) == 0);
  EXPECT_ERRNO(madvise(p + 1, g, MADV_DONTNEED), EINVAL);
  EXPECT(munmap(p, g) == 0);
}

static void unsupported_mappings_are_refused(void) {
  EXPECT_ERRNO(mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0), ENOSYS);
  EXPECT_ERRNO(mmap((void*)0x10000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0), ENOSYS);
  /* An address is refused even as a mere hint, without MAP_FIXED. */
  EXPECT_ERRNO(mmap((void*)0x10000, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), ENOSYS);
  EXPECT_ERRNO(mmap(0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), EINVAL);
  /* Offset 100 is not a multiple of the page size. */
  EXPECT_ERRNO(mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 100), EINVAL);
}

/* Many small ranges released in an order other than their making, as the
 * heap and thread stacks do: the sorted table keeps finding each one. */
static void many_ranges_come_and_go(void) {
  static unsigned char* kept[600];
  for (int i = 0; i < 600; ++i) {
    kept[i] = map(4096);
    EXPECT(kept[i] != MAP_FAILED);
    if (kept[i] == MAP_FAILED) return;
    /* The mark is the low byte of the index: range 599 holds 599 - 512 = 87. */
    kept[i][0] = (unsigned char)i;
  }
  /* Even ranges go first in rising order, then odd ones in falling order; each odd range must
     still hold its mark after its neighbours have gone. */
  for (int i = 0; i < 600; i += 2) EXPECT(munmap(kept[i], 4096) == 0);
  for (int i = 599; i > 0; i -= 2) EXPECT(kept[i][0] == (unsigned char)i && munmap(kept[i], 4096) == 0);
}

/* i * 7 alone repeats every 256 bytes, so a view off by a whole page would look right. The i / 251
   term breaks that: byte 0 gives 0, byte 4096 gives 16. */
static unsigned char byte_at(size_t i) { return (unsigned char)(i * 7 + i / 251); }

/* A file of 140000 bytes, each telling its position; the descriptor is open
 * for reading and writing. */
static int made_file(char const* name) {
  char dir[256], path[300];
  conformance_folder(name, dir);
  snprintf(path, sizeof path, "%s/data.bin", dir);
  int const fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return -1;
  /* Static storage keeps the 140000 bytes off the stack. */
  static unsigned char bytes[140000];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = byte_at(i);
  if (write(fd, bytes, sizeof bytes) != (ssize_t)sizeof bytes) return -1;
  return fd;
}

/* The view starts at the offset's 64 KiB granule; the caller's address is
 * inside it, and munmap and msync act on the whole view from there. */
static void file_views_start_inside_their_granule(void) {
  int const fd = made_file("mmap-view");
  EXPECT(fd >= 0);
  if (fd < 0) return;
  /* 69632 is 65536 + 4096: a page boundary, but 4096 bytes into its 64 KiB granule. */
  unsigned char* p = mmap(0, 8192, PROT_READ, MAP_PRIVATE, fd, 69632);
  EXPECT(p != MAP_FAILED);
  if (p == MAP_FAILED) return;
  EXPECT(p[0] == byte_at(69632) && p[8191] == byte_at(69632 + 8191));
  /* munmap accepts only the address that mmap returned, while msync also takes one further inside
     the view. */
  EXPECT_ERRNO(munmap(p + 4096, 4096), EINVAL);
  EXPECT(msync(p + 4096, 100, MS_SYNC) == 0);
  /* Any shorter length still releases the whole view, so the next call fails. */
  EXPECT(munmap(p, 100) == 0);
  EXPECT_ERRNO(munmap(p, 8192), EINVAL);
  /* An offset inside a page, which only the system call itself takes. */
  long const q = syscall(SYS_mmap, 0, 100, PROT_READ, MAP_PRIVATE, fd, 70000);
  /* 70000 is 69632 + 368, so the returned address must also lie 368 bytes into its page and point
     at the file's byte 70000. */
  EXPECT(q > 0 && q % 4096 == 70000 % 4096 && *(unsigned char*)q == byte_at(70000));
  if (q > 0) EXPECT(syscall(SYS_munmap, q, 100) == 0);
  close(fd);
}

static void shared_views_write_the_file(void) {
  int const fd = made_file("mmap-shared");
  EXPECT(fd >= 0);
  if (fd < 0) return;
  unsigned char* p = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  EXPECT(p != MAP_FAILED);
  if (p == MAP_FAILED) return;
  p[10] = 'Z';
  EXPECT(msync(p, 4096, MS_SYNC) == 0);
  EXPECT(munmap(p, 4096) == 0);
  unsigned char back = 0;
  /* Reading through the descriptor shows that the store reached the file and not just the view. */
  EXPECT(pread(fd, &back, 1, 10) == 1 && back == 'Z');
  unsigned char* copy = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  EXPECT(copy != MAP_FAILED);
  if (copy == MAP_FAILED) return;
  copy[11] = 'Y';
  EXPECT(munmap(copy, 4096) == 0);
  /* The private copy took the 'Y'; the file must still hold its original byte, 77. */
  EXPECT(pread(fd, &back, 1, 11) == 1 && back == byte_at(11));
  close(fd);
}

static void file_mappings_refuse_what_they_cannot_be(void) {
  int const fd = made_file("mmap-refused");
  EXPECT(fd >= 0);
  if (fd < 0) return;
  /* 143360 is 35 pages, so it is aligned but lies beyond the 140000-byte file. */
  EXPECT_ERRNO(mmap(0, 4096, PROT_READ, MAP_PRIVATE, fd, 143360), ENXIO);
  EXPECT_ERRNO(mmap(0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0), EACCES);
  /* With a file, a fixed address gives EOPNOTSUPP, unlike the ENOSYS of anonymous mappings. */
  EXPECT_ERRNO(mmap((void*)0x7f0000000000, 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0), EOPNOTSUPP);
  EXPECT_ERRNO(mmap(0, 0, PROT_READ, MAP_PRIVATE, fd, 0), EINVAL);
  close(fd);
  /* The arguments are otherwise valid, so the closed descriptor alone is at fault. */
  EXPECT_ERRNO(mmap(0, 4096, PROT_READ, MAP_PRIVATE, fd, 0), EBADF);
}

static check const g_mmap[] = {
    {"one_byte_maps_a_zeroed_grain", one_byte_maps_a_zeroed_grain},
    {"a_partial_unmap_keeps_the_range", a_partial_unmap_keeps_the_range},
    {"munmap_refuses_what_was_never_mapped", munmap_refuses_what_was_never_mapped},
    {"madvise_drops_or_keeps_contents", madvise_drops_or_keeps_contents},
    {"unsupported_mappings_are_refused", unsupported_mappings_are_refused},
    {"many_ranges_come_and_go", many_ranges_come_and_go},
    {"file_views_start_inside_their_granule", file_views_start_inside_their_granule},
    {"shared_views_write_the_file", shared_views_write_the_file},
    {"file_mappings_refuse_what_they_cannot_be", file_mappings_refuse_what_they_cannot_be},
};
CONFORMANCE_AREA(mmap, g_mmap)
