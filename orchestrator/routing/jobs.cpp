// Request jobs: every client request a workspace answers becomes a job, is
// tried against the special routes, asked of the selected engines one after
// another or all at once, and finished with exactly one reply.
//
// An engine's answer reaches a job only after the operation that asked has
// returned (later), but a job can still end between the ask and the
// answer, so every step after an engine call looks its job up again by id.
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/workspaceimpl.h"

namespace orchestrator {

namespace {

std::optional<base::Position> position_of(json const& params) {
  json const* position = lsp::find(params, "position");
  if (position == nullptr || !position->is_object()) return std::nullopt;
  json const* line = lsp::find(*position, "line");
  json const* character = lsp::find(*position, "character");
  if (line == nullptr || character == nullptr || !line->is_number_integer() || !character->is_number_integer())
    return std::nullopt;
  auto narrow = [](json const& n) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(n.get<std::int64_t>(), INT32_MIN, INT32_MAX));
  };
  return base::Position{narrow(*line), narrow(*character)};
}

bool starts_with_kernel_prefix(json const& id) {
  if (!id.is_string()) return false;
  auto const& text = id.get_ref<std::string const&>();
  return text.size() >= 2 && (text.starts_with("k:") || text.starts_with("ka:"));
}

bool is_authoritative_id(json const& id) {
  return id.is_string() && id.get_ref<std::string const&>().starts_with("ka:");
}

}  // namespace

engine::Reply Workspace::Impl::later(engine::Reply reply) {
  return [this, reply = std::move(reply)](engine::Answer answer) mutable {
    answers_due.add([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
  };
}

engine::Reply Workspace::Impl::reply_for(std::uint64_t id, engine::Engine const& engine, bool fan_out) {
  return later([this, id, engine_id = std::string(engine.id()), fan_out](engine::Answer answer) {
    if (fan_out) {
      merge_answer(id, engine_id, std::move(answer));
    } else {
      chain_answered(id, engine_id, std::move(answer));
    }
  });
}

void Workspace::Impl::route_client_request(json const& request, lsp::MethodTraits const& method) {
  auto const [id, job] = jobs.open();
  job.started = steady_now();
  if (json const* client_id = lsp::find(request, "id")) job.id = *client_id;
  job.method = lsp::string_at(request, "method").value_or("");
  job.request = request;
  if (json const* params = lsp::find(request, "params")) job.params = *params;
  std::string uri = uri_of_params(job.params);
  bool open = false;
  if (!uri.empty()) {
    job.path = uris.path_of(uri);
    if (Document const* document = documents.find(uri)) {
      job.text = document->text;
      open = true;
    }
  }
  job.view = engine::RequestView{method, job.method, &job.params, job.path, job.text};
  job.from_kernel = starts_with_kernel_prefix(job.id);

  if (!job.path.empty() && read_only.contains(job.path) && refuse_edit(id)) return;

  if (method.id == lsp::Method::completion) {
    if (completion::is_space_trigger(job.params)) {
      route_space_triggered(id);
      return;
    }
    if (auto position = position_of(job.params); open && !job.path.empty() && position) {
      native_items(job, *position);
      if (answered_from_word(id, uri, *position) || awaited.serve_late(id, uri, *position)) return;
    }
  } else if (method.semantic_tokens) {
    token_requests.route(id, uri);
    return;
  }

  if (!job.from_kernel) {
    // Only editor requests say where the user works.
    if (open && method.kept) {
      prefetcher.pace().note_request(job.started, uri, position_of(job.params));
    }
  }
  if (ask_answer_cache(id, uri, open)) return;

  route_to_engines(id);
}

void Workspace::Impl::route_to_engines(std::uint64_t id) {
  Job& job = jobs.at(id);
  std::vector<engine::Engine*> candidates;
  for (auto& engine : engines) candidates.push_back(engine.get());
  Selection selection = select_engines(candidates, job.view);
  note_formatting(*job.view.traits, job.path, job.view);

  if (!selection.merged.empty()) {
    job.fan_out = true;
    job.outstanding = selection.merged.size();
    job.asked_at = steady_now();
    for (engine::Engine* engine : selection.merged) {
      Job* asking = jobs.find(id);
      if (asking == nullptr) break;
      engine->request(asking->view, asking->request, reply_for(id, *engine, true));
    }
    return;
  }
  if (!selection.chain.empty()) {
    job.engines = std::move(selection.chain);
    bool authoritative = job.from_kernel && is_authoritative_id(job.id);
    bool core_in_chain = core_engine != nullptr && std::ranges::contains(job.engines, core_engine);
    if (job.view.is(lsp::Method::rename) && !read_only.empty()) {
      preflight_rename(id, false, std::nullopt);
      return;
    }
    if (auto budget = request_budget(job); budget && !authoritative && core_in_chain)
      job.deadline = job.started + *budget;
    if (core_in_chain) arm_kept_wait(job);
    ask_next(id);
    return;
  }
  if (job.view.is(lsp::Method::rename) && !read_only.empty()) {
    // Without an engine nothing tells whether the symbol's edits would reach
    // a read-only file.
    finish_job_with_error(id, ReadOnlyFiles::unconfirmed_rename("no compiler can resolve the symbol"));
    return;
  }
  // A method of no row that no engine covers is unknown here, as clangd
  // says of one it does not know: the same answer whether or not clangd
  // runs, rather than null where it is missing (under the Windows runner,
  // with the engine "none").
  if (job.view.is(lsp::Method::other) && !selection.covered) {
    finish_job_with_error(
        id, json{{"code", lsp::METHOD_NOT_FOUND}, {"message", std::format("unknown request {}", job.method)}});
    return;
  }
  finish_job(id, nullptr, std::nullopt);
}

void Workspace::Impl::ask_next(std::uint64_t id) {
  Job* found = jobs.find(id);
  if (found == nullptr) return;
  Job& job = *found;
  if (job.next >= job.engines.size()) {
    finish_job(id, nullptr, std::nullopt);
    return;
  }
  engine::Engine* engine = job.engines[job.next++];
  job.asked_at = steady_now();
  engine->request(job.view, job.request, reply_for(id, *engine, false));
}

void Workspace::Impl::chain_answered(std::uint64_t id, std::string const& engine_id, engine::Answer answer) {
  if (closing) return;
  Job* found = jobs.find(id);
  if (found == nullptr) {
    awaited.answered(id, answer);
    return;
  }
  Job& job = *found;
  switch (answer.kind) {
    case engine::Answer::Kind::result: {
      if (core_engine != nullptr && core_engine->id() == engine_id) {
        job.answered = true;
        if (job.view.traits->paced) note_core_completion(job.path, job.started);
        if (job.view.is(lsp::Method::completion)) note_word_answer(job, answer.payload);
        keep_answer(job, answer.payload);
      }
      // The engine's own text goes out only as long as it lists each location once.
      if (job.view.traits->locations_once && drop_repeated_locations(answer.payload)) answer.text.clear();
      if (!answer.payload.is_null()) {
        job.answered_at = steady_now();
        job.answered_by = engine_id;
        if (!answer.text.empty() && finish_keeps(job)) {
          finish_job_text(id, {}, answer.text, {});
        } else {
          finish_job(id, std::move(answer.payload), std::nullopt);
        }
      } else if (job.cancel_requested) {
        finish_job_cancelled(id);
      } else {
        ask_next(id);
      }
      return;
    }
    case engine::Answer::Kind::declined:
      // After a cancel the next engine is not asked: the editor no longer
      // waits for more than this engine's word.
      if (job.cancel_requested) {
        finish_job_cancelled(id);
      } else {
        ask_next(id);
      }
      return;
    case engine::Answer::Kind::error:
      if (job.view.is(lsp::Method::completion)) {
        finish_job(id, nullptr, std::nullopt);
      } else {
        finish_job_with_error(id, std::move(answer.payload));
      }
      return;
    case engine::Answer::Kind::cancelled: finish_job_cancelled(id); return;
  }
  // An answer kind no engine should send still ends the job.
  finish_job_with_error(id, json{{"code", -32603}, {"message", "an engine gave an answer of unknown kind"}});
}

void Workspace::Impl::merge_answer(std::uint64_t id, std::string const& engine_id, engine::Answer answer) {
  if (closing) return;
  Job* found = jobs.find(id);
  if (found == nullptr) return;
  Job& job = *found;
  if (job.take(answer)) job.merged_answers.emplace_back(engine_id, std::move(answer.payload));
  if (job.outstanding > 0) --job.outstanding;
  if (job.outstanding != 0) return;
  job.answered_by = "merged";
  job.answered_at = steady_now();
  if (job.cancelled) {
    finish_job_cancelled(id);
  } else if (job.first_error) {
    finish_job_with_error(id, std::move(*job.first_error));
  } else {
    finish_job(id, merge_results(job.view.traits->id, job.merged_answers), std::nullopt);
  }
}

std::optional<std::chrono::milliseconds> Workspace::Impl::request_budget(Job const& job) const {
  auto budget = job.view.traits->answer_budget;
  if (!budget) return std::nullopt;
  if (job.view.traits->paced) {
    if (auto pace = engine_pace.find(job.path); pace != engine_pace.end())
      return pace->second.budget(steady_now(), *budget, std::chrono::milliseconds(2500));
  }
  return budget;
}

void Workspace::Impl::route_space_triggered(std::uint64_t id) {
  Job& job = jobs.at(id);
  auto t0 = steady_now();
  bool is_import = false;
  if (auto position = position_of(job.params)) {
    auto prefix = completion::line_prefix(job.text, *position);
    is_import = prefix && completion::is_import_line_prefix(*prefix);
  }
  auto micros =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(steady_now() - t0).count());
  ++space_trigger_checks;
  space_trigger_max_micros = std::max(space_trigger_max_micros, micros);
  space_trigger_total_micros += micros;
  if (is_import) {
    ++space_trigger_passed;
    if (native_engine != nullptr && native_engine->claims(job.view)) job.engines = {native_engine};
    if (!job.engines.empty()) {
      ask_next(id);
    } else {
      finish_job(id, completion::empty_list(), std::nullopt);
    }
    return;
  }
  json client_id = std::move(job.id);
  jobs.remove(id);
  sink.reply(client_id, completion::empty_list());
}

void Workspace::Impl::finish_job(std::uint64_t id, json result, std::optional<answer::Provenance> provenance) {
  Job* found = jobs.find(id);
  if (found == nullptr) return;
  Job& job = *found;
  bool completion_request = job.view.is(lsp::Method::completion);
  auto position = position_of(job.params);
  if (completion_request && core_engine != nullptr && !job.answered && completion::is_empty(result) && position) {
    auto offset = base::offset_at(job.text, *position);
    auto prefix = completion::line_prefix(job.text, *position);
    json words = json::array();
    if (offset && prefix && !completion::in_import_directive(*prefix) &&
        !completion::on_include_line(job.text, *offset))
      words = completion::document_words(job.text, *position, 50);
    if ((words.is_object() && !words.empty()) || (words.is_array() && !words.empty())) {
      result = completion::without_engine(std::move(words));
      if (job.answered_by.empty()) job.answered_by = "marnel";
      ++words_without_core;
    }
  }
  if (completion_request && position) {
    if (auto offset = base::offset_at(job.text, *position); offset && completion::on_include_line(job.text, *offset))
      completion::balance_for_replace(result, *position);
  }
  for (json const* extra : {&job.keywords, &job.templates}) {
    if (!extra->is_array() || extra->empty()) continue;
    result = result.is_null() ? completion::keywords_only(*extra) : completion::merge(result, *extra);
  }
  if (job.view.traits->locations_once) drop_repeated_locations(result);
  result = explain_if_preparing(job, std::move(result));
  if (job.view.is(lsp::Method::rename)) {
    if (auto target = read_only.edited_by(result)) {
      finish_job_with_error(id, ReadOnlyFiles::refusal(*target));
      return;
    }
  }
  note_request(job, result.is_null() ? "empty" : "result");
  if (Startup& startup = workspace_status.startup(); completion_request && !startup.first_completion_seconds)
    startup.first_completion_seconds = startup.seconds_since(steady_now());

  json client_id = std::move(job.id);
  bool from_kernel = job.from_kernel;
  bool own_reading = job.own_reading;
  auto kind = job.view.traits->kept;
  jobs.remove(id);

  if (from_kernel && (kind || provenance || own_reading)) {
    if (!provenance) {
      provenance = answer::Provenance{};
      if (own_reading) {
        provenance->source = answer::Source::native;
        provenance->certainty = answer::Certainty::uncertain;
        provenance->note = "The compiler did not answer in time; this comes from marnel's own reading of the files.";
      }
    }
    json message = lsp::make_result(client_id, std::move(result));
    message["provenance"] = answer::to_json(*provenance);
    sink.send(message);
    return;
  }
  sink.reply(client_id, std::move(result));
}

bool Workspace::Impl::finish_adds_nothing(Job const& job) const {
  // What finish_job adds to any result: the kernel's reply its provenance,
  // the native index's items merged in.
  if (job.from_kernel) return false;
  for (json const* extra : {&job.keywords, &job.templates}) {
    if (extra->is_array() && !extra->empty()) return false;
  }
  return true;
}

bool Workspace::Impl::finish_keeps(Job const& job) const {
  // Besides: a completion list changed, a rename reaching into read-only
  // files refused.
  return !job.view.is(lsp::Method::completion) && !job.view.is(lsp::Method::rename) && finish_adds_nothing(job);
}

bool Workspace::Impl::kept_text_fits(Job const& job) const {
  // Besides: the edits balanced on an #include line.
  if (!job.view.is(lsp::Method::completion) || !finish_adds_nothing(job)) return false;
  auto position = position_of(job.params);
  if (!position) return true;
  auto offset = base::offset_at(job.text, *position);
  return !offset || !completion::on_include_line(job.text, *offset);
}

void Workspace::Impl::finish_job_text(std::uint64_t id, std::shared_ptr<std::string const> result,
                                      std::string_view tail) {
  finish_job_text(id, {}, *result, tail);
}

void Workspace::Impl::finish_job_text(std::uint64_t id, std::string_view head, std::string_view body,
                                      std::string_view tail) {
  Job* job = jobs.find(id);
  if (job == nullptr) return;
  note_request(*job, "result");
  if (Startup& startup = workspace_status.startup();
      job->view.is(lsp::Method::completion) && !startup.first_completion_seconds)
    startup.first_completion_seconds = startup.seconds_since(steady_now());
  json client_id = std::move(job->id);
  jobs.remove(id);
  std::string_view const pieces[] = {head, body, tail};
  sink.reply_text(client_id, pieces);
}

void Workspace::Impl::finish_job_with_error(std::uint64_t id, json error) {
  Job* job = jobs.find(id);
  if (job == nullptr) return;
  note_request(*job, "error");
  json message{{"jsonrpc", "2.0"}, {"id", std::move(job->id)}, {"error", std::move(error)}};
  jobs.remove(id);
  sink.send(message);
}

void Workspace::Impl::finish_job_cancelled(std::uint64_t id) {
  Job* job = jobs.find(id);
  if (job == nullptr) return;
  note_request(*job, "cancelled");
  json client_id = std::move(job->id);
  jobs.remove(id);
  sink.reply_error(client_id, -32800, "cancelled");
}

}  // namespace orchestrator
