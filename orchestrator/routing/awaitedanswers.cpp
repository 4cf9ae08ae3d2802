// The core engine's answers awaited after their job was answered: the
// background checks of kept answers and the late completions.
#include "orchestrator/routing/awaitedanswers.h"

#include <algorithm>
#include <vector>

#include "orchestrator/routing/prefetcher.h"

namespace orchestrator {

using SteadyTime = AwaitedAnswers::Time;

namespace {

std::int64_t ms_between(SteadyTime start, SteadyTime end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

}  // namespace

// Files a check under the job's id, by which answered() finds it when the engine replies. The job
// must still be in routed_, since its start time is read from there; callers finish the job only
// afterwards.
void AwaitedAnswers::keep(std::uint64_t id, answering::Asked const& asked, std::optional<answering::Served> served,
                          json const& request) {
  // Room is made before inserting, so at most two checks wait: with checks kept at times 1 and 2,
  // the one from time 1 is cancelled and dropped. The request is cancelled first because take_
  // removes the entry that holds it.
  while (checks_.size() >= 2) {
    auto oldest = std::ranges::min_element(checks_, {}, [](auto const& b) { return b.second.kept_at; });
    if (peer_.core() != nullptr) peer_.core()->cancel(oldest->second.request);
    peer_.count_background("dropped");
    (void)take_(oldest->first);
  }
  auto now = peer_.clock().now();
  Document const* open = stores_.documents.find(asked.uri);
  std::int64_t const version = open != nullptr ? open->version : 0;
  // A poor reply at a member or qualified place is worth telling the editor
  // about once the engine's own answer is in.
  using Place = answer::Context::Place;
  bool const member_place = asked.context.place == Place::member || asked.context.place == Place::arrow ||
                            asked.context.place == Place::qualified;
  // Two items are few, three are not. A reply that is no object, or has no "items" array, counts
  // as few too.
  auto few_items = [](answering::Served const& served) {
    if (served.text) return served.text->count < 3;
    json const& reply = served.reply;
    if (!reply.is_object()) return true;
    auto items = reply.find("items");
    return items == reply.end() || !items->is_array() || items->size() < 3;
  };
  // Worked out before served is moved into the check below. With nothing served at all, a member
  // place is always announced.
  bool const announce = asked.kind == answer::Kind::completion && member_place &&
                        (!served || (served->provenance.source == answer::Source::native && few_items(*served)));
  checks_[id] = Check{asked,   std::move(served), request, routed_.at(id).started, now, now + std::chrono::seconds(30),
                      version, announce};
  // With two checks for one K1 key, the index names the newer one.
  check_of_[asked.k1] = id;
  peer_.count_background("detached");
}

// True means the job was closed for the client while the core engine goes on working for the kept
// check. On false nothing has been changed.
bool AwaitedAnswers::cancel_into_background(json const& client_id) {
  if (!peer_.answers_enabled() || peer_.core() == nullptr) return false;
  for (auto& [id, job] : routed_) {
    if (job.id != client_id) continue;
    // The engine at next - 1 must be the core engine: with next == 2 that is engines[1]. Testing
    // for zero first keeps the subtraction from wrapping.
    if (!job.asked || job.fan_out || job.awaits_late || job.next == 0 || job.next > job.engines.size() ||
        job.engines[job.next - 1] != peer_.core())
      return false;
    // The id is copied because the bound name refers into routed_, and the job is finished below.
    // The order counts too: keep() needs the job still there, and the loop is left at once after
    // it is finished.
    std::uint64_t job_id = id;
    keep(job_id, *job.asked, std::nullopt, client_id);
    peer_.core()->detach(client_id);
    for (auto& engine : peer_.all_engines()) {
      if (engine.get() != peer_.core()) engine->cancel(client_id);
    }
    peer_.finish_job_cancelled(job_id);
    return true;
  }
  return false;
}

// Removes the check from both tables. The index entry goes only if it still names this id: when
// check 9 has replaced check 7 under the same key, taking 7 leaves the entry for 9.
std::optional<AwaitedAnswers::Check> AwaitedAnswers::take_(std::uint64_t id) {
  auto node = checks_.extract(id);
  if (node.empty()) return std::nullopt;
  if (auto of = check_of_.find(node.mapped().asked.k1); of != check_of_.end() && of->second == id) check_of_.erase(of);
  return std::move(node.mapped());
}

// The late part must run first: it leaves noting the completion to the check when one exists under
// the same id. The other way round the check would already be taken, and one completion could be
// noted twice.
void AwaitedAnswers::answered(std::uint64_t id, engine::Answer const& answer) {
  late_answered_(id, answer);
  check_answered_(id, answer);
}

// The earliest expiry among checks and late completions, or nothing when none is waiting.
std::optional<SteadyTime> AwaitedAnswers::deadline() const {
  std::optional<SteadyTime> next;
  for (auto const& [id, check] : checks_) {
    if (!next || check.expires < *next) next = check.expires;
  }
  for (auto const& [id, late] : late_) {
    if (!next || late.expires < *next) next = late.expires;
  }
  return next;
}

void AwaitedAnswers::check_answered_(std::uint64_t id, engine::Answer const& answer) {
  std::optional<Check> taken = take_(id);
  if (!taken) return;
  Check check = std::move(*taken);
  // An error, or an answer from a core engine that is out of service, is never kept.
  if (answer.kind != engine::Answer::Kind::result || peer_.core_out_of_service()) {
    peer_.count_background("dropped");
    return;
  }
  // Measured from the start of the job, not from when the check was kept, so it covers the
  // engine's whole time.
  std::int64_t took = ms_between(check.started, peer_.clock().now());
  if (check.asked.kind == answer::Kind::completion || check.asked.kind == answer::Kind::signature_help)
    peer_.note_core_completion(check.asked.path, check.started);
  peer_.keep_core_answer(check.asked, answer.payload, check.served, took);
  peer_.learn_receiver_type(check.asked);
  // A check lives 30 seconds but is announced only within 5 of being kept: an answer after 12
  // seconds is stored silently. The document must also be open at the same version, or the
  // position sent would refer to older text.
  if (check.announce && check.asked.kind == answer::Kind::completion && completion_ready_supported_() &&
      peer_.clock().now() - check.kept_at <= std::chrono::seconds(5) && !completion::is_empty(answer.payload)) {
    Document const* open = stores_.documents.find(check.asked.uri);
    if (open != nullptr && open->version == check.version)
      peer_.client().notify(
          "cxxModules/completionReady",
          json{{"uri", check.asked.uri},
               {"version", check.version},
               {"position", {{"line", check.asked.position.line}, {"character", check.asked.position.character}}}});
  }
}

void AwaitedAnswers::late_answered_(std::uint64_t id, engine::Answer const& answer) {
  auto it = late_.find(id);
  if (it == late_.end()) return;
  // Moved out and erased first, so that finishing the waiting jobs below does not depend on an
  // entry of late_.
  Late late = std::move(it->second);
  late_.erase(it);
  if (answer.kind != engine::Answer::Kind::result) return;
  if (!checks_.contains(id)) peer_.note_core_completion(late.path, late.started);
  json const& result = answer.payload;
  if (completion::is_empty(result)) return;
  ++late_arrived_;
  words_.note_late(late.uri, late.key, result, peer_.clock().now());
  for (std::uint64_t waiting : late.waiting) {
    // A job that joined the wait may have ended since; its id then finds nothing and is passed
    // over.
    RequestJob* job = routed_.find(waiting);
    if (job == nullptr) continue;
    auto position = position_of(lsp::find(job->params, "position"));
    if (!position) continue;
    auto word = completion::word_key(job->text, *position);
    if (!word) continue;
    job->answered = true;
    if (peer_.core() != nullptr) job->answered_by = std::string(peer_.core()->id());
    ++late_served_;
    // The result was made for the word in late.key, while each waiting job has its own word at its
    // own position, so it is adapted once per job. The job is not touched after this call.
    peer_.finish_job(waiting, completion::retarget(result, late.key, *word), std::nullopt);
  }
}

// True means the job was answered from an answer that had already come, or now waits for one under
// way; on false the job is neither. Answers already noted in words_ are tried first.
bool AwaitedAnswers::serve_late(std::uint64_t id, std::string const& uri, base::Position position) {
  if (peer_.core() == nullptr) return false;
  RequestJob& job = routed_.at(id);
  auto prefix = completion::line_prefix(job.text, position);
  auto word = completion::word_key(job.text, position);
  if (!prefix || completion::in_import_directive(*prefix) || !word) return false;
  auto now = peer_.clock().now();
  if (auto reply = words_.serve_late(uri, *word, now)) {
    job.answered = true;
    job.answered_by = std::string(peer_.core()->id());
    ++late_served_;
    peer_.finish_job(id, std::move(*reply), std::nullopt);
    return true;
  }
  for (auto it = late_.begin(); it != late_.end();) {
    Late& late = it->second;
    if (late.uri != uri) {
      ++it;
      continue;
    }
    if (completion::typed_on(late.key, *word)) {
      late.waiting.push_back(id);
      // This mark also makes cancel_into_background refuse the job. The deadline counts from the
      // job's start: with a budget of 450 ms, a job joining after 200 ms waits at most 250 more.
      job.awaits_late = true;
      if (auto budget = peer_.request_budget(job)) job.deadline = job.started + *budget;
      return true;
    }
    // The typing went elsewhere: that answer would serve nobody.
    if (!checks_.contains(it->first)) peer_.core()->cancel(late.request);
    it = late_.erase(it);
  }
  return false;
}

void AwaitedAnswers::timers(Time now) {
  // Ids are gathered first because take_ erases from checks_, which would invalidate the loop's
  // iterator. An entry expiring exactly now counts as expired.
  std::vector<std::uint64_t> expired;
  for (auto const& [id, check] : checks_) {
    if (check.expires <= now) expired.push_back(id);
  }
  for (std::uint64_t id : expired) {
    if (peer_.core() != nullptr) peer_.core()->cancel(checks_.at(id).request);
    peer_.count_background("dropped");
    (void)take_(id);
  }
  for (auto it = late_.begin(); it != late_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    if (peer_.core() != nullptr && !checks_.contains(it->first)) peer_.core()->cancel(it->second.request);
    it = late_.erase(it);
  }
}

bool AwaitedAnswers::completion_ready_supported_() const {
  static constexpr std::string_view PATH[] = {"capabilities", "experimental", "cxxModules", "completionReady"};
  json const* flag = lsp::find_path(peer_.initialize_params(), PATH);
  // Only a boolean true counts; a missing flag or another type means no notification is sent.
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

void AwaitedAnswersAdaptor::learn_receiver_type(answering::Asked const& asked) {
  prefetcher_.learn_receiver_type(asked);
}

}  // namespace orchestrator
