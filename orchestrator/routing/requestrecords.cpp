/*
 * Tallies ended requests by outcome, answering engine, method and file, and reports the slow ones.
 * note() is the one writer here: it updates the tables and returns a detail object when the
 * request was slow enough. timed_summary() and total() read the method table it fills. Latencies
 * sit in bounded rings, so percentiles describe recent requests, while counts and maxima cover all
 * those noted.
 */
#include "orchestrator/routing/requestrecords.h"

#include <algorithm>
#include <format>
#include <vector>

namespace orchestrator {

namespace {

// Drops one value at most, which is enough because each push adds just one.
template <typename Ring, typename Value>
void push_bounded(Ring& ring, Value value, std::size_t most) {
  ring.push_back(std::move(value));
  if (ring.size() > most) ring.pop_front();
}

double milliseconds(std::chrono::steady_clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e6;
}

// Cuts off the fraction: 1.9 ms becomes 1.
std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Looks the name up as a view first, so a string is built only for a name not seen before.
template <typename Table>
void count(Table& table, std::string_view name) {
  auto it = table.find(name);
  if (it == table.end()) it = table.emplace(std::string(name), 0).first;
  ++it->second;
}

}  // namespace

// Call it once for each ended request, since every call counts. The result is null unless the
// request reached its method's slow threshold.
lsp::json RequestRecords::note(EndedRequest const& job, std::string_view outcome, Time now,
                               std::string_view core_engine) {
  count(outcomes_, outcome);
  if (!job.answered_by.empty()) count(answered_by_, job.answered_by);
  lsp::MethodTraits const& method = job.traits != nullptr ? *job.traits : lsp::traits_of(job.method);

  auto stats = methods_.find(job.method);
  if (stats == methods_.end()) stats = methods_.emplace(std::string(job.method), MethodStats{}).first;
  MethodStats& record = stats->second;
  ++record.count;
  if (outcome == "cancelled") ++record.cancelled;
  if (outcome == "empty") ++record.empty;
  if (outcome == "error") ++record.errors;
  double ms = milliseconds(now - job.started);
  push_bounded(record.latencies, ms, METHOD_RING);
  // Kept apart from the ring, so the slowest request is remembered after its latency has dropped
  // out.
  record.max_ms = std::max(record.max_ms, ms);
  if (!job.answered_by.empty()) count(record.answered_by, job.answered_by);

  // Set once, by the first completion the core engine itself answered with a result. The test for
  // an empty name matters: without it, no core engine would match a job that nobody answered.
  if (!first_completion_seconds_ && method.id == lsp::Method::completion && outcome == "result" &&
      !core_engine.empty() && core_engine == job.answered_by)
    first_completion_seconds_ =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - began_).count()) / 1e9;

  // Splits the time into the engine's share and the rest. Started at 0, asked at 10, answered at
  // 130 and ended at 150 ms gives 120 and 30.
  if (job.asked_at && job.answered_at && outcome == "result") {
    double engine_ms = milliseconds(*job.answered_at - *job.asked_at);
    push_bounded(record.engine_split, std::pair{engine_ms, std::max(0.0, ms - engine_ms)}, METHOD_RING);
  }
  // Wall time, because a steady clock's reading means nothing as a date; durations above use the
  // steady one.
  record.last_at = std::format("{:%FT%TZ}", std::chrono::floor<std::chrono::milliseconds>(clock_.wall_now()));

  if (!job.path.empty()) {
    auto file = files_.find(job.path);
    // Once the table is full, new files are left out and known ones go on being counted, hence the
    // second test below.
    if (file == files_.end() && files_.size() < MOST_FILES)
      file = files_.emplace(std::string(job.path), FileStats{}).first;
    if (file != files_.end()) {
      FileStats& per_file = file->second;
      ++per_file.count;
      per_file.max_ms = std::max(per_file.max_ms, ms);
      if (method.id == lsp::Method::completion && job.answered_by == "marnel") ++per_file.completions_without_core;
      auto window = per_file.methods.find(job.method);
      if (window == per_file.methods.end())
        window = per_file.methods.emplace(std::string(job.method), std::deque<double>{}).first;
      push_bounded(window->second, ms, FILE_RING);
    }
  }

  // A request exactly at the threshold already counts as slow.
  auto const threshold = static_cast<double>(method.slow_after.count());
  if (ms < threshold) return nullptr;
  lsp::json detail{{"method", job.method},
                   {"file", job.path},
                   {"ms", static_cast<std::int64_t>(ms)},
                   {"outcome", outcome},
                   {"answeredBy", job.answered_by}};
  // The stages appear only when their times are known. For the same 150 ms request they are 10
  // queued, 120 in the engine and 20 after its answer; each is cut to whole milliseconds, so the
  // sum can fall a little short of the total.
  if (job.asked_at) detail["queueMs"] = whole_ms(*job.asked_at - job.started);
  if (job.asked_at && job.answered_at) {
    detail["engineMs"] = whole_ms(*job.answered_at - *job.asked_at);
    detail["answerMs"] = whole_ms(now - *job.answered_at);
  }
  return detail;
}

std::string RequestRecords::timed_summary(std::string_view core_engine) const {
  std::string methods;
  // Walks the method table and not the records, so the order of the summary does not depend on
  // which requests came first.
  for (lsp::MethodTraits const& row : lsp::method_table()) {
    if (!row.health_line) continue;
    std::string_view const method = row.name;
    auto found = methods_.find(method);
    if (found == methods_.end() || found->second.latencies.empty()) continue;
    MethodStats const& stats = found->second;
    std::vector<double> sorted(stats.latencies.begin(), stats.latencies.end());
    std::ranges::sort(sorted);
    std::size_t const n = sorted.size();
    // With 10 latencies, 0.5 picks index 5 and 0.95 picks index 9, the largest. The cap keeps the
    // index in range; n is at least 1 here because empty rings were skipped.
    auto at = [&](double share) {
      return sorted[std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * share))];
    };
    std::uint64_t share = 0;
    if (!core_engine.empty() && stats.count != 0) {
      // Taken over all requests of the method, not just those in the ring, and rounded down: 2 of
      // 3 gives 66.
      if (auto by = stats.answered_by.find(core_engine); by != stats.answered_by.end())
        share = by->second * 100 / stats.count;
    }
    // The part after the slash is shown, so textDocument/hover becomes hover. A name without a
    // slash stays whole, since npos + 1 wraps to 0.
    methods +=
        std::format("{}{} {} p50 {:.0f} ms p95 {:.0f} ms, {}% by the core engine", methods.empty() ? "" : " \u00b7 ",
                    method.substr(method.find('/') + 1), stats.count, at(0.5), at(0.95), share);
  }
  return methods;
}

std::uint64_t RequestRecords::total() const {
  std::uint64_t total = 0;
  for (auto const& [method, stats] : methods_) total += stats.count;
  return total;
}

}  // namespace orchestrator
