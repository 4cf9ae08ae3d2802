// The range table of anonymous mappings when the runtime has no region
// functions, natively against a fake runtime that hands out plain blocks:
// what the images cannot show, since both loaders provide regions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include <sys/mman.h>

extern "C" {
#include "runtime/port/qvs_region.h"

uint32_t __qvs_prof_on;
uint64_t __qvs_stat[11];
}

namespace {

std::set<uintptr_t> g_live;  // blocks the fake runtime has handed out

}  // namespace

extern "C" {

uint64_t qrv_alloc(uint64_t size, uint64_t alignment) {
  void* block = std::aligned_alloc(alignment, size);
  std::memset(block, 0x77, size);  // the port must zero what it hands out
  g_live.insert(reinterpret_cast<uintptr_t>(block));
  return reinterpret_cast<uintptr_t>(block);
}

void qrv_free(void* block, uint64_t, uint64_t) {
  EXPECT_EQ(g_live.erase(reinterpret_cast<uintptr_t>(block)), 1u) << "freed a block never handed out";
  std::free(block);
}

uint64_t qvs_page_size(void) { return 4096; }
int qvs_in_snapshot(void const*) { return 0; }
void qvs_mutex_lock(uint32_t*, int) {}
void qvs_mutex_unlock(uint32_t*) {}
int qvs_errno(qrv_status) { return EIO; }
}

namespace {

TEST(PlainRanges, AreZeroedRecordedAndFreedWhole) {
  ASSERT_FALSE(qvs_have_regions());
  long const a = qvs_region_map(5000);
  ASSERT_GT(a, 0);
  auto* bytes = reinterpret_cast<unsigned char*>(a);
  EXPECT_EQ(a % 4096, 0);
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(bytes[i], 0) << i;
  std::size_t const live = g_live.size();

  long result = 1;
  // A part of a plain block cannot be given back: the block stays.
  EXPECT_EQ(qvs_region_unmap(a + 4096, 4096, &result), 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(g_live.size(), live);
  EXPECT_EQ(qvs_region_unmap(a + 1, 10, &result), 1);
  EXPECT_EQ(result, -EINVAL);

  bytes[100] = 9;
  EXPECT_EQ(qvs_region_advise(a, 8192, MADV_DONTNEED, &result), 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(bytes[100], 0);
  EXPECT_EQ(qvs_region_advise(a, 8192, MADV_WILLNEED, &result), 0);

  EXPECT_EQ(qvs_region_unmap(a, 5000, &result), 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(g_live.size(), live - 1);
  // Gone: neither a second unmap nor an address never mapped is taken.
  EXPECT_EQ(qvs_region_unmap(a, 5000, &result), 0);
  static char outside[4096];
  EXPECT_EQ(qvs_region_unmap(reinterpret_cast<uintptr_t>(outside), sizeof outside, &result), 0);
}

TEST(PlainRanges, StaySortedAcrossManyMappings) {
  long kept[700];
  for (long& k : kept) ASSERT_GT(k = qvs_region_map(100), 0);
  long result = 1;
  for (int i = 0; i < 700; i += 2) ASSERT_EQ(qvs_region_unmap(kept[i], 100, &result), 1) << i;
  for (int i = 699; i > 0; i -= 2) ASSERT_EQ(qvs_region_unmap(kept[i], 4096, &result), 1) << i;
  for (long k : kept) EXPECT_EQ(qvs_region_unmap(k, 4096, &result), 0);
}

TEST(PlainRanges, RefuseEmptyAndHugeLengths) {
  EXPECT_EQ(qvs_region_map(0), -EINVAL);
  EXPECT_EQ(qvs_region_map(UINT64_MAX - 100), -ENOMEM);
}

}  // namespace
