// Bodies on stacks of their own: each goes on where it suspended, several
// interleave on one thread, what a body throws comes out of its resume, and
// what a body keeps in callee-saved registers and on its stack survives the
// other bodies' turns.
#include "base/fiber.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(Fiber, bodies_interleave_and_each_goes_on_where_it_suspended) {
  std::vector<std::string> trace;
  auto body = [&trace](std::string name) {
    return [&trace, name] {
      for (int step = 0; step < 3; ++step) {
        trace.push_back(name + std::to_string(step));
        base::Fiber::suspend();
      }
    };
  };
  base::Fiber a(body("a"));
  base::Fiber b(body("b"));
  while (!a.done() || !b.done()) {
    a.resume();
    b.resume();
  }
  EXPECT_EQ(trace, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

// A local and a double kept across suspensions, under recursion deep
// enough to need more than a small stack.
int deep(int depth, double& sum) {
  char volatile room[512] = {};
  room[0] = static_cast<char>(depth);
  if (depth == 0) {
    base::Fiber::suspend();
    return room[0];
  }
  sum += 0.5;
  return deep(depth - 1, sum) + room[0];
}

TEST(Fiber, what_a_body_keeps_survives_the_turns_of_others) {
  double first_sum = 0;
  double second_sum = 0;
  int first = -1;
  int second = -1;
  base::Fiber one([&] { first = deep(1000, first_sum); });
  base::Fiber two([&] { second = deep(10, second_sum); });
  one.resume();
  two.resume();
  EXPECT_EQ(base::Fiber::current(), nullptr);
  two.resume();
  one.resume();
  ASSERT_TRUE(one.done() && two.done());
  int expected = 0;
  for (int depth = 1000; depth >= 0; --depth) expected += static_cast<char>(depth);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, 55);
  EXPECT_DOUBLE_EQ(first_sum, 500.0);
  EXPECT_DOUBLE_EQ(second_sum, 5.0);
}

TEST(Fiber, current_names_the_running_body_and_suspend_outside_does_nothing) {
  base::Fiber* seen = nullptr;
  base::Fiber fiber([&] { seen = base::Fiber::current(); });
  base::Fiber::suspend();
  fiber.resume();
  EXPECT_EQ(seen, &fiber);
  EXPECT_TRUE(fiber.done());
  fiber.resume();  // a finished fiber is not run again
}

TEST(Fiber, an_exception_caught_inside_stays_and_one_left_comes_out_of_resume) {
  bool caught_inside = false;
  base::Fiber fiber([&] {
    try {
      base::Fiber::suspend();
      throw std::runtime_error("inside");
    } catch (std::runtime_error const&) {
      caught_inside = true;
    }
    base::Fiber::suspend();
    throw std::logic_error("left");
  });
  fiber.resume();
  fiber.resume();
  EXPECT_TRUE(caught_inside);
  EXPECT_THROW(fiber.resume(), std::logic_error);
  EXPECT_TRUE(fiber.done());
}

}  // namespace
