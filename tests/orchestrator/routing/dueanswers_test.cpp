// The answers held for the end of a turn: given at once outside every turn,
// held through nested turns and given in order when the outermost ends,
// steps added while giving follow in the same loop, and a turn never left
// holds everything.
#include "orchestrator/routing/dueanswers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orchestrator::DueAnswers;

TEST(DueAnswers, a_step_outside_every_turn_is_given_at_once) {
  DueAnswers due;
  std::vector<std::string> given;
  due.add([&] { given.push_back("a"); });
  EXPECT_EQ(given, std::vector<std::string>{"a"});
  EXPECT_EQ(due.waiting(), 0u);
  EXPECT_FALSE(due.in_turn());
}

TEST(DueAnswers, steps_wait_for_the_outermost_turn_and_come_in_order) {
  DueAnswers due;
  std::vector<std::string> given;
  {
    DueAnswers::Turn outer(due);
    due.add([&] { given.push_back("first"); });
    {
      DueAnswers::Turn inner(due);
      due.add([&] { given.push_back("second"); });
    }
    // The inner turn's end is still inside the outer operation.
    EXPECT_TRUE(given.empty());
    EXPECT_EQ(due.waiting(), 2u);
  }
  EXPECT_EQ(given, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(due.in_turn());
}

TEST(DueAnswers, a_step_that_adds_or_turns_again_does_not_nest) {
  // An answer whose handling asks an engine that answers at once: the new
  // answer comes after the first has been handled in full, not inside it.
  DueAnswers due;
  std::vector<std::string> given;
  {
    DueAnswers::Turn turn(due);
    due.add([&] {
      given.push_back("begin");
      due.add([&] { given.push_back("nested"); });
      {
        DueAnswers::Turn again(due);
        due.add([&] { given.push_back("from a turn"); });
      }
      given.push_back("end");
    });
  }
  EXPECT_EQ(given, (std::vector<std::string>{"begin", "end", "nested", "from a turn"}));
  EXPECT_EQ(due.waiting(), 0u);
  // Once all is given, a step outside every turn is given at once again.
  due.add([&] { given.push_back("later"); });
  EXPECT_EQ(given.back(), "later");
}

TEST(DueAnswers, a_turn_never_left_holds_every_step) {
  // How a workspace goes away: the engines' last answers find nothing to
  // change and are never given.
  DueAnswers due;
  bool given = false;
  due.enter();
  due.add([&] { given = true; });
  EXPECT_FALSE(given);
  EXPECT_EQ(due.waiting(), 1u);
}

}  // namespace
