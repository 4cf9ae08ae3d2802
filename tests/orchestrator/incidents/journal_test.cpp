// The event journal: rolling over at 500 events while the totals keep
// counting, the order and shape of what recent() gives.
#include <gtest/gtest.h>

#include <regex>

#include "orchestrator/incidents/journal.h"

namespace {

using orchestrator::Journal;

TEST(Journal, keeps_the_newest_500_and_counts_every_event) {
  Journal journal;
  EXPECT_EQ(journal.recent(10), lsp::json::array());
  EXPECT_EQ(journal.totals(), lsp::json::object());
  for (int i = 1; i <= 501; ++i) journal.add("plan", {{"n", i}});

  auto all = journal.recent(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front()["detail"]["n"], 2);
  EXPECT_EQ(all.back()["detail"]["n"], 501);
  EXPECT_EQ(journal.totals(), (lsp::json{{"plan", 501}}));
  EXPECT_EQ(journal.recent(0), lsp::json::array());
  auto last = journal.recent(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0]["detail"]["n"], 500);
}

TEST(Journal, events_read_back_in_order_with_time_kind_and_detail) {
  Journal journal;
  journal.add("model-loaded", nullptr);
  journal.add("", {{"b", 1}});
  journal.add("incident", "x");
  auto events = journal.recent(3);
  EXPECT_EQ(lsp::dump(events[0]).substr(0, 7), "{\"at\":\"");
  EXPECT_NE(lsp::dump(events[0]).find("\"detail\":null,\"kind\":\"model-loaded\"}"), std::string::npos);
  EXPECT_EQ(events[1]["kind"], "");
  EXPECT_EQ(events[2]["detail"], "x");
  std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (auto const& event : events) EXPECT_TRUE(std::regex_match(event["at"].get<std::string>(), stamp));
  EXPECT_EQ(lsp::dump(journal.totals()), R"({"":1,"incident":1,"model-loaded":1})");
}

TEST(Journal, time_texts_are_utc_truncated) {
  using namespace std::chrono;
  auto at = sys_days{2025y / 3 / 4} + 5h + 6min + 7s + 89999us;
  EXPECT_EQ(orchestrator::utc_millis_text(at), "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(orchestrator::utc_seconds_text(at), "2025-03-04T05:06:07Z");
}

}  // namespace
