/*
 * Keeps the open jobs in a map ordered by id. Ids only grow, so a walk from the front meets the
 * oldest job first, which the lists of due and unwritten jobs rely on for their order.
 */
#include "orchestrator/routing/requestjobs.h"

namespace orchestrator {

std::pair<std::uint64_t, RequestJob&> RequestJobs::open() {
  std::uint64_t const id = next_job_id_++;
  // Indexing creates the job. The reference stays good while other jobs come and go, until this
  // one is removed.
  return {id, jobs_[id]};
}

RequestJob* RequestJobs::find(std::uint64_t id) {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : &it->second;
}

RequestJob const* RequestJobs::find(std::uint64_t id) const {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> RequestJobs::oldest() const {
  if (jobs_.empty()) return std::nullopt;
  return jobs_.begin()->first;
}

std::optional<RequestJobs::Time> RequestJobs::next_deadline() const {
  std::optional<Time> next;
  for (auto const& [id, job] : jobs_) {
    if (job.deadline && (!next || *job.deadline < *next)) next = job.deadline;
  }
  return next;
}

std::vector<std::uint64_t> RequestJobs::past_deadline(Time now) const {
  std::vector<std::uint64_t> due;
  for (auto const& [id, job] : jobs_) {
    if (job.deadline && *job.deadline <= now) due.push_back(id);
  }
  return due;
}

std::optional<std::uint64_t> RequestJobs::in_preflight(lsp::json const& client_id) const {
  for (auto const& [id, job] : jobs_) {
    if (job.preflight && job.id == client_id) return id;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> RequestJobs::cancel(lsp::json const& client_id) {
  std::vector<std::uint64_t> unwritten;
  for (auto& [id, job] : jobs_) {
    if (job.id != client_id) continue;
    // A written job is only marked and stays out of the list; the caller must end the listed ones
    // itself, as nothing is removed here.
    if (job.asked_at) {
      job.cancel_requested = true;
    } else {
      unwritten.push_back(id);
    }
  }
  return unwritten;
}

}  // namespace orchestrator
