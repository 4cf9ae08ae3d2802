// The profiler: what QVRUN_PROF asks for, the tables it records into, the
// sampling and touch tracing, and the report written at the end of a run.
#include "runner/windows/prof.h"
#include "runner/adapters.h"
#include "runner/bindings.h"
#include "runtime/interface/qrv.h"
#include "tests/runner/windows/elf_image.h"
#include "tests/runner/windows/helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace testing_windows;
using namespace runner::windows;

namespace {

// The expected bits can be worked out from the rows. A non-empty value sets 0x01, and the words
// add calls 0x02, counters 0x04, perfmap 0x08, phases 0x10, samples 0x20 and touch 0x40. So
// "counters,phases" gives 0x01 + 0x04 + 0x10 = 0x15, and a value with no known word falls back to
// 0x07.
TEST(ProfOptions, the_value_parses_into_words_a_rate_and_a_directory) {
  struct Case {
    char const* value;
    int32_t bits;
    // Stays at 1000 when no rate is given, or when it is empty, zero or above 10000. With two
    // rates the later one wins, so "samples=5,samples=7" gives 7.
    uint32_t rate;
    // Holds what follows the first colon, commas included, so "/d/a,touch" stays whole even though
    // its touch also sets 0x40.
    char const* path;
  };
  Case const cases[] = {
      {"", 0, 1000, ""},
      {"yes", 0x07, 1000, ""},  // no known word: calls and counters
      {"calls", 0x03, 1000, ""},
      {"calls:C:\\out", 0x03, 1000, "C:\\out"},
      {"calls:", 0x03, 1000, ""},
      {"callsx", 0x07, 1000, ""},
      {"xcalls", 0x07, 1000, ""},
      {"Calls", 0x07, 1000, ""},  // words keep their case
      {"counters,phases", 0x15, 1000, ""},
      {"perfmap", 0x09, 1000, ""},
      {"calls:/d/a,touch", 0x43, 1000, "/d/a,touch"},  // a word after the colon counts after a comma
      {"samples=250", 0x21, 250, ""},
      {"samples=0", 0x21, 1000, ""},
      {"samples=20000", 0x21, 1000, ""},
      {"samples=5,samples=7", 0x21, 7, ""},
      {"samples=", 0x21, 1000, ""},
      {"samples=10000,touch:x", 0x61, 10000, "x"},
  };
  for (Case const& c : cases) {
    ProfOptions options;
    prof_parse(c.value, std::strlen(c.value), &options);
    EXPECT_EQ(options.bits, c.bits) << c.value;
    EXPECT_EQ(options.rate, c.rate) << c.value;
    EXPECT_STREQ(options.path, c.path) << c.value;
  }
}

// ---- Tables, in children with QVRUN_PROF set as each needs

WINDOWS_CHILD(prof_tables) {
  uint64_t value = 5;
  CHILD_EXPECT(qrv_prof_active() == 1);
  // A counter without an address is accepted with 0 but takes no slot, which the next line checks.
  CHILD_EXPECT(qrv_prof_counter("c", 1, nullptr) == 0);
  CHILD_EXPECT(prof_tables().counter_count == 0);
  // The same name 512 times still takes 512 slots, since counters are not merged by name. That
  // fills the table, and the next one gets QRV_ENOMEM.
  for (int i = 0; i < 512; ++i) CHILD_EXPECT(qrv_prof_counter("n", 1, &value) == 0);
  CHILD_EXPECT(qrv_prof_counter("n", 1, &value) == QRV_ENOMEM);
  // The two marks overlap instead of nesting: A is closed while B is still open. A counts one
  // call, and B's own close afterwards counts none.
  qrv_prof_mark("A", 1, 1);
  qrv_prof_mark("B", 1, 1);
  qrv_prof_mark("A", 1, 0);
  qrv_prof_mark("B", 1, 0);
  // A close without an open still makes an entry, which is why three marks are expected, but its
  // calls stay 0.
  qrv_prof_mark("only-closed", 11, 0);
  // Bound by reference, so the checks further down see what later calls record.
  ProfTables const& t = prof_tables();
  CHILD_EXPECT(t.mark_count == 3);
  CHILD_EXPECT(t.marks[0].calls == 1 && t.marks[1].calls == 0 && t.marks[2].calls == 0);
  // The opens outnumber the closes by one. Calls are counted at the close, so the fourth entry
  // ends at 16 and not 17.
  for (int i = 0; i < 17; ++i) qrv_prof_mark("deep", 4, 1);
  for (int i = 0; i < 16; ++i) qrv_prof_mark("deep", 4, 0);
  CHILD_EXPECT(t.marks[3].calls == 16);
  prof_add_image("same", nullptr, 1, nullptr, 0);
  // An image added again under a name already in the table updates that entry: the size goes from
  // 1 to 2, the file offset from 0 to 3, and the count stays 1.
  prof_add_image("same", nullptr, 2, "file", 3);
  CHILD_EXPECT(t.image_count == 1 && t.images[0].size == 2 && t.images[0].file_offset == 3);
  // The table keeps eight decisions. The last two of these ten are dropped without any result to
  // tell the caller.
  for (int i = 0; i < 10; ++i) prof_decision("point", "text", static_cast<uint64_t>(i));
  CHILD_EXPECT(t.decision_count == 8);
  prof_phase("admitted");
  CHILD_EXPECT(t.phase_count == 0);  // phases is off
  return 0;
}

// With the profiler off, registering a counter still answers 0, so an image sees no error; the
// table just stays empty.
WINDOWS_CHILD(prof_off) {
  uint64_t value = 5;
  CHILD_EXPECT(qrv_prof_active() == 0);
  CHILD_EXPECT(qrv_prof_counter("c", 1, &value) == 0);
  CHILD_EXPECT(prof_tables().counter_count == 0);
  CHILD_EXPECT(!prof_calls_on());
  return 0;
}

TEST(Profiler, counters_marks_images_and_decisions_keep_what_fits) {
  ChildResult r = run_child_with("prof_tables", {L"QVRUN_PROF=counters"});
  EXPECT_EQ(r.exit_code, 0u) << r.output;
  // Two ways to be off: an empty value and one of 600 characters. Parsed, a run of c's would be an
  // unknown word and turn on 0x07, as "callsx" does, so it is the length that leaves the profiler
  // off.
  for (std::wstring value : {std::wstring(L"QVRUN_PROF="), std::wstring(L"QVRUN_PROF=") + std::wstring(600, L'c')}) {
    ChildResult o = run_child_with("prof_off", {value});
    EXPECT_EQ(o.exit_code, 0u) << o.output;
  }
}

// ---- Sampling and touch tracing through the image's own calls

WINDOWS_CHILD(sample_and_touch) {
  CHILD_EXPECT(qrv_prof_props() == 3);
  // The two values tried lie just outside 1 to 10000, the range QVRUN_PROF takes for its rate as
  // well. Neither starts a session, so the end that follows has nothing to stop.
  CHILD_EXPECT(qrv_prof_sample_begin(0) == QRV_EINVAL);
  CHILD_EXPECT(qrv_prof_sample_begin(10001) == QRV_EINVAL);
  CHILD_EXPECT(qrv_prof_sample_end() == QRV_EINVAL);
  // A null buffer is an error only when room for samples is claimed with it; with a count of 0 the
  // answer is 0.
  CHILD_EXPECT(qrv_prof_sample_take(nullptr, 5) == -1);
  CHILD_EXPECT(qrv_prof_sample_take(nullptr, 0) == 0);
  CHILD_EXPECT(qrv_prof_sample_begin(1000) == 0);
  // A second begin does not restart or replace the running session.
  CHILD_EXPECT(qrv_prof_sample_begin(1000) == QRV_EAGAIN);
  // This thread stays busy until the sampler has seen it.
  static qrv_prof_sample samples[16];
  int64_t got = 0;
  // Volatile keeps the compiler from dropping the busy loop, which has no other effect.
  uint64_t volatile spin = 0;
  // Ends at the first sample. The bound is 60 seconds in nanoseconds, so a sampler that never
  // delivers fails the check below and does not hang the child.
  for (uint64_t guard = qrv_time_monotonic(); got == 0 && qrv_time_monotonic() - guard < 60'000'000'000;) {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
    got = qrv_prof_sample_take(samples, 16);
  }
  CHILD_EXPECT(got > 0);
  CHILD_EXPECT(samples[0].frame_count >= 1 && samples[0].frame_count <= 64);
  CHILD_EXPECT(samples[0].thread != 0);
  CHILD_EXPECT(qrv_prof_sample_end() == 0);
  CHILD_EXPECT(qrv_prof_sample_end() == QRV_EINVAL);

  uint64_t base = elf_load(ElfImage(), "touch-direct", "");
  CHILD_EXPECT(base != 0);
  auto* data = reinterpret_cast<void*>(qrv_alloc(8192, 4096));
  CHILD_EXPECT(qrv_prof_touch_begin(data, 4096) == QRV_EINVAL);  // not executable
  // The start is 16 bytes into a page, so the range is refused although the memory belongs to the
  // image.
  CHILD_EXPECT(qrv_prof_touch_begin(reinterpret_cast<void*>(base + 16), 4096) == QRV_EINVAL);
  CHILD_EXPECT(qrv_prof_touch_begin(reinterpret_cast<void*>(base), 0) == QRV_EINVAL);
  // None of the refused begins left a session open.
  CHILD_EXPECT(qrv_prof_touch_end() == QRV_EINVAL);
  CHILD_EXPECT(qrv_prof_touch_begin(reinterpret_cast<void*>(base), 4096) == 0);
  // Reads the traced page as data before anything in it is called. The access is volatile, so it
  // really takes place while tracing is on.
  uint64_t volatile read_only = *reinterpret_cast<uint64_t volatile*>(base + ElfLayout::answer);
  (void)read_only;
  runner::call_image(reinterpret_cast<void const*>(base + ElfLayout::answer));
  runner::call_image(reinterpret_cast<void const*>(base + ElfLayout::open));
  uint64_t touches[8] = {};
  CHILD_EXPECT(qrv_prof_touch_end() == 0);
  // Touches are taken after the trace has ended. The traced range is one page, so two calls give a
  // single touch, the page's address, and taking it empties the list.
  CHILD_EXPECT(qrv_prof_touch_take(touches, 8) == 1);
  CHILD_EXPECT(touches[0] == base);
  CHILD_EXPECT(qrv_prof_touch_take(touches, 8) == 0);
  runner::call_image(reinterpret_cast<void const*>(base + ElfLayout::answer));  // executable again
  return 0;
}

TEST(Profiler, sampling_and_touch_tracing_answer_an_images_calls) {
  ChildResult r = run_child("sample_and_touch");
  EXPECT_EQ(r.exit_code, 0u) << r.output;
}

// The runner's own session must not be disturbed by an image: begins get QRV_EAGAIN, ends get
// QRV_EINVAL as if nothing ran, and a take returns no touches.
WINDOWS_CHILD(declined_while_the_runner_samples) {
  CHILD_EXPECT(qrv_prof_sample_begin(100) == QRV_EAGAIN);
  CHILD_EXPECT(qrv_prof_sample_end() == QRV_EINVAL);
  // These arguments would be invalid in themselves; QRV_EAGAIN shows that the tool being in use is
  // decided first.
  CHILD_EXPECT(qrv_prof_touch_begin(nullptr, 0) == QRV_EAGAIN);
  CHILD_EXPECT(qrv_prof_touch_end() == QRV_EINVAL);
  uint64_t touch = 0;
  CHILD_EXPECT(qrv_prof_touch_take(&touch, 1) == 0);
  return 0;
}

TEST(Profiler, an_images_requests_are_declined_while_the_runner_uses_the_tool) {
  ChildResult r = run_child_with("declined_while_the_runner_samples", {L"QVRUN_PROF=samples,touch"});
  EXPECT_EQ(r.exit_code, 0u) << r.output;
}

// ---- The report

using StdoutEntry = decltype(&runner::Adapter<&qrv_stdout>::plain);
// Set by profiled_run before image_calls_stdout is called; until then a call through it would go
// to a null address.
StdoutEntry g_stdout_entry = nullptr;

// Image code calling the runtime through its bound import.
QRV_SYSV void image_calls_stdout() { g_stdout_entry(); }

// What a run sequence does around an image, cut to what the report shows.
WINDOWS_CHILD(profiled_run) {
  prof_phase("admitted");
  prof_decision("placement", "at a chosen address", 4096);
  uint64_t base = elf_load(ElfImage(), "profiled-image", "");
  CHILD_EXPECT(base != 0);
  prof_phase("loaded");
  prof_write_perfmap();
  prof_start();
  // The profiler is given the address, and the report shows the value found there, so the variable
  // has to live until the run ends.
  static uint64_t counter = 99;
  // The length is 5 for "libc.", 5 for the quoted word, 1 for the tab and 4 for "name": 15. The
  // quotes and the tab test the report's escaping, where the quotes get a backslash and the tab
  // becomes a question mark.
  qrv_prof_counter("libc.\"odd\"\tname", 15, &counter);
  qrv_prof_mark("startup", 7, 1);
  qrv_prof_mark("startup", 7, 0);
  prof_phase("initialised");
  runner::call_image(reinterpret_cast<void const*>(base + ElfLayout::answer));
  g_stdout_entry = reinterpret_cast<StdoutEntry>(runner::bind_lookup("qrv_stdout"));
  CHILD_EXPECT(g_stdout_entry != nullptr);
  // Goes through the bound entry once, which is where the count of 1 for qrv_stdout in the report
  // comes from.
  runner::call_image(reinterpret_cast<void const*>(&image_calls_stdout));
  // Without this wait the run could end before a sample was taken, leaving no stacks to report.
  if ((prof_option_bits() & PROF_SAMPLES) != 0) {
    uint64_t volatile spin = 0;
    for (uint64_t guard = qrv_time_monotonic();
         prof_samples_waiting() < 3 && qrv_time_monotonic() - guard < 60'000'000'000;)
      for (int i = 0; i < 100000; ++i) spin = spin + 1;
  }
  prof_phase("main");
  qrv_exit(0);
  // Reached only if qrv_exit came back, and then the status fails the parent's check.
  return 1;
}

// Puts the directory after the options' colon and returns the text of the first report found
// there. The placeholder for none makes later searches fail with a readable message.
std::string run_profiled(std::wstring const& options, TempDir const& dir) {
  ChildResult r = run_child_with("profiled_run", {L"QVRUN_PROF=" + options + L":" + dir.path()});
  EXPECT_EQ(r.exit_code, 0u) << r.output;
  for (auto const& entry : std::filesystem::directory_iterator(std::filesystem::path(dir.path()))) {
    std::string name = entry.path().filename().string();
    // "qvprof-" and ".json" take 12 characters, so a longer name has something between them, and
    // the substr cannot start before the name does.
    if (name.rfind("qvprof-", 0) == 0 && name.size() > 12 && name.substr(name.size() - 5) == ".json") {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }
  return "<no report>";
}

TEST(ProfReport, calls_and_phases_give_the_fixed_layout) {
  TempDir dir;
  std::string report = run_profiled(L"calls,counters,phases", dir);
  // Searching backwards from position 0 can match only at the start, so this compares the
  // beginning of the report. It stops before the id, whose value the test does not fix.
  EXPECT_EQ(report.rfind("{\n  \"format\": \"qvprof-1\",\n  \"image\": \"profiled-image\",\n  \"id\": ", 0), 0u)
      << report;
  EXPECT_NE(report.find("\"calls\": [\n    { \"name\": \"qrv_stdout\", \"count\": 1, \"ns\": "), std::string::npos)
      << report;
  EXPECT_NE(report.find("{ \"name\": \"libc.\\\"odd\\\"?name\", \"value\": 99 }"), std::string::npos) << report;
  EXPECT_NE(report.find("\"phases\": [\n    { \"name\": \"startup\", \"count\": 1, \"ns\": "), std::string::npos)
      << report;
  EXPECT_NE(report.find("{ \"point\": \"placement\", \"outcome\": \"at a chosen address\", \"bytes\": 4096 }"),
            std::string::npos)
      << report;
  size_t exit = report.find("{ \"name\": \"exit\", \"ns\": ");
  ASSERT_NE(exit, std::string::npos) << report;
  EXPECT_NE(report.find(" }\n  ],\n  \"runner\": [", exit), std::string::npos) << "exit is the last moment";
  // Sections of tools that were not asked for are left out altogether, not written empty.
  for (char const* absent : {"\"rate\"", "\"stacks\"", "\"timeline\"", "\"page\"", "\"touches\""})
    EXPECT_EQ(report.find(absent), std::string::npos) << absent;
  EXPECT_EQ(report.substr(report.size() - 3), "\n}\n");
}

TEST(ProfReport, samples_and_touches_fill_their_sections) {
  TempDir dir;
  std::string report = run_profiled(L"samples=500,touch", dir);
  // The child does call qrv_stdout, but these options lack the calls bit, so the list is there and
  // empty.
  EXPECT_NE(report.find("\"calls\": [],"), std::string::npos) << report;
  EXPECT_NE(report.find("\"rate\": 500,\n  \"stacks\": [\n    { \"stack\": \""), std::string::npos) << report;
  EXPECT_NE(report.find("\"timeline\": [["), std::string::npos) << report;
  EXPECT_NE(report.find("\"page\": 4096,\n  \"touches\": [\n    { \"image\": \"profiled-image\", \"offset\": 0 }"),
            std::string::npos)
      << report;
}

// The profiled child must still end with 0 when its report has nowhere to go.
TEST(ProfReport, a_directory_under_no_preopened_directory_gives_no_report_and_no_error) {
  ChildResult r = run_child_with("profiled_run", {L"QVRUN_PROF=calls:\\\\nowhere\\share"});
  EXPECT_EQ(r.exit_code, 0u) << r.output;
}

}  // namespace
