// The blocking channel: order, waiting, deadlines and closing.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Channel, pop_waits_for_a_push) {
  auto channel = std::make_shared<base::Channel<std::unique_ptr<int>>>();
  std::thread producer([channel] {
    std::this_thread::sleep_for(20ms);
    channel->push(std::make_unique<int>(7));
  });
  auto value = channel->pop();
  producer.join();
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, 7);
}

TEST(Channel, deadlines_and_queued_values) {
  base::Channel<int> channel;
  auto start = Clock::now();
  EXPECT_EQ(channel.pop_until(start - 1s), std::nullopt);
  EXPECT_EQ(channel.pop_until(Clock::now() + 10ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 10ms);
  channel.push(1);
  EXPECT_EQ(channel.pop_until(start - 1s), 1);
}

TEST(Channel, keeps_order_from_each_producer) {
  auto channel = std::make_shared<base::Channel<std::pair<int, int>>>();
  constexpr int PRODUCERS = 4;
  constexpr int EACH = 1000;
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p)
    producers.emplace_back([channel, p] {
      for (int i = 0; i < EACH; ++i) channel->push({p, i});
    });
  std::vector<int> next(PRODUCERS, 0);
  for (int n = 0; n < PRODUCERS * EACH; ++n) {
    auto value = channel->pop();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->second, next[value->first]++);
  }
  for (auto& t : producers) t.join();
}

// As the session reads one chunk of the editor's messages: what handling
// the first of them pushes comes after all of them.
TEST(Channel, values_pushed_together_come_before_what_the_first_one_causes) {
  base::Channel<int> channel;
  EXPECT_TRUE(channel.push_all({1, 2, 3}));
  ASSERT_EQ(channel.pop(), 1);
  channel.push(10);
  EXPECT_EQ(channel.pop(), 2);
  EXPECT_EQ(channel.pop(), 3);
  EXPECT_EQ(channel.pop(), 10);
  channel.close();
  EXPECT_FALSE(channel.push_all({4, 5}));
  EXPECT_EQ(channel.pop(), std::nullopt);
}

TEST(Channel, close_drains_then_answers_nothing) {
  base::Channel<std::string> channel;
  EXPECT_TRUE(channel.push("a"));
  EXPECT_TRUE(channel.push("b"));
  channel.close();
  channel.close();
  EXPECT_FALSE(channel.push("c"));
  EXPECT_EQ(channel.pop(), "a");
  EXPECT_EQ(channel.pop_until(Clock::now() + 1h), "b");
  EXPECT_EQ(channel.pop(), std::nullopt);
  EXPECT_EQ(channel.pop_until(Clock::now() + 1h), std::nullopt);
}

TEST(Channel, close_wakes_a_waiter_promptly) {
  auto channel = std::make_shared<base::Channel<int>>();
  std::thread closer([channel] {
    std::this_thread::sleep_for(20ms);
    channel->close();
  });
  auto start = Clock::now();
  EXPECT_EQ(channel->pop_until(Clock::now() + 1h), std::nullopt);
  EXPECT_LT(Clock::now() - start, 30s);
  closer.join();
}

TEST(Channel, dropping_the_last_holder_destroys_queued_values) {
  auto counter = std::make_shared<int>(0);
  {
    auto channel = std::make_shared<base::Channel<std::shared_ptr<int>>>();
    channel->push(counter);
    channel->push(counter);
    EXPECT_EQ(counter.use_count(), 3);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
