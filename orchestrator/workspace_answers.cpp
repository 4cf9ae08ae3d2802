// The answer layer's part of a request's road. Until the workspace keeps
// answers, nothing is served from earlier answers: a job past its deadline is
// answered from the workspace's own reading of the document, and the
// compiler's time for completions is remembered to pace later budgets.
#include "orchestrator/workspace_impl.h"

namespace orchestrator {

bool Workspace::Impl::answered_from_word(std::uint64_t /*id*/, std::string const& /*uri*/,
                                         base::Position /*position*/) {
  return false;
}

bool Workspace::Impl::answered_late(std::uint64_t /*id*/, std::string const& /*uri*/, base::Position /*position*/) {
  return false;
}

bool Workspace::Impl::cancel_into_background(json const& /*client_id*/) { return false; }

void Workspace::Impl::late_completion_answered(std::uint64_t /*id*/, engine::Answer const& /*answer*/) {}

void Workspace::Impl::background_answered(std::uint64_t /*id*/, engine::Answer const& /*answer*/) {}

void Workspace::Impl::note_core_completion(std::string const& path, SteadyTime started) {
  auto now = std::chrono::steady_clock::now();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  auto it = engine_pace.find(path);
  if (it == engine_pace.end()) it = engine_pace.emplace(path, completion::EnginePace{}).first;
  it->second.answered(now, took, std::chrono::milliseconds(2500));
}

void Workspace::Impl::note_word_answer(Job const& /*job*/, json const& /*result*/) {}

void Workspace::Impl::keep_answer(Job const& /*job*/, json const& /*result*/) {}

void Workspace::Impl::answer_without_core(std::uint64_t id) {
  auto it = jobs.find(id);
  if (it == jobs.end()) return;
  Job& job = it->second;
  job.own_reading = true;
  if (job.answered_by.empty()) job.answered_by = "marnel";
  // finish_job makes the document's words the answer of a completion; the
  // engine's answer, when it comes, finds no job.
  finish_job(id, nullptr, std::nullopt);
}

void Workspace::Impl::route_tokens_request(std::uint64_t id, std::string const& /*uri*/) { route_to_engines_(id); }

}  // namespace orchestrator
