// The child table on its own: ids, the 256-record bound, and records that
// are reserved but not yet committed staying out of sight.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include "runtime/port/qvs_proc.h"
}

namespace {

TEST(ChildRecords, reserved_records_bound_the_table_and_hide_until_committed) {
  __qvs_forget_children();
  int32_t pid = 0;
  int first = __qvs_child_reserve(&pid);
  ASSERT_GE(first, 0);
  int32_t first_pid = pid;
  int second = __qvs_child_reserve(&pid);
  EXPECT_EQ(pid, first_pid + 1) << "pseudo-ids only grow";
  EXPECT_EQ(__qvs_child_find(0), -1) << "a child not yet started is no child to wait for";

  // A handle the runtime cannot describe: the pseudo-id stays.
  EXPECT_EQ(__qvs_child_commit(second, 0x7700000001ull, 0), first_pid + 1);
  EXPECT_EQ(__qvs_child_find(0), second);
  EXPECT_EQ(__qvs_child_find(first_pid + 1), second);
  EXPECT_EQ(__qvs_child_find(first_pid), -1);

  std::vector<int> all = {first, second};
  while (all.size() < QVS_CHILD_MAX) {
    int i = __qvs_child_reserve(nullptr);
    ASSERT_GE(i, 0) << all.size();
    all.push_back(i);
  }
  EXPECT_EQ(__qvs_child_reserve(&pid), -1) << "the 257th is refused before anything starts";
  __qvs_child_release(first);
  EXPECT_EQ(__qvs_child_reserve(&pid), first) << "a freed record is reused";
  EXPECT_GT(pid, first_pid + 1);
  EXPECT_EQ(__qvs_child_commit(QVS_CHILD_MAX, 1, 0), -1);
  __qvs_forget_children();
  EXPECT_EQ(__qvs_child_find(0), -1);
  EXPECT_GE(__qvs_child_reserve(nullptr), 0);
  __qvs_forget_children();
}

}  // namespace
