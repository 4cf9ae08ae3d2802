#include "engine/clangd/ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/engine/clangd/fake_host.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using Verdict = CrashLedger::Verdict;

CrashLedger::Time const T = CrashLedger::Time(std::chrono::microseconds(std::int64_t{1'800'000'000} * 1'000'000));

TEST(CrashLedger, terms_and_verdicts) {
  CrashLedger ledger;
  auto& first = ledger.exited("/a.cpp", "/a.cpp", "E", "SIGSEGV (signal 11)", "c1", "", T);
  EXPECT_EQ(first.exits, 1);
  EXPECT_EQ(first.term, 2);
  EXPECT_EQ(first.retry_at, T + 120s);
  EXPECT_EQ(ledger.verdict("/a.cpp", "E", T + 119s, "c1", ""), Verdict::hold);
  EXPECT_EQ(ledger.verdict("/a.cpp", "E", T + 120s, "c1", ""), Verdict::retry);  // one exit: back after its term
  EXPECT_EQ(ledger.verdict("/a.cpp", "other", T, "c1", ""), Verdict::clear);
  EXPECT_EQ(ledger.verdict("/b.cpp", "E", T, "c1", ""), Verdict::clear);

  auto& second = ledger.exited("/a.cpp", "/a.cpp", "E", "x", "c1", "m", T + 1h);
  EXPECT_EQ(second.term, 4);
  EXPECT_EQ(second.first_at, T);
  EXPECT_EQ(ledger.verdict("/a.cpp", "E", T + 2h, "c1", "m"), Verdict::hold);  // nothing changed
  EXPECT_EQ(ledger.verdict("/a.cpp", "E", T + 2h, "c2", "m"), Verdict::retry);
  EXPECT_EQ(ledger.verdict("/a.cpp", "E", T + 2h, "c1", "n"), Verdict::retry);
  ledger.try_all_again();
  EXPECT_EQ(ledger.verdict("/a.cpp", "E", T + 1h, "c1", "m"), Verdict::retry);

  std::vector<std::int64_t> terms;
  for (int i = 0; i < 6; ++i) terms.push_back(ledger.exited("/a.cpp", "/a.cpp", "E", "x", "", "", T).term);
  EXPECT_EQ(terms, (std::vector<std::int64_t>{8, 16, 60, 1440, 1440, 1440}));
  // Another executable starts the count again.
  auto& fresh = ledger.exited("/a.cpp", "/a.cpp", "F", "x", "", "", T + 3h);
  EXPECT_EQ(fresh.exits, 1);
  EXPECT_EQ(fresh.first_at, T + 3h);
}

TEST(CrashLedger, prune_keeps_thirty_days_and_the_current_engine) {
  CrashLedger ledger;
  ledger.exited("/old", "/old", "E", "x", "", "", T);
  ledger.exited("/older", "/older", "E", "x", "", "", T - 1s);
  ledger.exited("/other", "/other", "F", "x", "", "", T + 10 * 24h);
  EXPECT_TRUE(ledger.prune("E", T + 30 * 24h));
  EXPECT_EQ(ledger.keys(), std::vector<std::string>{"/old"});
  EXPECT_FALSE(ledger.prune("E", T + 30 * 24h));
}

TEST(CrashLedger, reads_only_what_it_can_trust) {
  struct Case {
    char const* text;
    std::vector<std::string> keys;
  } const cases[] = {
      {R"({"version": 2, "files": {"/a": {"file": "/a", "engine": "E", "exits": 1}}})", {}},
      {R"({"version": "1", "files": {"/a": {"file": "/a", "engine": "E", "exits": 1}}})", {}},
      {R"({"version": true, "files": {"/a": {"file": "/a", "engine": "E", "exits": 1}}})", {"/a"}},
      {R"({"version": 1.7, "files": {"/a": {"file": "/a", "engine": "E", "exits": 1}}})", {"/a"}},
      {R"({"version": 1, "files": {"/a": {"file": "/a", "engine": "E", "exits": 0},
                                   "/b": {"file": "/b", "engine": "", "exits": 1},
                                   "/c": {"file": "/c", "engine": "E", "exits": 1.0},
                                   "/d": 3,
                                   "/e": {"file": "/e", "engine": "E", "exits": 2}}})",
       {"/e"}},
      {R"({"version": 1, "files": []})", {}},
  };
  for (auto const& c : cases) {
    CrashLedger ledger;
    ledger.from_json(nlohmann::json::parse(c.text));
    EXPECT_EQ(ledger.keys(), c.keys) << c.text;
  }
}

TEST(CrashLedger, file_round_trip_with_bytes_that_are_not_utf_8) {
  std::string const dir = unique_directory("ledger-");
  std::string const path = dir + "/crash-ledger.json";
  std::string const odd = "/src/caf\xE9.cpp";  // Latin-1, not UTF-8
  CrashLedger ledger;
  ledger.exited(odd, odd, "E", "SIGSEGV (signal 11)", "c", "", T);
  ledger.exited("/src/\xC3\xA9t\xC3\xA9.cpp", "/src/\xC3\xA9t\xC3\xA9.cpp", "E", "x", "", "", T + 1500ms);
  ASSERT_TRUE(write_crash_ledger(path, ledger));
  auto text = os::fs::read(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_NE(text->find("\"/src/\xC3\xA9t\xC3\xA9.cpp\""), std::string::npos);  // valid UTF-8 stays readable
  EXPECT_LT(text->find("closureAtLastExit"), text->find("condition"));
  auto back = read_crash_ledger(path);
  EXPECT_FALSE(back.damaged);
  ASSERT_NE(back.ledger.find(odd), nullptr);
  EXPECT_EQ(back.ledger.find(odd)->file, odd);
  EXPECT_EQ(back.ledger.find(odd)->term, 2);
  EXPECT_EQ(back.ledger.find(odd)->retry_at, T + 120s);
  EXPECT_EQ(back.ledger.find("/src/\xC3\xA9t\xC3\xA9.cpp")->last_at, T + 1s);  // whole seconds

  // The last entry gone: the file goes too.
  back.ledger.entries.clear();
  ASSERT_TRUE(write_crash_ledger(path, back.ledger));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(read_crash_ledger(path).damaged);  // missing is not damaged
}

TEST(CrashLedger, damaged_file_is_kept_aside_and_a_fresh_ledger_starts) {
  std::string const dir = unique_directory("ledger-");
  std::string const path = dir + "/crash-ledger.json";
  std::string const damaged = "{\"version\": 1, \"files\": {\"/a\": {\"fi";
  ASSERT_TRUE(os::fs::write(path, damaged));
  auto read = read_crash_ledger(path);
  EXPECT_TRUE(read.damaged);
  EXPECT_TRUE(read.ledger.empty());
  EXPECT_EQ(read.set_aside, path + ".damaged");
  EXPECT_EQ(os::fs::read(read.set_aside).value_or(""), damaged);
  read.ledger.exited("/b", "/b", "E", "x", "", "", T);
  ASSERT_TRUE(write_crash_ledger(path, read.ledger));
  EXPECT_EQ(read_crash_ledger(path).ledger.keys(), std::vector<std::string>{"/b"});
  EXPECT_EQ(os::fs::read(read.set_aside).value_or(""), damaged);
}

}  // namespace
}  // namespace engine::clangd
