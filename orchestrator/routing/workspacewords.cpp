// Completion while a word is typed: the core engine's complete answer for
// the start of a word serves the keystrokes that follow (a word answer); an
// answer that came after its job had been answered without it serves the
// next keystroke (a late answer), and a keystroke asked while it is still on
// its way waits for it instead of asking again. A job past its budget is
// answered without the core engine, whose request goes on so its answer can
// still be kept.
#include "base/log.h"
#include "orchestrator/workspaceimpl.h"

namespace orchestrator {

namespace {

constexpr auto LATE_COMPLETION_LIFE = std::chrono::seconds(10);

}  // namespace

void Workspace::Impl::note_word_answer(Job const& job, json const& result) {
  auto position = position_of(lsp::find(job.params, "position"));
  if (!position) return;
  note_word_answer_at(uri_of_params(job.params), job.text, *position, result);
}

void Workspace::Impl::note_word_answer_at(std::string const& uri, std::string const& text, base::Position position,
                                          json const& answer) {
  if (!refilter) return;
  word_answers.note(uri, text, position, answer, steady_now());
}

bool Workspace::Impl::answered_from_word(std::uint64_t id, std::string const& uri, base::Position position) {
  if (!refilter || core_engine == nullptr) return false;
  Job& job = jobs.at(id);
  auto now = steady_now();
  // Nothing to add to the kept items: they go out as text, without a copy
  // of the list.
  auto none = [](json const& extra) { return !extra.is_array() || extra.empty(); };
  if (!job.from_kernel && none(job.keywords) && none(job.templates)) {
    auto text = word_answers.serve_text(uri, job.text, position, now);
    if (!text) return false;
    job.answered = true;
    job.answered_by = std::string(core_engine->id());
    ++from_word;
    finish_job_text(id, std::make_shared<std::string const>(std::move(*text)), {});
    return true;
  }
  auto reply = word_answers.serve(uri, job.text, position, now);
  if (!reply) return false;
  job.answered = true;
  job.answered_by = std::string(core_engine->id());
  ++from_word;
  finish_job(id, std::move(*reply), std::nullopt);
  return true;
}

void Workspace::Impl::answer_without_core(std::uint64_t id) {
  Job* found = jobs.find(id);
  if (found == nullptr) return;
  Job& job = *found;
  if (job.preflight) {
    // A rename still asking who owns its symbol cannot be answered without
    // the compiler.
    json client_id = job.id;
    finish_job_with_error(id, ReadOnlyFiles::unconfirmed_rename("symbol ownership lookup timed out"));
    if (core_engine != nullptr) core_engine->cancel(client_id);
    return;
  }
  if (job.found && serve_kept(id)) return;
  if (job.keywords.is_array() && !job.keywords.empty()) ++keywords_without_engine;
  if (job.templates.is_array() && !job.templates.empty()) ++templates_without_engine;
  job.own_reading = true;
  if (job.answered_by.empty()) job.answered_by = "marnel";
  bool core_asked_last = !job.awaits_late && core_engine != nullptr && job.next > 0 && job.next <= job.engines.size() &&
                         job.engines[job.next - 1] == core_engine;
  bool detach = false;
  json reply = nullptr;
  json request = job.id;
  if (job.view.is(lsp::Method::completion)) {
    auto position = position_of(lsp::find(job.params, "position"));
    if (position) reply = completion::without_engine(completion::document_words(job.text, *position, 50));
    std::optional<completion::WordKey> word;
    if (position) word = completion::word_key(job.text, *position);
    if (core_asked_last && word) {
      auto now = steady_now();
      awaited.await_late(id, AwaitedAnswers::Late{uri_of_params(job.params),
                                                  job.path,
                                                  std::move(*word),
                                                  request,
                                                  job.started,
                                                  now + LATE_COMPLETION_LIFE,
                                                  {}});
      detach = true;
    }
  }
  if (core_asked_last && job.asked && answers) {
    answer::Provenance provenance;
    provenance.source = answer::Source::native;
    provenance.certainty = answer::Certainty::uncertain;
    provenance.engine_pending = true;
    awaited.keep(id, *job.asked, answering::Served{reply, provenance, "", 0, nullptr}, request);
    detach = true;
  }
  // finish_job makes the document's words the answer of a completion (it
  // knows include and import lines); the engine's answer, when it comes,
  // finds no job and is kept.
  finish_job(id, nullptr, std::nullopt);
  for (auto& engine : engines) {
    if (detach && engine.get() == core_engine) {
      engine->detach(request);
    } else {
      engine->cancel(request);
    }
  }
}

json Workspace::Impl::completion_report() const {
  return json{{"fromWord", from_word},
              {"keywordsWithoutEngine", keywords_without_engine},
              {"late", {{"arrived", awaited.late_arrived()}, {"served", awaited.late_served()}}},
              {"templatesWithoutEngine", templates_without_engine},
              {"wordsWithoutCore", words_without_core}};
}

}  // namespace orchestrator
