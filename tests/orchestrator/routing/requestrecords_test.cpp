// The request records: slow requests at their thresholds, the engine's share
// of the time, the bounded file table, and the first core completion.
#include "orchestrator/routing/requestrecords.h"

#include <gtest/gtest.h>

#include <format>
#include <vector>

namespace {

using orchestrator::EndedRequest;
using orchestrator::RequestRecords;
using json = lsp::json;
using namespace std::chrono_literals;

TEST(RequestRecords, slow_requests_are_told_at_their_thresholds) {
  auto const now = std::chrono::steady_clock::now();
  RequestRecords records(now - 10s);
  // The start is set back from the one fixed `now` that `note` also gets as the end, so a
  // request's length is exactly `took` and no test time has to pass.
  auto ended = [&](std::string_view method, std::chrono::milliseconds took) {
    return EndedRequest{.method = method, .path = "/r/a.cpp", .started = now - took};
  };
  std::vector<json> slow;
  // `records.note` returns null for a request that isn't slow, so `slow` holds the reports alone,
  // in the order they were noted.
  auto note = [&](EndedRequest const& request, std::string_view outcome) {
    json detail = records.note(request, outcome, now, "clangd");
    if (!detail.is_null()) slow.push_back(std::move(detail));
  };
  // The completion threshold is inclusive: 2000 ms is reported and 1999 ms is not. Hover has a
  // higher one, as 4990 ms passes without a report and 6000 ms does not.
  note(ended("textDocument/completion", 2000ms), "result");
  note(ended("textDocument/completion", 1999ms), "result");
  note(ended("textDocument/hover", 4990ms), "result");
  auto asked = ended("textDocument/hover", 6000ms);
  // These times split the 6000 ms into three parts: 10 ms until the engine is asked, 5000 - 10 =
  // 4990 ms in the engine, and 6000 - 5000 = 1000 ms from its answer to the end.
  asked.asked_at = asked.started + 10ms;
  asked.answered_at = asked.started + 5000ms;
  asked.answered_by = "clangd";
  note(asked, "result");
  // An error counts but leaves no engine split, even though an engine answered.
  note(asked, "error");

  ASSERT_EQ(slow.size(), 3u);
  EXPECT_EQ(slow[0]["method"], "textDocument/completion");
  EXPECT_EQ(slow[0]["ms"], 2000);
  EXPECT_FALSE(slow[0].contains("queueMs"));
  EXPECT_FALSE(slow[0].contains("engineMs"));
  EXPECT_EQ(slow[1]["queueMs"], 10);
  EXPECT_EQ(slow[1]["engineMs"], 4990);
  EXPECT_EQ(slow[1]["answerMs"], 1000);
  EXPECT_EQ(slow[1]["answeredBy"], "clangd");
  EXPECT_EQ(slow[2]["outcome"], "error");
  auto const& hover = records.methods().at("textDocument/hover");
  // The three hovers are the quick one, the slow result and the error. The one split pairs the
  // engine's 4990 ms with the remaining 10 + 1000 = 1010 ms, and the error still counts for clangd
  // in `answered_by`.
  EXPECT_EQ(hover.count, 3u);
  EXPECT_EQ(hover.errors, 1u);
  ASSERT_EQ(hover.engine_split.size(), 1u);
  EXPECT_NEAR(hover.engine_split[0].first, 4990, 0.01);
  EXPECT_NEAR(hover.engine_split[0].second, 1010, 0.01);
  EXPECT_EQ(hover.answered_by.at("clangd"), 2u);
  EXPECT_EQ(records.outcomes().at("result"), 4u);
  EXPECT_EQ(records.total(), 5u);
}

TEST(RequestRecords, the_file_table_stops_growing_but_known_files_are_updated) {
  auto const now = std::chrono::steady_clock::now();
  RequestRecords records(now);
  std::string path;
  EndedRequest request{.method = "textDocument/hover", .started = now};
  // The names run from f0 to f500, one path per round, so the last one arrives when the table is
  // already full and is dropped.
  for (int i = 0; i < 501; ++i) {
    path = std::format("/r/f{}.cpp", i);
    request.path = path;
    records.note(request, "result", now, "clangd");
  }
  EXPECT_EQ(records.files().size(), RequestRecords::MOST_FILES);
  EXPECT_FALSE(records.files().contains("/r/f500.cpp"));
  // A full table refuses new paths, but f0 has been in it since the first round, so its count goes
  // from 1 to 2.
  request.path = "/r/f0.cpp";
  records.note(request, "result", now, "clangd");
  EXPECT_EQ(records.files().at("/r/f0.cpp").count, 2u);
}

TEST(RequestRecords, the_first_completion_counts_only_from_the_core_engine) {
  auto const began = std::chrono::steady_clock::now();
  RequestRecords records(began);
  // Two answers must not count: a result from another engine after 1 s, and an empty outcome from
  // the core engine after 2 s. The core's result at 3 s sets the value, measured from the time
  // given to the constructor, and the one at 4 s leaves it alone.
  EndedRequest request{.method = "textDocument/completion", .answered_by = "marnel", .started = began};
  records.note(request, "result", began + 1s, "clangd");
  records.note(EndedRequest{.method = "textDocument/completion", .answered_by = "clangd", .started = began}, "empty",
               began + 2s, "clangd");
  EXPECT_EQ(records.first_completion_seconds(), std::nullopt);
  request.answered_by = "clangd";
  records.note(request, "result", began + 3s, "clangd");
  records.note(request, "result", began + 4s, "clangd");
  EXPECT_EQ(records.first_completion_seconds(), 3.0);
  EXPECT_TRUE(records.files().empty());  // no file, no file record
}

TEST(RequestRecords, the_timed_summary_names_three_methods_and_the_core_engines_share) {
  auto const now = std::chrono::steady_clock::now();
  RequestRecords records(now);
  auto note = [&](std::string_view method, int ms, std::string_view by) {
    records.note({.method = method, .answered_by = by, .started = now - std::chrono::milliseconds(ms)}, "result", now,
                 "clangd");
  };
  EXPECT_EQ(records.timed_summary("clangd"), "");
  note("textDocument/references", 1, "clangd");
  EXPECT_EQ(records.timed_summary("clangd"), "");
  note("textDocument/completion", 40, "clangd");
  // The ten hovers take 1 to 10 ms. For an even count p50 is the upper of the two middle values,
  // here 6, and p95 is 10. The core engine answered the first four, hence 40%.
  for (int ms = 1; ms <= 10; ++ms) note("textDocument/hover", ms, ms <= 4 ? "clangd" : "marnel");
  EXPECT_EQ(records.timed_summary("clangd"),
            "completion 1 p50 40 ms p95 40 ms, 100% by the core engine \u00b7 hover 10 p50 6 ms p95 10 ms, 40% by the "
            "core engine");
  // The share is worked out against the name passed in this call, not when a request is noted, so
  // the counts and percentiles stay the same while both shares drop to 0%.
  EXPECT_EQ(
      records.timed_summary(""),
      "completion 1 p50 40 ms p95 40 ms, 0% by the core engine \u00b7 hover 10 p50 6 ms p95 10 ms, 0% by the core "
      "engine");
}

}  // namespace
