// Tests of heap blocks, regions, file maps, random bytes, tasks and clocks.
#include "runner/windows/support.h"
#include "runtime/interface/qrv.h"
#include "tests/runner/windows/helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

using namespace testing_windows;

namespace {

TEST(Heap, AlignedBlocksAndNoOps) {
  uint64_t block = qrv_alloc(100, 4096);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(block % 4096, 0u);
  std::memset(reinterpret_cast<void*>(block), 0xAB, 100);
  qrv_free(reinterpret_cast<void*>(block), 100, 4096);
  EXPECT_EQ(qrv_alloc(0, 8), 0u);
  qrv_free(nullptr, 16, 8);
  uint64_t small = qrv_alloc(24, 8);
  ASSERT_NE(small, 0u);
  qrv_free(reinterpret_cast<void*>(small), 0, 8);  // size 0: nothing happens
  qrv_free(reinterpret_cast<void*>(small), 24, 8);
  EXPECT_EQ(qrv_memory_granularity(), 65536u);
}

TEST(MemoryInfo, FillsOnlyWithinTheSize) {
  struct Case {
    uint32_t size;
    size_t written;
  } cases[] = {{8, 8}, {12, 12}, {24, 24}, {40, 24}};
  for (const Case& c : cases) {
    unsigned char bytes[48];
    std::memset(bytes, 0xEE, sizeof bytes);
    std::memcpy(bytes, &c.size, 4);
    ASSERT_EQ(qrv_memory_info(reinterpret_cast<qrv_memory_info_record*>(bytes)), QRV_OK);
    uint32_t size = 0, valid = 0;
    std::memcpy(&size, bytes, 4);
    std::memcpy(&valid, bytes + 4, 4);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(valid, 3u);
    for (size_t i = c.written; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0xEE) << c.size << " " << i;
  }
  unsigned char bytes[24];
  std::memset(bytes, 0xEE, sizeof bytes);
  bytes[0] = 7;
  bytes[1] = bytes[2] = bytes[3] = 0;
  EXPECT_EQ(qrv_memory_info(reinterpret_cast<qrv_memory_info_record*>(bytes)), QRV_EINVAL);
  EXPECT_EQ(bytes[4], 0xEE);
}

TEST(Regions, ReserveCommitAndRefusals) {
  const uint64_t g = 65536;
  uint64_t direct = qrv_region_reserve(3 * g, g, 1);
  ASSERT_NE(direct, 0u);
  std::memset(reinterpret_cast<void*>(direct), 1, 3 * g);
  qrv_region_release(reinterpret_cast<void*>(direct), 3 * g);
  uint64_t aligned = qrv_region_reserve(g, 4 << 20, 0);
  ASSERT_NE(aligned, 0u);
  EXPECT_EQ(aligned % (4 << 20), 0u);
  EXPECT_EQ(qrv_region_commit(reinterpret_cast<void*>(aligned), g), QRV_OK);
  reinterpret_cast<char*>(aligned)[0] = 7;
  EXPECT_EQ(qrv_region_discard(reinterpret_cast<void*>(aligned), g), QRV_OK);
  EXPECT_EQ(qrv_region_decommit(reinterpret_cast<void*>(aligned), g), QRV_OK);
  EXPECT_EQ(qrv_region_commit(reinterpret_cast<void*>(aligned + 4096), g), QRV_EINVAL);
  EXPECT_EQ(qrv_region_commit(reinterpret_cast<void*>(aligned), 0), QRV_OK);
  qrv_region_release(reinterpret_cast<void*>(aligned), g);
  EXPECT_EQ(qrv_region_reserve(g, 3 * g, 0), 0u);
  EXPECT_EQ(qrv_region_reserve(4096, g, 0), 0u);
  EXPECT_EQ(qrv_region_reserve(g, g, 2), 0u);
  EXPECT_EQ(qrv_region_props(), 0u);
}

TEST(Maps, ViewsOfAFileAndRefusals) {
  TempDir temp;
  temp.write(L"data", std::string(70000, 'd'));
  qrv_file file = 0;
  ASSERT_EQ(qrv_fs_open(temp.handle(), "data", 4, QRV_OPEN_READ, &file), QRV_OK);
  void* view = nullptr;
  ASSERT_EQ(qrv_map_file(file, 0, 70000, QRV_MAP_READ, &view), QRV_OK);
  EXPECT_EQ(static_cast<char*>(view)[69999], 'd');
  qrv_map_release(view, 70000);
  ASSERT_EQ(qrv_map_file(file, 0, 100, QRV_MAP_COPY, &view), QRV_OK);
  static_cast<char*>(view)[0] = 'X';  // a private copy: never reaches the file
  qrv_map_release(view, 100);
  EXPECT_EQ(temp.read(L"data")[0], 'd');
  EXPECT_EQ(qrv_map_file(file, 4096, 100, QRV_MAP_READ, &view), QRV_EINVAL);
  EXPECT_EQ(qrv_map_file(file, 0, 70001, QRV_MAP_READ, &view), QRV_EINVAL);
  EXPECT_EQ(qrv_map_file(file, 0, 100, 4, &view), QRV_EINVAL);
  EXPECT_EQ(qrv_map_file(file, 0, 0, QRV_MAP_READ, &view), QRV_EINVAL);
  EXPECT_EQ(view, nullptr);
  qrv_fs_close_file(file);
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  qrv_file pipe = runner::windows::handle_encode(r);
  EXPECT_EQ(qrv_map_file(pipe, 0, 1, QRV_MAP_READ, &view), QRV_ENOSYS);
  CloseHandle(r);
  CloseHandle(w);
}

TEST(Random, FillsAndRefusesNull) {
  EXPECT_EQ(qrv_random_fill(nullptr, 0), QRV_OK);
  EXPECT_EQ(qrv_random_fill(nullptr, 16), QRV_EINVAL);
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(qrv_random_fill(a, sizeof a), QRV_OK);
  ASSERT_EQ(qrv_random_fill(b, sizeof b), QRV_OK);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

std::atomic<uint32_t> word{0};

uint64_t raise_word(uint64_t value) {
  qrv_time_sleep(5000000);
  word.store(static_cast<uint32_t>(value));
  uint64_t woken = 0;
  qrv_task_wake(reinterpret_cast<const uint32_t*>(&word), 2, &woken);
  return 0;
}

TEST(Tasks, StartWaitWakeAndJoin) {
  word.store(0);
  uint64_t task = 0;
  ASSERT_EQ(qrv_task_start(raise_word, 5, &task), QRV_OK);
  const auto* address = reinterpret_cast<const uint32_t*>(&word);
  while (word.load() == 0) ASSERT_EQ(qrv_task_wait(address, 0, 0), QRV_OK);
  EXPECT_EQ(word.load(), 5u);
  EXPECT_EQ(qrv_task_join(task), QRV_OK);
  EXPECT_EQ(qrv_task_join(0), QRV_EINVAL);
  EXPECT_EQ(qrv_task_wait(address, 9, 0), QRV_OK);  // already differs
  EXPECT_EQ(qrv_task_wait(address, 5, 1), QRV_EAGAIN);
  uint64_t woken = 99;
  EXPECT_EQ(qrv_task_wake(address, 0, &woken), QRV_OK);
  EXPECT_EQ(woken, 0u);
  EXPECT_EQ(qrv_task_start(nullptr, 0, &task), QRV_EINVAL);
  EXPECT_EQ(qrv_task_start_sized(raise_word, 0, 0x400000000001, &task), QRV_ENOMEM);
  ASSERT_EQ(qrv_task_start_sized(raise_word, 6, 0x800001, &task), QRV_OK);
  EXPECT_EQ(qrv_task_join(task), QRV_OK);
}

TEST(Tasks, PriorityStackAndCounts) {
  EXPECT_EQ(qrv_task_set_priority(3), QRV_EINVAL);
  EXPECT_EQ(qrv_task_set_priority(2), QRV_OK);
  EXPECT_EQ(qrv_task_set_priority(2), QRV_OK);
  EXPECT_EQ(qrv_task_set_priority(0), QRV_OK);
  uint64_t base = 0, size = 0;
  ASSERT_EQ(qrv_task_stack(&base, &size), QRV_OK);
  uint64_t here = reinterpret_cast<uint64_t>(&base);
  EXPECT_GE(here, base);
  EXPECT_LT(here, base + size);
  EXPECT_EQ(qrv_task_stack(nullptr, &size), QRV_EINVAL);
  EXPECT_GE(qrv_task_parallelism(), 1u);
  EXPECT_EQ(qrv_task_props(), 31u);
  EXPECT_EQ(qrv_time_props(), 5u);
  EXPECT_NE(qrv_task_current(), 0u);
}

TEST(Clocks, MonotonicWallAndSleep) {
  uint64_t before = qrv_time_monotonic();
  qrv_time_sleep(0);
  qrv_time_sleep(1999999);
  uint64_t middle = qrv_time_monotonic();
  EXPECT_GE(middle - before, 1999999u);
  qrv_time_sleep(3000000);
  EXPECT_GE(qrv_time_monotonic() - middle, 3000000u);
  EXPECT_GE(qrv_time_monotonic_granularity(), 1u);
  EXPECT_GT(qrv_time_wall(), 1600000000ull * 1000000000ull);
}

}  // namespace

namespace {

WINDOWS_CHILD(memory_in_job) {
  qrv_memory_info_record record{};
  record.size = sizeof record;
  if (qrv_memory_info(&record) != QRV_OK || record.valid != 3) return 2;
  const uint64_t limit = 1ull << 30;
  bool in_job = false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                nullptr))
    in_job = (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0;
  if (!in_job) return 10;  // the system keeps no job memory limit: unlowered figures
  return record.total <= limit && record.available <= limit ? 0 : 1;
}

TEST(MemoryInfo, AJobMemoryLimitLowersTheFigures) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_JOB_MEMORY;
  limits.JobMemoryLimit = 1ull << 30;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  ChildOptions options;
  options.job = job;
  ChildResult r = run_child("memory_in_job", options);
  CloseHandle(job);
  // Wine keeps no job memory limits: the child sees the machine's figures.
  if (runner::windows::win_under_wine()) {
    EXPECT_EQ(r.exit_code, 10u) << r.output;
  } else {
    EXPECT_EQ(r.exit_code, 0u) << r.output;
  }
}

}  // namespace
