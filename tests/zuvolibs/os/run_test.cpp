// Bounded runs: time limits, byte limits, pipes held open by grandchildren,
// and the standard streams seen from a child.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>

#include "runtime/interface/qrv.h"
#include "temp_dir.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/process.h"

namespace {

using namespace std::chrono_literals;
using os::process::bounds;
using os::process::spawn_options;

std::string const HELPER = OS_TEST_HELPER;

spawn_options program(std::string name, std::vector<std::string> arguments) {
  spawn_options o;
  o.program = std::move(name);
  o.arguments = std::move(arguments);
  return o;
}

bounds limits(std::chrono::milliseconds time) {
  bounds b;
  b.time_limit = time;
  return b;
}

TEST(BoundedRun, ends_in_time_with_output_and_error) {
  auto r = os::process::run(program(HELPER, {"stderr"}), limits(20000ms), "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->output, "to-out");
  EXPECT_EQ(r->error, "to-err");
  EXPECT_FALSE(r->timed_out || r->output_truncated || r->error_truncated || r->output_held_open);

  auto echoed = os::process::run(program(HELPER, {"cat"}), limits(20000ms), "fed through input");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->output, "fed through input");
  // More than a pipe holds, in pieces: every byte arrives, in order.
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) large += std::to_string(i) + ",";
  auto copied = os::process::run(program(HELPER, {"cat"}), limits(20000ms), large);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->output == large) << copied->output.size();

  auto failing = os::process::run(program(HELPER, {"exit", "7"}), limits(20000ms), std::string(1 << 20, 'i'));
  ASSERT_TRUE(failing);  // the input it never read is not an error
  EXPECT_EQ(failing->status.code, 7);
  EXPECT_FALSE(failing->status.abnormal);
}

TEST(BoundedRun, keeps_exactly_the_output_limit_of_an_endless_writer) {
  auto b = limits(1500ms);
  b.output_limit = 1048576;
  auto r = os::process::run(program("yes", {}), b, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output.size(), 1048576u);
  EXPECT_TRUE(r->output_truncated);
  EXPECT_EQ(r->output.substr(0, 4), "y\ny\n");
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->stopped);
}

// A stop ends the run as its time limit would, and says it was a stop, by
// the run's own token or by the thread's scope.
TEST(BoundedRun, a_stop_ends_the_run_and_is_told_from_a_time_out) {
  for (bool by_scope : {false, true}) {
    std::stop_source source;
    source.request_stop();
    auto b = limits(600s);
    std::optional<os::process::stop_scope> scope;
    if (by_scope)
      scope.emplace(source.get_token());
    else
      b.stop = source.get_token();
    auto r = os::process::run(program("sleep", {"600"}), b, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->timed_out) << by_scope;
    EXPECT_TRUE(r->stopped) << by_scope;
  }
}

TEST(BoundedRun, byte_limits_do_not_stop_a_program_that_ends) {
  auto b = limits(20000ms);
  b.output_limit = 1000;
  auto r = os::process::run(program(HELPER, {"write", "300000"}), b, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, std::string(1000, 'x'));
  EXPECT_TRUE(r->output_truncated);
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.success());

  b.output_limit = 0;
  auto zero = os::process::run(program(HELPER, {"write", "1"}), b, "");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->output, "");
  EXPECT_TRUE(zero->output_truncated);
}

TEST(BoundedRun, time_limit_ends_the_program_promptly) {
  auto started = std::chrono::steady_clock::now();
  auto r = os::process::run(program("sleep", {"30"}), limits(500ms), "");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_TRUE(r->status.abnormal);
  EXPECT_GE(r->duration_ms, 500);
  EXPECT_LT(took, 4s);

  // What the program started ends with it: its unit is ended at the time
  // limit, so no background process is left holding the output open.
  if ((qrv_process_props() & QRV_PROCESS_JOBS) == 0) return;
  auto family = os::process::run(program("sh", {"-c", "sleep 30 & sleep 30"}), limits(500ms), "");
  ASSERT_TRUE(family) << family.error().message();
  EXPECT_TRUE(family->timed_out);
  EXPECT_FALSE(family->output_held_open);
}

TEST(BoundedRun, input_that_is_never_read_does_not_hold_off_the_time_limit) {
  auto started = std::chrono::steady_clock::now();
  auto r = os::process::run(program("sleep", {"30"}), limits(500ms), std::string(8 << 20, 'i'));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(BoundedRun, input_is_no_longer_fed_once_the_run_has_its_result) {
  // The program ends at once; a background process keeps its input but
  // not its output and reads nothing for a while. Once the run is over the
  // rest of the input must not go on being fed to it.
  test::TempDir temp;
  std::string counted = temp.path("counted");
  std::string input(8 << 20, 'i');
  auto r = os::process::run(
      program("sh", {"-c", "exec 3<&0; (sleep 2; wc -c <&3 > \"$1\") >/dev/null 2>&1 & exit 0", "sh", counted}),
      limits(20000ms), input);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_FALSE(r->output_held_open);
  std::string text;
  for (int i = 0; i < 200 && (text.empty() || text.back() != '\n'); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(counted);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(text.empty()) << "the background reader never finished";
  EXPECT_LT(std::stoull(text), input.size()) << text;
}

TEST(BoundedRun, pipes_held_open_by_a_background_process_stop_the_wait_after_the_drain) {
  if ((qrv_process_props() & QRV_PROCESS_JOBS) == 0) GTEST_SKIP() << "this runtime has no process units";
  auto b = limits(20000ms);
  b.drain = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto r = os::process::run(program("sh", {"-c", "echo started; sleep 30 & exit 0"}), b, "");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->output_held_open);
  EXPECT_EQ(r->output, "started\n");
  EXPECT_LT(took, 3s);
}

TEST(BoundedRun, descendants_that_left_the_group_end_with_the_run) {
  if (os::host() != os::platform::linux) GTEST_SKIP() << "only Linux lets a process adopt its orphans";
  // Each command prints the process id of a sleep that has left the run's
  // process group; the run ends at its time limit, or at once with the pipes
  // held open by that sleep.
  struct Case {
    std::string command;
    bool times_out;
  };
  std::vector<Case> const cases = {
      // Its parent still runs at the time limit.
      {"setsid sleep 30 & echo $!; sleep 30", true},
      // Its parent has ended: an orphan, adopted.
      {"setsid sleep 30 & echo $!; exit 0", false},
      // Started by a subshell that is gone, while the shell runs on.
      {"( setsid sh -c 'echo $$; exec sleep 30' & ); sleep 30", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.command);
    // Room for a busy machine to start the shell and its sleep before the
    // limit.
    auto b = limits(c.times_out ? 2000ms : 20000ms);
    b.drain = 300ms;
    auto r = os::process::run(program("sh", {"-c", c.command}), b, "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->timed_out, c.times_out);
    ASSERT_FALSE(r->output.empty());
    std::uint64_t const sleeper = std::stoull(r->output);
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      auto d = os::process::describe(sleeper);
      gone = !d || d->ended;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "process " << sleeper << " outlived the run";
    if (!gone) ::kill(static_cast<pid_t>(sleeper), SIGKILL);
  }
}

TEST(BoundedRun, start_failures_are_the_result) {
  auto missing = os::process::run(program("no-such-program-anywhere", {}), limits(1000ms), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().condition, os::condition::not_found);
  EXPECT_EQ(missing.error().what, "no-such-program-anywhere is not on PATH");

  os::process::owned_unit unit;
  auto declared = program(HELPER, {});
  declared.unit = &unit;
  auto refused = os::process::run(declared, limits(1000ms), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what, "a declared process unit conflicts with own_unit or is empty");
}

TEST(StandardStreams, read_input_takes_what_is_there_and_the_end) {
  auto waiting = os::process::process::spawn([] {
    spawn_options o = program(HELPER, {"read-input", "300"});
    o.input = os::process::stream_mode::pipe;
    o.output = os::process::stream_mode::pipe;
    return o;
  }());
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->write("0123456789"));
  std::string seen;
  while (auto chunk = waiting->read_output()) {
    if (chunk->empty()) break;
    seen += *chunk;
  }
  EXPECT_EQ(seen, "10");

  auto closed = os::process::run(program(HELPER, {"read-input", "0"}), limits(20000ms), "");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->output, "end");
  auto nothing = os::process::run(program(HELPER, {"write", "0"}), limits(20000ms), "");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->output, "");
}

}  // namespace
