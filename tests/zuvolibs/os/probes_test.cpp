// The proot probe, thread stat lines and the Dev Drive answer: the pure
// decisions, checked on any host.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>

#include <thread>
#endif

#include "zuvolibs/os/env.h"
#include "zuvolibs/os/linux.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/process.h"
#include "zuvolibs/os/random.h"
#include "zuvolibs/os/windows.h"

namespace {

TEST(TranslatorProbe, tracer_pid) {
  struct Case {
    char const* status;
    std::int64_t tracer;
  };
  // The whole value must be a positive number. "-3", "12ab", an empty value and a number too large
  // for 64 bits each give 0, the same answer as a missing line, so 0 means no known tracer. Blanks
  // before the number and a carriage return behind it are skipped: "\t5\r" gives 5.
  Case const cases[] = {
      {"Name:\tx\nTracerPid:\t42\nUid:\t1\n", 42},
      {"TracerPid:  7", 7},
      {"TracerPid:\t0\n", 0},
      {"TracerPid:\t-3\n", 0},
      {"TracerPid:\t12ab\n", 0},
      {"TracerPid:\t\n", 0},
      {"TracerPid:\t99999999999999999999\n", 0},
      {"no line", 0},
      {"TracerPid:\t5\r\n", 5},
  };
  for (Case const& c : cases) EXPECT_EQ(os::linux::tracer_of(c.status), c.tracer) << c.status;
}

TEST(ProcessStatus, a_field_only_at_the_start_of_a_line) {
  std::string const status = "Name:\tx\nPid:\t40\nPPid:\t12\nTracerPid:\t3\n";
  EXPECT_EQ(os::linux::status_number(status, "Pid:"), 40);
  EXPECT_EQ(os::linux::status_number(status, "PPid:"), 12);
  // "Pid:" is also the tail of "TracerPid:". A plain text search would find it there and give 3;
  // the field counts only where a line begins.
  EXPECT_EQ(os::linux::status_number("TracerPid:\t3\n", "Pid:"), 0);
  EXPECT_EQ(os::linux::status_number("PPid:\t1\n", "PPid:"), 1);
}

TEST(TranslatorProbe, classification) {
  std::vector<std::string> const proot_env = {"HOME=/h", "PROOT_TMP_DIR=/t"};
  std::vector<std::string> const plain_env = {"HOME=/h"};
  struct Case {
    char const* status;
    char const* comm;
    std::vector<std::string> env;
    std::optional<std::string> answer;
  };
  std::optional<std::string> const none;
  // A tracer line decides first: tracer 0, or the unreadable "abc", gives no answer even with a
  // PROOT_ variable set. With a tracer, its trimmed name decides, so gdb is turned down despite
  // the variable and "proot-x86_64" is told as "proot". The environment is asked only when the
  // name is empty or the status is.
  Case const cases[] = {
      {"TracerPid:\t0\n", "", proot_env, none},
      {"TracerPid:\t9\n", "proot\n", plain_env, "proot"},
      {"TracerPid:\t9\n", "  proot-x86_64 \n", plain_env, "proot"},
      {"TracerPid:\t9\n", "gdb\n", proot_env, none},
      {"TracerPid:\t9\n", "", proot_env, "proot"},
      {"TracerPid:\t9\n", "", plain_env, none},
      {"", "", proot_env, "proot"},
      {"", "", plain_env, none},
      {"TracerPid:\tabc\n", "", proot_env, none},
  };
  for (Case const& c : cases) {
    os::linux::translator_facts facts{c.status, c.comm, c.env};
    EXPECT_EQ(os::linux::classify_translator(facts), c.answer) << c.status << "|" << c.comm;
  }
}

TEST(ThreadStat, parses_name_between_first_and_last_parenthesis) {
  // The times are the eleventh and twelfth numbers after the state letter. Here each number equals
  // its place, so a shift by one field would change the sum: 11 + 12 = 23 ticks of 10000000 each
  // give 230000000.
  auto plain = os::process::parse_thread_stat("123 (worker) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, 123u);
  EXPECT_EQ(plain->name, "worker");
  EXPECT_EQ(plain->cpu, (11ull + 12ull) * 10000000ull);

  // A name may itself hold blanks and parentheses, so it runs to the last ")" of the line.
  // Stopping at the first would cut it to "a (b" and shift the numbers behind it.
  auto odd = os::process::parse_thread_stat("77 (a (b) c) d) R 1 2 3 4 5 6 7 8 9 10 300 400 13\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->name, "a (b) c) d");
  EXPECT_EQ(odd->cpu, 700ull * 10000000ull);

  for (char const* bad : {"123 (w) S 1 2 3 4 5 6 7 8 9 10 11",        // too few fields
                          "123 (w) S 1 2 3 4 5 6 7 8 9 10 x 12 13",   // a time that is no number
                          "12a (w) S 1 2 3 4 5 6 7 8 9 10 11 12 13",  // an id that is no number
                          "123 w) S 1 2 3 4 5 6 7 8 9 10 11 12 13",   // no "("
                          "(w) S 1 2 3 4 5 6 7 8 9 10 11 12 13",      // nothing before "("
                          "123 (w)"})
    EXPECT_EQ(os::process::parse_thread_stat(bad), std::nullopt) << bad;
}

TEST(ProcessStat, reads_the_parent_and_the_cpu_of_the_children_waited_for) {
  // The parent is the first number after the state, the own times are numbers 11 and 12, and those
  // of the children waited for are 13 and 14, which makes 27 ticks.
  auto line = os::process::parse_process_stat("40 (clangd (x)) S 7 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->id, 40u);
  EXPECT_EQ(line->parent, 7u);
  EXPECT_EQ(line->own, 23ull * 10000000ull);
  EXPECT_EQ(line->children, 27ull * 10000000ull);
  // A thread's line may stop before the children's times; a process's may not.
  EXPECT_EQ(os::process::parse_process_stat("40 (c) S 7 2 3 4 5 6 7 8 9 10 11 12 13"), std::nullopt);
  EXPECT_EQ(os::process::parse_process_stat("40 (c) S 7 2 3 4 5 6 7 8 9 10 11 12 13 x"), std::nullopt);
}

// clangd (10) runs module workers (20, 21), one of which runs a compiler
// (30); 99 is another program's child, 50 claims to be its own parent.
TEST(ProcessStat, a_tree_counts_every_program_below_its_root) {
  std::vector<os::process::process_cpu> const table{{10, 1, 100, 5},  {20, 10, 40, 0},  {21, 10, 7, 0},
                                                    {30, 20, 300, 2}, {99, 1, 1000, 0}, {50, 50, 9, 0}};
  // Own time and children's time both count for each program found: 105 for 10, 40 for 20, 7 for
  // 21 and 302 for 30, together 454. Program 99 hangs below 1, which is not in the tree, so its
  // 1000 stays out.
  EXPECT_EQ(os::process::tree_cpu(10, table), 100u + 5 + 40 + 7 + 300 + 2);
  EXPECT_EQ(os::process::tree_cpu(20, table), 40u + 300 + 2);
  // A program that names itself as its parent is counted once. A walk that went on to every child
  // without noticing this would not end.
  EXPECT_EQ(os::process::tree_cpu(50, table), 9u);
  EXPECT_EQ(os::process::tree_cpu(77, table), 0u);
}

// Read from the system: this program is found; nothing is asked for id 0 or
// off Linux. (The engine's CPU reading shows a working child counted.)
TEST(ProcessStat, a_tree_is_read_on_linux_only) {
  auto self = os::process::self();
  ASSERT_TRUE(self);
  if (os::host() == os::platform::linux) EXPECT_TRUE(os::process::tree_cpu(self->id));
  EXPECT_EQ(os::process::tree_cpu(0), std::nullopt);
  os::detail::HostOverride windows(os::platform::windows);
  EXPECT_EQ(os::process::tree_cpu(self->id), std::nullopt);
}

TEST(ThreadStat, nothing_is_asked_for_id_zero_or_off_linux) {
  EXPECT_TRUE(os::process::threads(0).empty());
  auto self = os::process::self();
  ASSERT_TRUE(self);
  os::detail::HostOverride windows(os::platform::windows);
  EXPECT_TRUE(os::process::threads(self->id).empty());
}

TEST(DevDrive, answer_from_fsutil_output) {
  // Both known answers contain "developer volume", so those words alone cannot settle it. A text
  // that fits neither gives nullopt, which keeps "unknown" apart from "no".
  EXPECT_EQ(os::windows::dev_drive_answer("Error: This is not a developer volume."), false);
  EXPECT_EQ(os::windows::dev_drive_answer("This is a trusted developer volume."), true);
  EXPECT_EQ(os::windows::dev_drive_answer("Fehler"), std::nullopt);
}

TEST(DevDrive, no_answer_off_windows_or_without_a_drive_letter) {
  EXPECT_EQ(os::windows::on_dev_drive("C:/x"), std::nullopt);
  os::detail::HostOverride windows(os::platform::windows);
  for (char const* p : {"//srv/share/x", "relative/x", "", "C"})
    EXPECT_EQ(os::windows::on_dev_drive(p), std::nullopt) << p;
}

}  // namespace

namespace {

TEST(RandomText, hex_digits_two_per_byte) {
  EXPECT_EQ(os::random::hex(0), "");
  auto four = os::random::hex(4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->size(), 8u);
  EXPECT_EQ(four->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(os::random::hex(16), os::random::hex(16));
}

}  // namespace

namespace {

TEST(HostPlatform, detected_once_and_overridden_for_tests) {
  EXPECT_EQ(os::detail::detected_host(), os::platform::linux);
  int called = 0;
  os::on<os::platform::windows>([&](auto p) {
    static_assert(decltype(p)::value == os::platform::windows);
    ++called;
  });
  EXPECT_EQ(called, 0);
  {
    os::detail::HostOverride windows(os::platform::windows);
    os::on<os::platform::windows>([&](auto) { ++called; });
    // Adding 10 instead of 1 makes a wrong branch show in the sum: 1 means Windows alone, 10 Linux
    // alone and 11 both.
    os::on<os::platform::linux>([&](auto) { called += 10; });
  }
  EXPECT_EQ(called, 1);
  EXPECT_EQ(os::host(), os::platform::linux);
}

TEST(DevDrive, no_answer_without_system_root) {
  os::detail::HostOverride windows(os::platform::windows);
  os::env::detail::ScopedVariables vars{{"SystemRoot", std::nullopt}};
  EXPECT_EQ(os::windows::on_dev_drive("C:/Work"), std::nullopt);
}

}  // namespace

namespace {

TEST(ChildEnvironment, changes_remove_by_name_and_append_in_order) {
  using os::env::change;
  struct Case {
    os::platform host;
    std::vector<change> changes;
    std::vector<std::string> expected;
  };
  std::optional<std::string> const unset;
  // A later change drops the earlier entry and goes to the end: PATH, then A=2 remain after the
  // third change; unsetting PATH leaves A=2, and unsetting GONE does nothing. Under Windows, names
  // match without regard to case, so "path" replaces "PATH" and brings its own spelling. An empty
  // value is kept as "B=", unlike an unset one.
  Case const cases[] = {
      {os::platform::linux, {{"A", "1"}, {"PATH", "/x"}, {"A", "2"}, {"PATH", unset}, {"GONE", unset}}, {"A=2"}},
      {os::platform::linux, {{"PATH", "/x"}, {"path", "/y"}}, {"PATH=/x", "path=/y"}},
      {os::platform::windows, {{"PATH", "/x"}, {"path", "/y"}}, {"path=/y"}},
      {os::platform::windows, {{"PATH", "/x"}, {"B", ""}, {"Path", unset}}, {"B="}},
  };
  for (Case const& c : cases) {
    os::detail::HostOverride host(c.host);
    os::process::spawn_options o;
    o.clear_environment = true;
    o.environment = c.changes;
    EXPECT_EQ(os::process::detail::environment_for(o), c.expected);
  }
  // A changed inherited variable moves to the end; the others keep their order.
  auto inherited = os::env::variables();
  // Two variables are needed because the second one, inherited[1], has to come first once the
  // first has moved to the end. The count stays the same, since the entry is replaced and not
  // added.
  ASSERT_GE(inherited.size(), 2u);
  std::string first_name = inherited.front().substr(0, inherited.front().find('='));
  os::process::spawn_options inherit;
  inherit.environment = {{first_name, "changed"}};
  auto texts = os::process::detail::environment_for(inherit);
  ASSERT_EQ(texts.size(), inherited.size());
  EXPECT_EQ(texts.front(), inherited[1]);
  EXPECT_EQ(texts.back(), first_name + "=changed");
}

#if defined(__linux__)
// A process started on fewer processors than the machine has (taskset, a
// container's CPU set) may use only those: workers sized by every processor
// would crowd them.
TEST(UsableProcessors, follow_the_affinity_mask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(os::usable_processors(), static_cast<std::uint64_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  std::uint64_t narrowed = 0;
  // With 0 as its first argument sched_setaffinity narrows the calling thread alone, so using a
  // separate thread leaves the test's own mask as it was. If narrowing fails, narrowed stays 0 and
  // the check fails. The join has to come before narrowed is read, or both threads could touch it
  // at once.
  std::thread one([&] {
    cpu_set_t just;
    CPU_ZERO(&just);
    CPU_SET(first, &just);
    if (sched_setaffinity(0, sizeof just, &just) == 0) narrowed = os::usable_processors();
  });
  one.join();
  EXPECT_EQ(narrowed, 1u);
}
#endif

}  // namespace
