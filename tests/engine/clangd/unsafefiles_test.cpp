// The files kept from clangd for their text on disk: when one is found,
// kept, handed back or given up on, and when they are read again.
#include "engine/clangd/unsafefiles.h"

#include <gtest/gtest.h>

#include "engine/clangd/hazards.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

GuardTime const T0{};
std::string const DOT = "UP-01: a module name ends in '.'";
std::string const UNIT = "UP-02: no unit for 'm' yet";

TEST(UnsafeFiles, a_file_is_found_kept_and_handed_back_once) {
  UnsafeFiles files;
  using J = UnsafeFiles::Judged;
  EXPECT_EQ(files.judged("a", "/p/a.cpp", std::nullopt, T0), J::safe);
  EXPECT_EQ(files.judged("a", "/p/a.cpp", DOT, T0), J::found);
  EXPECT_EQ(files.judged("a", "/p/A.cpp", UNIT, T0 + 1s), J::still);
  EXPECT_EQ(files.disk_hazards().at("a").path, "/p/A.cpp");
  EXPECT_EQ(files.disk_hazards().at("a").reason, UNIT);
  EXPECT_TRUE(files.waits_for_unit("a"));
  EXPECT_EQ(files.judged("a", "/p/a.cpp", DOT, T0 + 2s), J::still);
  EXPECT_FALSE(files.waits_for_unit("a"));  // another reason: the wait for a unit ends
  EXPECT_EQ(files.judged("a", "/p/a.cpp", std::nullopt, T0 + 3s), J::safe_again);
  EXPECT_EQ(files.judged("a", "/p/a.cpp", std::nullopt, T0 + 4s), J::safe);
  EXPECT_TRUE(files.empty());
}

TEST(UnsafeFiles, a_file_waiting_for_a_unit_is_given_up_on_after_thirty_seconds_from_its_first_wait) {
  UnsafeFiles files;
  using R = UnsafeFiles::Rechecked;
  files.judged("a", "/p/a.cpp", UNIT, T0);
  files.judged("a", "/p/a.cpp", UNIT, T0 + 10s);  // the wait began at T0
  files.judged("b", "/p/b.cpp", DOT, T0);
  EXPECT_EQ(files.rechecked("a", UNIT, T0 + 29s), R::kept);
  EXPECT_EQ(files.rechecked("b", DOT, T0 + 60s), R::kept);  // only a missing unit is given up on
  EXPECT_EQ(files.rechecked("a", UNIT, T0 + 30s), R::given_up);
  EXPECT_FALSE(files.contains("a"));
  EXPECT_FALSE(files.waits_for_unit("a"));
  EXPECT_EQ(files.rechecked("b", std::nullopt, T0 + 61s), R::safe);
  EXPECT_TRUE(files.empty());
}

TEST(UnsafeFiles, the_next_look_is_the_first_unit_read_or_wait_end_still_to_come) {
  UnsafeFiles files;
  std::map<std::string, GuardTime, std::less<>> planned{{"m", T0 + 1s}, {"n", T0 + 20s}};
  files.schedule_recheck(T0, planned);
  EXPECT_EQ(files.disk_recheck_at(), std::nullopt);  // nothing kept

  files.judged("a", "/p/a.cpp", UNIT, T0);
  files.schedule_recheck(T0, planned);
  EXPECT_EQ(files.disk_recheck_at(), T0 + 1s + UNIT_READ_GRACE);
  files.schedule_recheck(T0 + 10s, planned);  // m was read by then
  EXPECT_EQ(files.disk_recheck_at(), T0 + 20s + UNIT_READ_GRACE);
  files.schedule_recheck(T0 + 27s, planned);
  EXPECT_EQ(files.disk_recheck_at(), T0 + 30s);  // the wait of a ends first
  files.schedule_recheck(T0 + 40s, planned);
  EXPECT_EQ(files.disk_recheck_at(), T0 + 40s + UNIT_READ_GRACE);  // nothing to come: a while from now
  EXPECT_TRUE(files.recheck_due(T0 + 40s + UNIT_READ_GRACE));
  files.recheck_begun();
  EXPECT_FALSE(files.recheck_due(T0 + 1h));
}

}  // namespace
}  // namespace engine::clangd
