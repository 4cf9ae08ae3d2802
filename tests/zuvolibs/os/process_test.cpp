// Starting programs, their streams, waiting and ending, grants and units,
// through real child processes: the test helper and a few system tools.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/interface/qrv.h"
#include "temp_dir.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/process.h"

namespace {

using namespace std::chrono_literals;
using os::process::process;
using os::process::spawn_options;
using os::process::stream_mode;

// The tests also build expected texts from this path. They need it absolute: one splits it into
// folder and name for a PATH search, another puts "/" in front to get a UNC spelling.
std::string const HELPER = OS_TEST_HELPER;

// The streams keep the defaults of spawn_options, so a test that reads the child's output has to
// set a pipe itself or go through piped.
spawn_options helper(std::vector<std::string> arguments) {
  spawn_options o;
  o.program = HELPER;
  o.arguments = std::move(arguments);
  return o;
}

spawn_options piped(spawn_options o) {
  o.input = stream_mode::pipe;
  o.output = stream_mode::pipe;
  o.error = stream_mode::pipe;
  return o;
}

// Reads until the child's side of the pipe is closed, waiting as long as that takes. An error ends
// it just like the end of the output, so a failed read shows only as a text that is too short. The
// error stream is not read meanwhile: a child that fills a separate pipe there would block, and so
// would this loop.
std::string drain_output(process& p, std::vector<std::size_t>* sizes = nullptr) {
  std::string all;
  while (true) {
    auto chunk = p.read_output();
    if (!chunk || chunk->empty()) return all;
    if (sizes) sizes->push_back(chunk->size());
    all += *chunk;
  }
}

// Empty lines are kept, but a final newline opens no further one: "a\n\n" gives "a" and "". The
// test of argument zero needs this to see an empty last argument.
std::vector<std::string> lines(std::string const& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A program that has ended may still be described for a while, so the ended flag counts as gone
// too.
bool process_gone(std::uint64_t id) {
  auto d = os::process::describe(id);
  return !d || d->ended;
}

TEST(Spawn, pipes_carry_input_and_output) {
  auto p = process::spawn(piped(helper({"cat"})));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_NE(p->id(), 0u);
  ASSERT_TRUE(p->write(""));
  ASSERT_TRUE(p->write("hello, child"));
  // The child sees the end of its input only after this; without it, drain_output below would wait
  // for an output that does not end.
  p->close_input();
  auto after = p->write("more");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().condition, os::condition::closed);
  EXPECT_EQ(after.error().what, "writing to a program's input");
  EXPECT_EQ(drain_output(*p), "hello, child");
  EXPECT_EQ(p->read_error(), "");
  auto status = p->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Spawn, output_is_read_in_chunks_then_the_end) {
  auto p = process::spawn(piped(helper({"write", "40000"})));
  ASSERT_TRUE(p);
  std::vector<std::size_t> sizes;
  // 40000 bytes need at least three reads, as two chunks of 16384 hold only 32768. The read after
  // the end gives empty text again instead of an error.
  EXPECT_EQ(drain_output(*p, &sizes).size(), 40000u);
  for (std::size_t s : sizes) EXPECT_LE(s, 16384u);
  EXPECT_EQ(p->read_output(), "");
}

TEST(Spawn, error_into_output_shares_one_pipe) {
  auto o = helper({"stderr"});
  o.output = stream_mode::pipe;
  o.error = stream_mode::into_output;
  auto p = process::spawn(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->read_error(), "");  // not a pipe of its own: the end at once
  EXPECT_EQ(drain_output(*p), "to-outto-err");

  auto q = process::spawn(piped(helper({"stderr"})));
  ASSERT_TRUE(q);
  EXPECT_EQ(drain_output(*q), "to-out");
  EXPECT_EQ(q->read_error(), "to-err");

  auto n = helper({"stderr"});
  n.output = stream_mode::null;
  n.error = stream_mode::into_output;
  auto r = process::spawn(n);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->wait()->success());
}

TEST(Spawn, argument_zero_is_the_resolved_path_unless_given) {
  std::string directory = std::filesystem::path(HELPER).parent_path();
  std::string name = std::filesystem::path(HELPER).filename();
  // The first entry does not exist, so the search has to go on to the second. The bare name then
  // reaches the child as the full path in argument zero, until argv0 puts another text there
  // without changing what is started.
  os::env::detail::ScopedVariables path{{"PATH", "/nonexistent:" + directory}};
  auto bare = helper({"args", "a b", ""});
  bare.program = name;
  bare.output = stream_mode::pipe;
  auto p = process::spawn(bare);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(lines(drain_output(*p)), (std::vector<std::string>{HELPER, "args", "a b", ""}));

  bare.argv0 = "renamed";
  auto q = process::spawn(bare);
  ASSERT_TRUE(q);
  EXPECT_EQ(lines(drain_output(*q))[0], "renamed");
}

TEST(Spawn, environment_changes_apply_in_order) {
  auto o = helper({"env"});
  o.output = stream_mode::pipe;
  o.clear_environment = true;
  // Step by step: A=1, PATH=/x, B=2; then A=3 drops the first A and goes behind B; PATH is removed
  // again, and GONE was not there to remove. That leaves B=2, A=3 in this order.
  o.environment = {{"A", "1"}, {"PATH", "/x"}, {"B", "2"}, {"A", "3"}, {"PATH", std::nullopt}, {"GONE", std::nullopt}};
  auto p = process::spawn(o);
  ASSERT_TRUE(p);
  std::vector<std::string> own;
  for (auto const& line : lines(drain_output(*p)))
    if (!line.starts_with("QRV_")) own.push_back(line);  // what the runtime adds for itself
  EXPECT_EQ(own, (std::vector<std::string>{"B=2", "A=3"}));

  o.clear_environment = false;
  o.environment = {{"MARNEL_TEST_BINARY_DIR", "changed"}};
  auto q = process::spawn(o);
  ASSERT_TRUE(q);
  auto inherited = lines(drain_output(*q));
  // The count of one shows that no inherited copy is left beside the changed value, and the last
  // place shows that changes are appended.
  EXPECT_EQ(std::count(inherited.begin(), inherited.end(), "MARNEL_TEST_BINARY_DIR=changed"), 1);
  EXPECT_EQ(inherited.back(), "MARNEL_TEST_BINARY_DIR=changed");
}

TEST(Spawn, a_cleared_environment_reaches_the_child_empty) {
  // The cases where the list handed to the runtime ends up with no entries.
  std::vector<std::vector<os::env::change>> const cases = {{},
                                                           {{"HOME", std::nullopt}},
                                                           {{"PATH", std::nullopt}, {"MARNEL_GONE", std::nullopt}},
                                                           {{"A", "1"}, {"A", std::nullopt}}};
  for (auto const& changes : cases) {
    auto o = helper({"env"});
    o.output = stream_mode::pipe;
    o.clear_environment = true;
    o.environment = changes;
    auto p = process::spawn(o);
    ASSERT_TRUE(p);
    // An empty list must not be taken for "inherit everything", or the child would print this
    // program's own variables here.
    std::vector<std::string> own;
    for (auto const& line : lines(drain_output(*p)))
      if (!line.starts_with("QRV_")) own.push_back(line);
    EXPECT_EQ(own, std::vector<std::string>{}) << changes.size() << " changes";
  }
}

TEST(Spawn, working_directory) {
  test::TempDir temp;
  auto o = helper({"pwd"});
  o.output = stream_mode::pipe;
  o.working_directory = temp.root();
  auto p = process::spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(drain_output(*p), temp.path());

  o.working_directory = "/";  // a preopened directory itself
  auto q = process::spawn(o);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(drain_output(*q), "/");

  o.working_directory = temp.path("missing");
  auto r = process::spawn(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().condition, os::condition::not_found);
  EXPECT_EQ(r.error().what, "starting " + HELPER + " in " + temp.path("missing"));
}

TEST(Spawn, refusals_come_with_their_texts) {
  struct Case {
    spawn_options options;
    int condition;
    std::string what;
  };
  auto into = [](stream_mode in, stream_mode out) {
    spawn_options o;
    // This program does not exist, yet the first three rows expect a complaint about the streams.
    // That shows the streams are checked before the program is looked up; only the row with usable
    // streams gets as far as PATH.
    o.program = "no-such-program-anywhere";
    o.input = in;
    o.output = out;
    return o;
  };
  spawn_options unit_and_own = helper({});
  os::process::owned_unit unit;
  unit_and_own.unit = &unit;
  unit_and_own.own_unit = true;
  spawn_options too_many = helper({});
  too_many.grants.emplace();
  // Each grant gets its own name, /g0 to /g16, and the existing folder "/", so neither a double
  // name nor a missing folder can cause the refusal.
  for (int i = 0; i < 17; ++i) too_many.grants->push_back({"/g" + std::to_string(i), "/", false, false, {}});
  Case const cases[] = {
      {into(stream_mode::into_output, stream_mode::inherit), 1,
       "a program's input cannot be an output of this program"},
      {into(stream_mode::into_error, stream_mode::inherit), 1, "a program's input cannot be an output of this program"},
      {into(stream_mode::inherit, stream_mode::into_output), 1, "a program's output cannot be its own output"},
      {into(stream_mode::inherit, stream_mode::inherit), 9, "no-such-program-anywhere is not on PATH"},
      {unit_and_own, 1, "a declared process unit conflicts with own_unit or is empty"},
  };
  for (Case const& c : cases) {
    auto p = process::spawn(c.options);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().condition, c.condition);
    EXPECT_EQ(p.error().what, c.what);
    EXPECT_EQ(p.error().code, 0);
  }
  {
    // Under the Windows rules the texts spell paths with forward slashes.
    // "//" + the helper is a UNC path the real file system still reads.
    os::detail::HostOverride windows(os::platform::windows);
    spawn_options elsewhere = helper({});
    elsewhere.program = "/" + HELPER;
    elsewhere.working_directory = "E:\\no\\where";
    auto p = process::spawn(elsewhere);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().what, "starting /" + HELPER + ": E:/no/where is beneath no directory this program was given");
  }
  if ((qrv_process_props() & QRV_PROCESS_GRANTS) != 0) {
    auto p = process::spawn(too_many);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().condition, os::condition::invalid_argument);
    EXPECT_EQ(p.error().what, "starting " + HELPER);
  }
}

TEST(Handle, waits_reap_once_and_ends_are_abnormal) {
  auto p = process::spawn(helper({"exit", "3"}));
  ASSERT_TRUE(p);
  auto first = p->wait();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, 3);
  EXPECT_FALSE(first->abnormal);
  EXPECT_FALSE(first->success());
  EXPECT_EQ(p->wait()->code, 3);
  p->terminate();  // reaped: nothing to end
  // The outer value tells whether asking worked, the inner one whether the program has ended. The
  // first wait already reaped the child, so the status has to come from what the handle kept.
  EXPECT_EQ(p->try_wait()->value().code, 3);

  auto s = process::spawn(helper({"sleep", "20000"}));
  ASSERT_TRUE(s);
  // A wait of 0 only looks. A result that holds nothing means still running and is no failure.
  auto running = s->wait_for(0ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  s->terminate();
  auto ended = s->wait_for(5000ms);
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_TRUE((*ended)->abnormal);

  auto k = process::spawn(helper({"sleep", "20000"}));
  ASSERT_TRUE(k);
  k->kill();
  EXPECT_TRUE(k->wait()->abnormal);

  // Code 0 is not enough for success: a program that ended abnormally does not count.
  EXPECT_TRUE((os::process::exit_status{0, false}.success()));
  EXPECT_FALSE((os::process::exit_status{0, true}.success()));
}

TEST(Handle, empty_handles_are_harmless) {
  process empty;
  EXPECT_EQ(empty.id(), 0u);
  EXPECT_EQ(empty.read_output(), "");
  EXPECT_EQ(empty.write("x").error().condition, os::condition::closed);
  auto waited = empty.wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().what, "waiting for no program");
  EXPECT_EQ(waited.error().condition, os::condition::invalid_argument);
  // With no program to wait for, this is an error and not the empty result that means still
  // running.
  EXPECT_FALSE(empty.wait_for(1ms));
  empty.terminate();
  empty.kill();
  empty.detach();
  empty.close_input();
}

TEST(Handle, dropping_a_running_program_ends_it_and_detach_lets_it_live) {
  std::uint64_t dropped_id = 0;
  {
    auto p = process::spawn(helper({"sleep", "20000"}));
    ASSERT_TRUE(p);
    // Only one handle owns the program. After the move p has id 0, and the end of the block drops
    // moved, which ends the child; the id is kept outside to ask about it afterwards.
    process moved = std::move(*p);
    EXPECT_EQ(p->id(), 0u);
    dropped_id = moved.id();
  }
  EXPECT_TRUE(process_gone(dropped_id));

  // Long enough that a loaded machine cannot let it end by itself before
  // the check; ended through the runtime afterwards.
  auto d = process::spawn(helper({"sleep", "20000"}));
  ASSERT_TRUE(d);
  std::uint64_t detached_id = d->id();
  d->detach();
  EXPECT_EQ(d->id(), 0u);
  {
    // Moving and dropping a detached handle must leave the program alone, since the handle no
    // longer owns one.
    process gone = std::move(*d);
  }
  // The answer is taken first, then the child is ended, and the assertions come last. A failing
  // ASSERT leaves the test at once, and the child, which no handle owns any more, would be left
  // sleeping.
  auto still = os::process::describe(detached_id);
  qrv_process opened = 0;
  if (qrv_process_open_id(detached_id, &opened) == QRV_OK) {
    qrv_process_terminate(opened);
    qrv_process_close(opened);
  }
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->ended);
}

TEST(Units, kill_ends_every_program_of_a_declared_unit) {
  if ((qrv_process_props() & QRV_PROCESS_JOBS) == 0) GTEST_SKIP() << "this runtime has no process units";
  os::process::owned_unit unit;
  auto o = helper({"sleep", "20000"});
  o.unit = &unit;
  auto a = process::spawn(o);
  auto b = process::spawn(o);
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  a->kill();
  EXPECT_TRUE(a->wait()->abnormal);
  // Nothing was sent to b itself; it ends because killing a ends the unit they share.
  auto other = b->wait_for(5000ms);
  ASSERT_TRUE(other && other->has_value());
  EXPECT_TRUE((*other)->abnormal);

  os::process::owned_unit retired;
  retired.shared()->retired = true;
  o.unit = &retired;
  auto refused = process::spawn(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().condition, os::condition::closed);
  EXPECT_EQ(refused.error().what, "a retired process unit accepts no new program");
}

TEST(Grants, the_child_sees_exactly_its_grants_under_their_names) {
  if ((qrv_process_props() & QRV_PROCESS_GRANTS) == 0) GTEST_SKIP() << "this runtime grants no directories";
  test::TempDir temp;
  std::filesystem::create_directories(temp.path("a/sub"));
  // The four names try the matching. "/w/subway" begins with the text "/w/sub" but does not lie in
  // that folder, so it falls to "/w" as "subway"; "/w/sub/f" goes to the deeper grant; "/w" itself
  // is "."; "/elsewhere" has no grant.
  auto o = helper({"locate", "/w/subway", "/w/sub/f", "/w", "/elsewhere"});
  o.output = stream_mode::pipe;
  o.grants = std::vector<os::process::grant>{{"/w", temp.root() / "a", false, false, {}},
                                             {"/w/sub", temp.root() / "a/sub", false, false, {}}};
  o.working_directory = temp.root() / "a";
  auto p = process::spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(lines(drain_output(*p)), (std::vector<std::string>{"/w subway", "/w/sub f", "/w .", "none"}));

  auto missing = helper({});
  missing.grants = std::vector<os::process::grant>{{"/w", "/no/such/dir", false, false, {}}};
  auto q = process::spawn(missing);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().what, "granting /no/such/dir");
}

// A grant held to the folder its name holds: a link in that place, which a
// program that may write beside it could have put there, is refused; the
// folder itself, and the same link in a plain grant, are granted.
TEST(Grants, a_grant_without_links_refuses_a_link_in_its_place) {
  if ((qrv_process_props() & QRV_PROCESS_GRANTS) == 0) GTEST_SKIP() << "this runtime grants no directories";
  test::TempDir temp;
  std::filesystem::create_directories(temp.path("cache"));
  std::filesystem::create_directories(temp.path("home"));
  std::filesystem::create_directory_symlink(temp.path("home"), temp.path("swapped"));
  struct Case {
    char const* name;
    bool no_link;
    bool granted;
  };
  // The link is tried with and without no_link, all else equal, so the flag alone explains the
  // refusal; the real folder shows that the flag does not refuse everything.
  for (Case const& c : {Case{"cache", true, true}, Case{"swapped", true, false}, Case{"swapped", false, true}}) {
    auto o = helper({"locate", "/w"});
    o.output = stream_mode::pipe;
    std::filesystem::path const folder = temp.path(c.name);
    o.grants = std::vector<os::process::grant>{{"/w", folder, false, false, {}, c.no_link}};
    auto p = process::spawn(o);
    EXPECT_EQ(p.has_value(), c.granted) << c.name << " " << c.no_link;
    if (p) {
      EXPECT_EQ(lines(drain_output(*p)), std::vector<std::string>{"/w ."}) << c.name;
    } else {
      EXPECT_EQ(p.error().what, "granting " + os::fs::detail::slashed(folder) + ": a link stands in its place");
    }
  }
}

TEST(Grants, read_only_grant_refuses_writes) {
  if ((qrv_process_props() & QRV_PROCESS_GRANTS) == 0) GTEST_SKIP() << "this runtime grants no directories";
  test::TempDir temp;
  auto o = helper({"write-file", "/w/f", "x"});
  o.output = stream_mode::pipe;
  o.grants = std::vector<os::process::grant>{{"/w", temp.root(), true, false, {}}};
  o.working_directory = temp.root();
  auto p = process::spawn(o);
  // Only not_supported skips the test; a start that fails for another reason is caught by the next
  // line.
  if (!p && p.error().condition == os::condition::not_supported) GTEST_SKIP() << p.error().message();
  ASSERT_TRUE(p) << p.error().message();
  // The child reports this itself: the program starts, and it is the write that is refused. The
  // file is then looked for from outside as well.
  EXPECT_EQ(drain_output(*p), "writing /w/f: permission denied");
  EXPECT_FALSE(std::filesystem::exists(temp.path("f")));
}

TEST(Descriptions, self_describe_and_threads) {
  auto me = os::process::self();
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_NE(me->id, 0u);
  auto described = os::process::describe(me->id);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->id, me->id);
  EXPECT_EQ(described->started, me->started);
  EXPECT_FALSE(described->ended);

  auto none = os::process::describe(4000000000u);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().condition, os::condition::not_found);
  EXPECT_EQ(none.error().what, "asking about program 4000000000");

  // A second thread, alive until the list is taken.
  std::atomic<bool> listed{false};
  // The wait returns once the value is no longer false, also when it changed before the thread got
  // here, so the wake-up cannot be missed. The store has to come before notify_all: a woken thread
  // looks again and would go back to sleep on false.
  std::thread extra([&listed] { listed.wait(false); });
  auto list = os::process::threads(me->id);
  listed = true;
  listed.notify_all();
  extra.join();
  EXPECT_GE(list.size(), 2u);
  bool main_found = false;
  // On Linux the first thread has the id of its process.
  for (auto const& t : list) main_found |= t.id == me->id;
  EXPECT_TRUE(main_found);
}

}  // namespace
