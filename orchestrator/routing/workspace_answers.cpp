// Kept answers on a request's road: the question a job asks the answer
// cache, the kept answer given when the core engine is slow, the engine's
// answer kept (and compared) when it comes, also after the editor got its
// reply, and the compiler's pace for completions, which paces later waits.
#include <algorithm>

#include "base/log.h"
#include "orchestrator/workspace_impl.h"
#include "project/scan.h"

namespace orchestrator {

namespace {

// At this many files note_core_completion takes in no new ones, but still updates those it has.
constexpr std::size_t MOST_PACED_FILES = 500;

std::int64_t ms_between(SteadyTime start, SteadyTime end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

}  // namespace

// A missing engine and an unavailable one count alike; keep_answer and background_answered store
// nothing in either case.
bool Workspace::Impl::core_out_of_service_() const {
  return core_engine == nullptr || core_engine->status().state == "unavailable";
}

std::string Workspace::Impl::answer_fingerprint(std::string const& path, std::string const& text) const {
  std::string base = std::format("{}|{}|{}|{}", payload.engine_version, compiler, options.semantic_kit, options.kit);
  // The index's scans hold while its generation does.
  std::uint64_t const generation = module_index.generation();
  // The memo holds a single entry and is used only when all four parts are equal. The text is
  // compared last, after the cheaper checks. A new index generation misses even for unchanged
  // text, because the required modules may have changed.
  if (FingerprintMemo const* memo = fingerprint_memo_ ? &*fingerprint_memo_ : nullptr;
      memo != nullptr && memo->generation == generation && memo->path == path && memo->base == base &&
      memo->text == text)
    return memo->fingerprint;
  std::vector<std::string> modules;
  // A file the index has no scan of is fingerprinted with an empty module list.
  if (project::ScanResult const* scan = module_index.scan_of(path)) modules = project::required_names(*scan);
  std::string fingerprint = answering::fingerprint(base, {}, modules, text);
  fingerprint_memo_ = FingerprintMemo{generation, path, std::move(base), text, fingerprint};
  return fingerprint;
}

// True means the job has already been answered from the cache. False means it still needs an
// engine, perhaps with job.found set for arm_kept_wait_ and serve_kept to use later.
bool Workspace::Impl::ask_answer_cache_(std::uint64_t id, std::string const& uri, bool open) {
  Job& job = jobs.at(id);
  if (!answers || !answers->enabled() || core_engine == nullptr || !open || job.path.empty()) return false;
  if (!job.view.traits->kept) return false;
  job.asked = answers->read(job.method, uri, job.path, job.text, job.params, answer_fingerprint(job.path, job.text));
  if (!job.asked) return false;
  // Such a request gets no kept answer, but job.asked stays set, so keep_answer can still store
  // what the engine says.
  bool kernel_only = job.from_kernel && ((job.id.is_string() && job.id.get<std::string>().starts_with("ka:")) ||
                                         answers->settings().agents_authoritative);
  if (!kernel_only) job.found = answers->lookup(*job.asked);
  // The same question is already being checked: its kept answer is as good
  // as it will get until that check comes back.
  if (job.found && background_of.contains(job.asked->k1)) return serve_kept(id);
  return false;
}

// Stretches the configured wait to the compiler's usual time for this file plus 150 ms, if that
// fits the request's own budget. With a configured 300 ms and a budget of 2000 ms, a usual 600
// gives 750, a usual 100 stays at 300, and a usual 1900 also gives 300, because 2050 would overrun
// the budget.
std::int64_t Workspace::Impl::kept_answer_wait(Job const& job) const {
  std::int64_t wait = answers->settings().budget;
  if (!job.view.traits->paced) return wait;
  auto pace = engine_pace.find(job.path);
  auto budget = request_budget(job);
  if (pace == engine_pace.end() || !budget) return wait;
  auto usual = pace->second.usual(now_());
  if (!usual) return wait;
  std::int64_t v = usual->count() + 150;
  if (v > budget->count()) return wait;
  return std::max(wait, v);
}

void Workspace::Impl::arm_kept_wait_(Job& job) {
  if (!job.found) return;
  // A jump goes to one place, so a kept target that is not certain does not shorten the wait for
  // the engine.
  if (answer::is_jump(job.asked->kind) && job.found->certainty != answer::Certainty::certain) return;
  SteadyTime kept = job.started + std::chrono::milliseconds(kept_answer_wait(job));
  // The wait counts from the job's start, not from now, and can only bring an existing deadline
  // forward.
  job.deadline = job.deadline ? std::min(*job.deadline, kept) : kept;
}

// Returns false with the job still unanswered when there is no kept answer or the cache declines
// to serve it. Otherwise the editor gets the kept answer, and a core engine request in progress
// runs on as a background check.
bool Workspace::Impl::serve_kept(std::uint64_t id) {
  Job& job = jobs.at(id);
  if (!job.asked || !job.found) return false;
  auto served = answers->serve(*job.asked, *job.found, kept_text_fits_(job));
  if (!served) return false;
  std::int64_t took = ms_between(job.started, now_());
  answers->count_served(*job.asked, *served, static_cast<double>(took));
  std::string line = answers->log_line(*job.asked, *served, took);
  if (served->provenance.certainty == answer::Certainty::uncertain || served->in_doubt != 0) {
    base::log::info("{}", line);
  } else {
    base::log::debug("{}", line);
  }
  // job.next is one past the engine asked last: with next at 2, engines[1] must be the core
  // engine. Otherwise there is no core request to carry on.
  bool in_background =
      !job.awaits_late && job.next > 0 && job.next <= job.engines.size() && job.engines[job.next - 1] == core_engine;
  // A copy, because the id is still needed for detach and cancel after the job is finished.
  json request = job.id;
  // Must run before the job is finished, since it reads the start time through jobs.at(id). It
  // gets its own copy of the served answer, which is moved from further down.
  if (in_background) keep_in_background(id, *job.asked, served, request);
  job.answered_by = "cache";
  if (std::shared_ptr<answer::ComposedText const> text = served->text) {
    if (text->count != 0) {
      finish_job_text_(id, text->head(), text->items, answer::ComposedText::TAIL);
    } else {
      // An empty list may still become the document's words.
      finish_job(id, json{{"isIncomplete", text->incomplete}, {"items", json::array()}}, served->provenance);
    }
  } else {
    finish_job(id, std::move(served->reply), served->provenance);
  }
  if (in_background) {
    // The core engine keeps working on the request without a waiting job; the other engines have
    // no more use for it and are told to stop.
    core_engine->detach(request);
    for (auto& engine : engines) {
      if (engine.get() != core_engine) engine->cancel(request);
    }
  }
  return true;
}

std::optional<Workspace::Impl::Background> Workspace::Impl::take_background_(std::uint64_t id) {
  auto node = backgrounds.extract(id);
  if (node.empty()) return std::nullopt;
  // A newer check of the same question may have taken over this entry. If checks 7 and 9 share a
  // key, the entry names 9, and taking 7 out must leave it there.
  if (auto of = background_of.find(node.mapped().asked.k1); of != background_of.end() && of->second == id)
    background_of.erase(of);
  return std::move(node.mapped());
}

// The earliest moment at which answer_timers_ has something to do, across background checks, late
// completions, prefetch and token requests; null when none of them waits.
std::optional<SteadyTime> Workspace::Impl::answer_deadline_() const {
  std::optional<SteadyTime> next;
  for (auto const& [id, check] : backgrounds) {
    if (!next || check.expires < *next) next = check.expires;
  }
  auto earliest = [&next](std::optional<SteadyTime> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  for (auto const& [id, late] : late_completions) earliest(late.expires);
  earliest(prefetch.wake());
  earliest(token_requests.deadline());
  return next;
}

void Workspace::Impl::answer_timers_(SteadyTime now) {
  // The ids are collected first because take_background_ removes entries from the map this loop
  // walks.
  std::vector<std::uint64_t> expired;
  for (auto const& [id, check] : backgrounds) {
    if (check.expires <= now) expired.push_back(id);
  }
  for (std::uint64_t id : expired) {
    // Comes before the removal, as the request id is stored in the entry.
    if (core_engine != nullptr) core_engine->cancel(backgrounds.at(id).request);
    answers->count_background("dropped");
    (void)take_background_(id);
  }
  late_timers_(now);
  prefetch_timers_(now);
  token_requests.timers(now);
  if (!shut) answers->save(false);
}

void Workspace::Impl::keep_in_background(std::uint64_t id, answering::Asked const& asked,
                                         std::optional<answering::Served> served, json const& request) {
  // Makes room before adding, so no more than two checks run at once. With checks kept at 1 s and
  // 4 s, a third one cancels the one from 1 s.
  while (backgrounds.size() >= 2) {
    auto oldest = std::ranges::min_element(backgrounds, {}, [](auto const& b) { return b.second.kept_at; });
    if (core_engine != nullptr) core_engine->cancel(oldest->second.request);
    answers->count_background("dropped");
    (void)take_background_(oldest->first);
  }
  auto now = now_();
  Document const* open = documents_.find(asked.uri);
  std::int64_t const version = open != nullptr ? open->version : 0;
  // A poor reply at a member or qualified place is worth telling the editor
  // about once the engine's own answer is in.
  using Place = answer::Context::Place;
  bool const member_place = asked.context.place == Place::member || asked.context.place == Place::arrow ||
                            asked.context.place == Place::qualified;
  // Two items are few, three are not; a reply without a list of items counts as few as well.
  auto few_items = [](answering::Served const& served) {
    if (served.text) return served.text->count < 3;
    json const& reply = served.reply;
    if (!reply.is_object()) return true;
    auto items = reply.find("items");
    return items == reply.end() || !items->is_array() || items->size() < 3;
  };
  // Holds when a completion at such a place was cancelled with nothing served, or when the native
  // engine's kept answer had fewer than three items.
  bool const announce = asked.kind == answer::Kind::completion && member_place &&
                        (!served || (served->provenance.source == answer::Source::native && few_items(*served)));
  // Carries the job's own start time, so that the engine's time is later measured over the whole
  // request. The check expires after 30 seconds.
  backgrounds[id] = Background{
      asked, std::move(served), request, jobs.at(id).started, now, now + std::chrono::seconds(30), version, announce};
  // The latest check of a question owns this entry, which ask_answer_cache_ looks up to avoid
  // asking the same thing again.
  background_of[asked.k1] = id;
  answers->count_background("detached");
}

void Workspace::Impl::background_answered(std::uint64_t id, engine::Answer const& answer) {
  // The check is taken out whatever the answer is; one that has already expired or been pushed out
  // is ignored here.
  std::optional<Background> taken = take_background_(id);
  if (!taken) return;
  Background check = std::move(*taken);
  if (answer.kind != engine::Answer::Kind::result || core_out_of_service_()) {
    answers->count_background("dropped");
    return;
  }
  // Measured from the original request: started at 0, detached at 300 ms and answered at 1200 ms
  // counts as 1200.
  std::int64_t took = ms_between(check.started, now_());
  if (check.asked.kind == answer::Kind::completion || check.asked.kind == answer::Kind::signature_help)
    note_core_completion(check.asked.path, check.started);
  answers->keep(check.asked, answer.payload, check.served, took);
  answers->count_engine(check.asked, static_cast<double>(took));
  answers->count_background("answered");
  learn_receiver_type(check.asked);
  // The check may live for 30 seconds, but the editor is told only within 5 seconds of the
  // detaching, and only if the document is still open at the same version. After an edit the
  // position may no longer be right; the answer has been kept all the same.
  if (check.announce && check.asked.kind == answer::Kind::completion && completion_ready_supported_() &&
      now_() - check.kept_at <= std::chrono::seconds(5) && !completion::is_empty(answer.payload)) {
    Document const* open = documents_.find(check.asked.uri);
    if (open != nullptr && open->version == check.version)
      sink.notify(
          "cxxModules/completionReady",
          json{{"uri", check.asked.uri},
               {"version", check.version},
               {"position", {{"line", check.asked.position.line}, {"character", check.asked.position.character}}}});
  }
}

bool Workspace::Impl::completion_ready_supported_() const {
  static constexpr std::string_view PATH[] = {"capabilities", "experimental", "cxxModules", "completionReady"};
  json const* flag = lsp::find_path(client_params, PATH);
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

void Workspace::Impl::keep_answer(Job const& job, json const& result) {
  if (!job.asked || core_out_of_service_()) return;
  std::int64_t took = ms_between(job.started, now_());
  // No served answer is passed, as the engine's result is itself the reply here.
  answers->keep(*job.asked, result, std::nullopt, took);
  answers->count_engine(*job.asked, static_cast<double>(took));
  learn_receiver_type(*job.asked);
}

// Turns the editor's cancel into a background check, so that work the core engine has begun still
// fills the cache. False means nothing was changed and the cancel is still to be handled.
bool Workspace::Impl::cancel_into_background(json const& client_id) {
  if (!answers || !answers->enabled() || core_engine == nullptr) return false;
  for (auto& [id, job] : jobs) {
    if (job.id != client_id) continue;
    // Only a job with a cache question, asked of one engine at a time and now waiting for the core
    // engine, can be carried on.
    if (!job.asked || job.fan_out || job.awaits_late || job.next == 0 || job.next > job.engines.size() ||
        job.engines[job.next - 1] != core_engine)
      return false;
    // A copy, since id refers to the key in jobs and the job is finished below. Returning right
    // after that also keeps the loop from stepping on from an entry that may be gone.
    std::uint64_t job_id = id;
    keep_in_background(job_id, *job.asked, std::nullopt, client_id);
    core_engine->detach(client_id);
    for (auto& engine : engines) {
      if (engine.get() != core_engine) engine->cancel(client_id);
    }
    finish_job_cancelled(job_id);
    return true;
  }
  return false;
}

// Feeds the pace that kept_answer_wait reads through usual(). The time runs from the given start
// to now, so it has to be called as soon as the answer is in.
void Workspace::Impl::note_core_completion(std::string const& path, SteadyTime started) {
  auto now = now_();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
  if (path.empty()) return;
  auto it = engine_pace.find(path);
  if (it == engine_pace.end()) {
    if (engine_pace.size() >= MOST_PACED_FILES) return;
    it = engine_pace.emplace(path, completion::EnginePace{}).first;
  }
  it->second.answered(now, took, std::chrono::milliseconds(2500));
}

}  // namespace orchestrator
