// The jobs of a workspace as a part: ids in order and never given twice, a
// job that stays where it is while others come and go, deadlines, and the
// editor's cancellation of written and unwritten jobs.
#include "orchestrator/routing/requestjobs.h"

#include <gtest/gtest.h>

namespace {

using orchestrator::RequestJob;
using orchestrator::RequestJobs;
using json = lsp::json;
using namespace std::chrono_literals;

TEST(RequestJobs, ids_come_in_order_and_an_ended_job_stays_gone) {
  RequestJobs jobs;
  auto [first, a] = jobs.open();
  auto [second, b] = jobs.open();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  jobs.remove(second);
  // A late answer for the ended job finds nothing, not the next job.
  auto [third, c] = jobs.open();
  EXPECT_EQ(third, 3u);
  EXPECT_EQ(jobs.find(second), nullptr);
  EXPECT_EQ(jobs.find(third), &c);
  EXPECT_EQ(jobs.oldest(), first);
  jobs.remove(first);
  jobs.remove(first);
  EXPECT_EQ(jobs.oldest(), third);
  EXPECT_EQ(jobs.size(), 1u);
}

TEST(RequestJobs, a_job_and_its_view_stay_in_place_while_others_come_and_go) {
  // Engines hold the view, which points into the job's own fields.
  RequestJobs jobs;
  auto [id, job] = jobs.open();
  job.method = "textDocument/hover";
  job.params = json{{"a", 1}};
  job.path = "/p/a.cpp";
  job.text = "int a;";
  job.view = engine::RequestView{job.method, &job.params, job.path, job.text};
  for (int i = 0; i < 200; ++i) jobs.open();
  for (std::uint64_t other = 2; other <= 201; other += 2) jobs.remove(other);
  RequestJob const* found = jobs.find(id);
  ASSERT_EQ(found, &job);
  EXPECT_EQ(found->view.params, &found->params);
  EXPECT_EQ(found->view.path.data(), found->path.data());
  EXPECT_EQ(found->view.text, "int a;");
}

TEST(RequestJobs, deadlines_give_the_earliest_and_the_jobs_whose_time_has_come_in_order) {
  auto const now = std::chrono::steady_clock::now();
  RequestJobs jobs;
  EXPECT_EQ(jobs.next_deadline(), std::nullopt);
  jobs.open().second.deadline = now + 5ms;  // 1
  jobs.open();                              // 2: no deadline
  jobs.open().second.deadline = now;        // 3: due at exactly now
  jobs.open().second.deadline = now - 1ms;  // 4
  EXPECT_EQ(jobs.next_deadline(), now - 1ms);
  EXPECT_EQ(jobs.past_deadline(now), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(jobs.past_deadline(now + 5ms), (std::vector<std::uint64_t>{1, 3, 4}));
}

TEST(RequestJobs, a_cancel_marks_written_jobs_and_gives_the_unwritten_ones_to_end) {
  auto const now = std::chrono::steady_clock::now();
  RequestJobs jobs;
  auto open = [&](json id, bool written, bool preflight) {
    auto [n, job] = jobs.open();
    job.id = std::move(id);
    if (written) job.asked_at = now;
    job.preflight = preflight;
    return n;
  };
  std::uint64_t const written = open(7, true, false);
  std::uint64_t const unwritten = open(7, false, false);
  std::uint64_t const other = open("7", false, false);  // another id: a string
  std::uint64_t const renaming = open(9, true, true);

  EXPECT_EQ(jobs.cancel(7), std::vector<std::uint64_t>{unwritten});
  EXPECT_TRUE(jobs.at(written).cancel_requested);
  EXPECT_FALSE(jobs.at(unwritten).cancel_requested);
  EXPECT_FALSE(jobs.at(other).cancel_requested);
  EXPECT_TRUE(jobs.cancel(8).empty());

  EXPECT_EQ(jobs.in_preflight(9), renaming);
  EXPECT_EQ(jobs.in_preflight(7), std::nullopt);
  jobs.remove(renaming);
  EXPECT_EQ(jobs.in_preflight(9), std::nullopt);
}

}  // namespace
