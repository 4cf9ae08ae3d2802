// The client requests a workspace is answering: one job each, from the
// route that takes the request until a finishing operation ends it.
//
// A part of the workspace that owns its jobs; used on the session thread
// only. A job never moves while it lives (its request view points into its
// own params, path and text, and engines hold that view while they work),
// and an id is never given twice, so a callback that comes after its job
// ended finds nothing instead of another job.
//
// Cancellation has one model. A job whose request was already written to
// an engine ends when that engine answers: its result, its error reply or
// its "cancelled", and a declined or empty answer after the cancel ends the
// job as cancelled instead of asking the next engine. A job not (yet)
// written to any engine ends at once as cancelled. Either way the editor
// gets one reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "lsp/jsonrpc.h"
#include "orchestrator/routing/answering.h"

namespace orchestrator {

// One routed client request. The reply is sent exactly once: every
// finishing operation removes the job, and every later callback finds none.
struct RequestJob {
  using Time = std::chrono::steady_clock::time_point;
  using json = lsp::json;

  Time started;
  std::string answered_by;
  json id;
  std::string method;
  std::vector<engine::Engine*> engines;
  std::uint64_t next = 0;
  std::uint64_t outstanding = 0;
  std::vector<std::pair<std::string, json>> merged_answers;
  std::optional<json> first_error;
  bool cancelled = false;
  // Notes a cancelled or failed engine answer; true when it is a result.
  bool take(engine::Answer& answer) {
    if (answer.kind == engine::Answer::Kind::cancelled) cancelled = true;
    if (answer.kind == engine::Answer::Kind::error && !first_error) first_error = std::move(answer.payload);
    return answer.kind == engine::Answer::Kind::result;
  }
  bool fan_out = false;
  bool preflight = false;
  engine::RequestView view;
  json params;
  std::string path;
  std::string text;
  json request;
  json keywords;
  json templates;
  std::optional<Time> deadline;
  bool answered = false;
  bool awaits_late = false;
  bool from_kernel = false;
  bool own_reading = false;
  std::optional<Time> asked_at;
  std::optional<Time> answered_at;
  // The editor cancelled the request after it was written to an engine.
  bool cancel_requested = false;
  // The question and the kept answer found for it, when the answer cache
  // knows the request.
  std::optional<answering::Asked> asked;
  std::optional<answering::Found> found;
};

class RequestJobs {
 public:
  using Time = RequestJob::Time;
  using Map = std::map<std::uint64_t, RequestJob>;

  // A new, empty job under the next id; the first id is 1.
  std::pair<std::uint64_t, RequestJob&> open();
  // None once the job has ended.
  RequestJob* find(std::uint64_t id);
  RequestJob const* find(std::uint64_t id) const;
  // The job, which must be there.
  RequestJob& at(std::uint64_t id) { return jobs_.at(id); }
  bool contains(std::uint64_t id) const { return jobs_.contains(id); }
  // Ends the job, answered or not; nothing when it ended before.
  void remove(std::uint64_t id) { jobs_.erase(id); }

  bool empty() const { return jobs_.empty(); }
  std::size_t size() const { return jobs_.size(); }
  // The jobs in the order they were opened.
  Map::iterator begin() { return jobs_.begin(); }
  Map::iterator end() { return jobs_.end(); }
  Map::const_iterator begin() const { return jobs_.begin(); }
  Map::const_iterator end() const { return jobs_.end(); }
  // The oldest job's id, none when there is no job.
  std::optional<std::uint64_t> oldest() const;

  // The earliest deadline of any job, and the jobs whose deadline has come
  // (at or before now), oldest first: answering one can end others.
  std::optional<Time> next_deadline() const;
  std::vector<std::uint64_t> past_deadline(Time now) const;

  // The oldest job in rename preflight for the editor's request id.
  std::optional<std::uint64_t> in_preflight(lsp::json const& client_id) const;
  // The editor cancelled its request: each job of that id already written
  // to an engine (asked_at set) is marked to end with that engine's answer;
  // gives the ids of those not written yet, oldest first, to end now.
  std::vector<std::uint64_t> cancel(lsp::json const& client_id);

 private:
  Map jobs_;
  std::uint64_t next_job_id_ = 1;
};

}  // namespace orchestrator
