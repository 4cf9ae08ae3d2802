// The marks of recently touched files: the window a change counts as
// recent, a mark moved by a later touch, and the bound that lets the oldest
// go first.
#include "engine/clangd/recentedits.h"

#include <format>

#include <gtest/gtest.h>

#include "engine/clangd/values.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

RecentEdits::Time const T0{};

TEST(RecentEdits, a_change_is_recent_for_ten_seconds_from_its_last_touch) {
  RecentEdits edits;
  edits.touch("/p/a.cpp", T0);
  EXPECT_TRUE(edits.changed_recently("/p/a.cpp", T0 + 9s));
  EXPECT_FALSE(edits.changed_recently("/p/a.cpp", T0 + 10s));
  EXPECT_FALSE(edits.changed_recently("/p/b.cpp", T0));
  // A later touch moves the mark; an empty path marks nothing.
  edits.touch("/p/a.cpp", T0 + 8s);
  EXPECT_TRUE(edits.changed_recently("/p/a.cpp", T0 + 17s));
  EXPECT_EQ(edits.touched_at(key_of("/p/a.cpp")), T0 + 8s);
  edits.touch("", T0);
  EXPECT_FALSE(edits.touched_at(key_of("")));
  // Only an edit counts as the user typing.
  EXPECT_FALSE(edits.last_edit_at());
  edits.edited("/p/b.cpp", T0 + 20s);
  EXPECT_EQ(edits.last_edit_at(), T0 + 20s);
  EXPECT_TRUE(edits.changed_recently("/p/b.cpp", T0 + 21s));
}

TEST(RecentEdits, past_the_bound_the_oldest_mark_goes_and_one_touched_again_stays) {
  RecentEdits edits;
  // The first file, touched again, is no longer the oldest: the second
  // goes in its place.
  for (std::size_t i = 0; i < RecentEdits::MARKS; ++i)
    edits.touch(std::format("/p/{}.cpp", i), T0 + std::chrono::milliseconds(i));
  edits.touch("/p/0.cpp", T0 + 1h);
  edits.touch("/p/new.cpp", T0 + 2h);
  EXPECT_TRUE(edits.touched_at(key_of("/p/0.cpp")));
  EXPECT_FALSE(edits.touched_at(key_of("/p/1.cpp")));
  EXPECT_TRUE(edits.touched_at(key_of("/p/2.cpp")));
  EXPECT_TRUE(edits.touched_at(key_of("/p/new.cpp")));
}

}  // namespace
}  // namespace engine::clangd
