// Kept answers on a request's road: the question a job asks the answer
// cache, the kept answer given when the core engine is slow, the engine's
// answer kept (and compared) when it comes, also after the editor got its
// reply, and the compiler's pace for completions, which paces later waits.
#include <algorithm>

#include "base/log.h"
#include "orchestrator/workspaceimpl.h"
#include "project/scan.h"

namespace orchestrator {

namespace {

constexpr std::size_t MOST_PACED_FILES = 500;

std::int64_t ms_between(SteadyTime start, SteadyTime end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

}  // namespace

// A background check's answer: kept, timed and counted.
void Workspace::Impl::keep_core_answer(answering::Asked const& asked, json const& answer,
                                       std::optional<answering::Served> const& served, std::int64_t took) {
  if (!answers) return;
  answers->keep(asked, answer, served, took);
  answers->count_engine(asked, static_cast<double>(took));
  answers->count_background("answered");
}

bool Workspace::Impl::core_out_of_service() const {
  return core_engine == nullptr || core_engine->status().state == "unavailable";
}

std::string Workspace::Impl::answer_fingerprint(std::string const& path, std::string const& text) const {
  std::string base = std::format("{}|{}|{}|{}", payload.engine_version, compiler, options.semantic_kit, options.kit);
  // The index's scans hold while its generation does.
  std::uint64_t const generation = module_index.generation();
  if (FingerprintMemo const* memo = fingerprint_memo ? &*fingerprint_memo : nullptr;
      memo != nullptr && memo->generation == generation && memo->path == path && memo->base == base &&
      memo->text == text)
    return memo->fingerprint;
  std::vector<std::string> modules;
  if (project::ScanResult const* scan = module_index.scan_of(path)) modules = project::required_names(*scan);
  std::string fingerprint = answering::fingerprint(base, {}, modules, text);
  fingerprint_memo = FingerprintMemo{generation, path, std::move(base), text, fingerprint};
  return fingerprint;
}

bool Workspace::Impl::ask_answer_cache(std::uint64_t id, std::string const& uri, bool open) {
  Job& job = jobs.at(id);
  if (!answers || !answers->enabled() || core_engine == nullptr || !open || job.path.empty()) return false;
  if (!job.view.traits->kept) return false;
  job.asked = answers->read(job.method, uri, job.path, job.text, job.params, answer_fingerprint(job.path, job.text));
  if (!job.asked) return false;
  bool kernel_only = job.from_kernel && ((job.id.is_string() && job.id.get<std::string>().starts_with("ka:")) ||
                                         answers->settings().agents_authoritative);
  if (!kernel_only) job.found = answers->lookup(*job.asked);
  // The same question is already being checked: its kept answer is as good
  // as it will get until that check comes back.
  if (job.found && awaited.checking(job.asked->k1)) return serve_kept(id);
  return false;
}

std::int64_t Workspace::Impl::kept_answer_wait(Job const& job) const {
  std::int64_t wait = answers->settings().budget;
  if (!job.view.traits->paced) return wait;
  auto pace = engine_pace.find(job.path);
  auto budget = request_budget(job);
  if (pace == engine_pace.end() || !budget) return wait;
  auto usual = pace->second.usual(steady_now());
  if (!usual) return wait;
  std::int64_t v = usual->count() + 150;
  if (v > budget->count()) return wait;
  return std::max(wait, v);
}

void Workspace::Impl::arm_kept_wait(Job& job) {
  if (!job.found) return;
  if (answer::is_jump(job.asked->kind) && job.found->certainty != answer::Certainty::certain) return;
  SteadyTime kept = job.started + std::chrono::milliseconds(kept_answer_wait(job));
  job.deadline = job.deadline ? std::min(*job.deadline, kept) : kept;
}

bool Workspace::Impl::serve_kept(std::uint64_t id) {
  Job& job = jobs.at(id);
  if (!job.asked || !job.found) return false;
  auto served = answers->serve(*job.asked, *job.found, kept_text_fits(job));
  if (!served) return false;
  std::int64_t took = ms_between(job.started, steady_now());
  answers->count_served(*job.asked, *served, static_cast<double>(took));
  std::string line = answers->log_line(*job.asked, *served, took);
  if (served->provenance.certainty == answer::Certainty::uncertain || served->in_doubt != 0) {
    base::log::info("{}", line);
  } else {
    base::log::debug("{}", line);
  }
  bool in_background =
      !job.awaits_late && job.next > 0 && job.next <= job.engines.size() && job.engines[job.next - 1] == core_engine;
  json request = job.id;
  if (in_background) awaited.keep(id, *job.asked, served, request);
  job.answered_by = "cache";
  if (std::shared_ptr<answer::ComposedText const> text = served->text) {
    if (text->count != 0) {
      finish_job_text(id, text->head(), text->items, answer::ComposedText::TAIL);
    } else {
      // An empty list may still become the document's words.
      finish_job(id, json{{"isIncomplete", text->incomplete}, {"items", json::array()}}, served->provenance);
    }
  } else {
    finish_job(id, std::move(served->reply), served->provenance);
  }
  if (in_background) {
    core_engine->detach(request);
    for (auto& engine : engines) {
      if (engine.get() != core_engine) engine->cancel(request);
    }
  }
  return true;
}

std::optional<SteadyTime> Workspace::Impl::answer_deadline() const {
  std::optional<SteadyTime> next = awaited.deadline();
  auto earliest = [&next](std::optional<SteadyTime> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  earliest(prefetcher.deadline());
  earliest(token_requests.deadline());
  return next;
}

void Workspace::Impl::answer_timers(SteadyTime now) {
  awaited.timers(now);
  prefetcher.timers(now, !jobs.empty() || awaited.checks() > 0);
  token_requests.timers(now);
  if (!shut) answers->save(false);
}

void Workspace::Impl::keep_answer(Job const& job, json const& result) {
  if (!job.asked || core_out_of_service()) return;
  std::int64_t took = ms_between(job.started, steady_now());
  answers->keep(*job.asked, result, std::nullopt, took);
  answers->count_engine(*job.asked, static_cast<double>(took));
  prefetcher.learn_receiver_type(*job.asked);
}

void Workspace::Impl::note_core_completion(std::string const& path, SteadyTime started) {
  auto now = steady_now();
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
