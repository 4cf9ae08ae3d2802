// The queue of one connection's answers: its bound, what it tells its
// owner on the line that passes it, and what its writer writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/mcp/outbox.h"

namespace {

using ai::mcp::Outbox;
using Pushed = Outbox::Pushed;

std::vector<std::string> written_by(Outbox& outbox, std::size_t fail_at = SIZE_MAX) {
  std::vector<std::string> written;
  std::stop_source never;
  outbox.run(
      [&](std::string_view line) {
        if (written.size() == fail_at) return false;
        written.emplace_back(line);
        return true;
      },
      never.get_token());
  return written;
}

TEST(Outbox, overflows_once_past_its_bound_and_drops_what_waits) {
  Outbox outbox(10);
  EXPECT_EQ(outbox.push("12345\n"), Pushed::queued);
  EXPECT_EQ(outbox.push("1234\n"), Pushed::overflowed);
  EXPECT_EQ(outbox.waiting(), 0U);
  EXPECT_EQ(outbox.push("1\n"), Pushed::dropped);
  EXPECT_TRUE(written_by(outbox).empty());
}

TEST(Outbox, a_line_past_the_bound_fits_an_empty_queue_and_a_close_writes_the_rest) {
  Outbox outbox(4);
  EXPECT_EQ(outbox.push("longer than four\n"), Pushed::queued);
  outbox.close();
  EXPECT_EQ(outbox.push("after the close\n"), Pushed::dropped);
  EXPECT_EQ(written_by(outbox), std::vector<std::string>{"longer than four\n"});
}

TEST(Outbox, a_failed_write_ends_the_writer_and_drops_the_rest) {
  Outbox outbox;
  for (std::string line : {"a\n", "b\n", "c\n"}) EXPECT_EQ(outbox.push(line), Pushed::queued);
  EXPECT_EQ(written_by(outbox, 1), std::vector<std::string>{"a\n"});
  EXPECT_EQ(outbox.waiting(), 0U);
  EXPECT_EQ(outbox.push("d\n"), Pushed::dropped);
}

}  // namespace
