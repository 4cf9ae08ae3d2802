// An exit waiting for its settlement: it waits for the end of its clangd,
// END_WAIT after it was noticed at the latest, is settled once, and a start
// that ended early counts until clangd answers.
#include "engine/clangd/settlement.h"

#include <gtest/gtest.h>

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;

GuardTime const T0{};

TEST(ExitSettlement, an_exit_waits_for_the_end_of_its_clangd_and_is_settled_once) {
  ExitSettlement exits;
  EXPECT_EQ(exits.take(), std::nullopt);
  EXPECT_FALSE(exits.awaits(4));
  PendingExit exit;
  exit.generation = 4;
  exit.unanswered = {"textDocument/hover"};
  exits.noticed(std::move(exit), T0);
  EXPECT_TRUE(exits.awaits(4));
  EXPECT_FALSE(exits.awaits(5));
  EXPECT_EQ(exits.settle_at(), T0 + ExitSettlement::END_WAIT);
  EXPECT_FALSE(exits.due(T0 + ExitSettlement::END_WAIT - 1ms));
  EXPECT_TRUE(exits.due(T0 + ExitSettlement::END_WAIT));
  // Left to the reaper, no time settles it.
  exits.leave_to_reaper();
  EXPECT_FALSE(exits.due(T0 + 1h));
  EXPECT_TRUE(exits.awaits(4));
  std::optional<PendingExit> taken = exits.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->generation, 4);
  EXPECT_EQ(taken->unanswered, std::vector<std::string>{"textDocument/hover"});
  EXPECT_EQ(exits.take(), std::nullopt);
  EXPECT_FALSE(exits.awaits(4));

  exits.noticed(PendingExit{}, T0 + 1s);
  exits.drop();  // a full volume: nothing is settled
  EXPECT_EQ(exits.take(), std::nullopt);
  EXPECT_EQ(exits.settle_at(), std::nullopt);
}

TEST(ExitSettlement, last_words_are_taken_once_and_early_exits_count_in_a_row) {
  ExitSettlement exits;
  exits.kept_read("/c/m.pcm", os::fs::stamp{1, 10});
  exits.kept_read("/c/m.pcm", os::fs::stamp{2, 20});  // read again: the last stamp counts
  ASSERT_EQ(exits.kept_reads().size(), 1u);
  EXPECT_EQ(exits.kept_reads().at("/c/m.pcm"), (os::fs::stamp{2, 20}));
  exits.forget_kept_reads();
  EXPECT_TRUE(exits.kept_reads().empty());

  EXPECT_EQ(exits.early_exit(), 1u);
  EXPECT_EQ(exits.early_exit(), 2u);
  exits.initialized();
  EXPECT_EQ(exits.early_exits(), 0u);
  EXPECT_EQ(exits.last_exit(), nullptr);
  exits.settled({{"exitCode", 3}});
  EXPECT_EQ(exits.last_exit()["exitCode"], 3);
}

// clangd's own report names the file and keeps its stack and exception; the
// runner's fills in a report without a file. Four generations are kept.
TEST(ExitSettlement, crash_reports_are_kept_by_generation_and_the_runner_fills_in) {
  ExitSettlement exits;
  exits.crash_context(1, {"Build AST", "/p/a.cpp", "", {"#0 clangd"}});
  exits.runner_fault(1, "SIGSEGV", {"clangd+0x10"});
  ASSERT_NE(exits.crash_context_of(1), nullptr);
  EXPECT_EQ(*exits.crash_context_of(1), (CrashContext{"Build AST", "/p/a.cpp", "SIGSEGV", {"#0 clangd"}}));
  exits.crash_context(2, {"", "", "0xC0000005", {"#0 clangd"}});
  exits.runner_fault(2, "access violation", {"clangd+0x20"});
  EXPECT_EQ(*exits.crash_context_of(2), (CrashContext{"", "", "access violation", {"clangd+0x20"}}));
  exits.runner_fault(3, "SIGBUS", {});
  EXPECT_EQ(exits.crash_context_of(3)->exception, "SIGBUS");
  for (std::int32_t generation = 4; generation <= 5; ++generation) exits.crash_context(generation, {});
  EXPECT_EQ(exits.crash_context_of(1), nullptr);
  for (std::int32_t generation = 2; generation <= 5; ++generation)
    EXPECT_NE(exits.crash_context_of(generation), nullptr) << generation;
}

}  // namespace
}  // namespace engine::clangd
