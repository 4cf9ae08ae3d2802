// Questions the workspace asks the core engine on its own: the type of a
// member completion's receiver, so that the answer serves every receiver of
// that type, and completions asked ahead of the user while the engine is
// idle, so that the answer is kept before the user gets there.
//
// How thin prefetching stays is the pace's (routing/prefetchpace.h).
#include "base/log.h"
#include "orchestrator/workspaceimpl.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

namespace {

constexpr std::uint64_t MOST_RECEIVER_REQUESTS = 2;

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void Workspace::Impl::ask_core_internally(std::string const& method, json params, std::string const& path,
                                          std::string const& text, std::function<void(std::optional<json>)> callback) {
  if (core_engine == nullptr) {
    callback(std::nullopt);
    return;
  }
  ++internal_requests;
  json request = lsp::make_request(std::format("marnel:answer:{}", internal_requests), method, std::move(params));
  engine::RequestView view{method, &request["params"], path, text};
  core_engine->request(view, request, later([callback = std::move(callback)](engine::Answer answer) {
                         if (answer.kind == engine::Answer::Kind::result) {
                           callback(std::move(answer.payload));
                         } else {
                           callback(std::nullopt);
                         }
                       }));
}

void Workspace::Impl::learn_receiver_type(answering::Asked const& asked) {
  using Place = answer::Context::Place;
  if (!answers || asked.kind != answer::Kind::completion || receiver_requests >= MOST_RECEIVER_REQUESTS) return;
  if (asked.context.place != Place::member && asked.context.place != Place::arrow) return;
  if (answers->knows_type(asked)) return;
  std::string_view text = asked.text;
  std::size_t i = asked.context.word_begin;
  if (i == 0 || i > text.size()) return;
  while (i > 0 && blank(text[i - 1])) --i;
  std::size_t operator_length = asked.context.place == Place::member ? 1 : 2;
  if (i < operator_length) return;
  i -= operator_length;
  while (i > 0 && blank(text[i - 1])) --i;
  // A receiver ending in ")" or "]" has no name to ask about.
  if (i == 0 || !base::is_identifier_char(text[i - 1])) return;
  base::Position at = base::position_at(text, i - 1);
  ++receiver_requests;
  json params{{"textDocument", {{"uri", asked.uri}}}, {"position", {{"line", at.line}, {"character", at.character}}}};
  ask_core_internally("textDocument/typeDefinition", std::move(params), asked.path, asked.text,
                      [this, asked](std::optional<json> result) { receiver_type_answered(asked, result); });
}

void Workspace::Impl::receiver_type_answered(answering::Asked const& asked, std::optional<json> const& result) {
  if (receiver_requests > 0) --receiver_requests;
  if (closing || !result || !answers) return;
  json location;
  if (result->is_object()) {
    location = *result;
  } else if (result->is_array() && !result->empty()) {
    location = result->front();
  }
  if (!location.is_object()) return;
  std::string uri = lsp::string_at(location, "targetUri").value_or(lsp::string_at(location, "uri").value_or(""));
  json const* range = lsp::find(location, "targetSelectionRange");
  if (range == nullptr) range = lsp::find(location, "range");
  if (range == nullptr || !range->is_object() || uri.empty()) return;
  json const* start = lsp::find(*range, "start");
  if (start == nullptr || !start->is_object()) return;
  std::string path = uris.path_of(uri);
  if (path.empty()) return;
  std::string text;
  if (Document const* open = documents.find_by_path(path)) {
    text = open->text;
  } else if (auto read = os::fs::read(os::fs::from_utf8(path))) {
    text = std::move(*read);
  }
  auto number = [&](std::string_view name) -> std::int32_t {
    json const* v = lsp::find(*start, name);
    return v != nullptr && v->is_number_integer() ? static_cast<std::int32_t>(v->get<std::int64_t>()) : 0;
  };
  std::int32_t line = number("line");
  auto offset = base::offset_at(text, {line, number("character")});
  if (!offset || *offset >= text.size()) return;
  std::size_t end = *offset;
  while (end < text.size() && base::is_identifier_char(text[end])) ++end;
  if (end == *offset) return;
  answers->learn_type(asked, text.substr(*offset, end - *offset), path, line);
}

void Workspace::Impl::prefetch_timers(SteadyTime now) {
  if (!answers || !answers->enabled()) return;
  if (prefetch.tick(now, answers->settings().prefetch)) prefetch_due(now);
}

void Workspace::Impl::prefetch_due(SteadyTime now) {
  bool const available = answers && answers->enabled() && answers->settings().prefetch && core_engine != nullptr;
  bool const idle = jobs.empty() && awaited.checks() == 0 && receiver_requests == 0;
  if (prefetch.pace(now, available, idle) != PrefetchPace::Step::go) return;
  engine::EngineStatus status = core_engine->status();
  switch (
      prefetch.engine(now, status.restarts, workspace_status.reporter().shown() == State::ready && !status.preparing)) {
    case PrefetchPace::Step::stop:
      base::log::info("answers: no more prefetching in {} this session: clangd restarted since it began", root);
      return;
    case PrefetchPace::Step::go: break;
    default: return;
  }
  Document const* document = documents.find(prefetch.last_uri());
  if (document == nullptr || document->path.empty()) return;
  std::string fingerprint = answer_fingerprint(document->path, document->text);
  auto place = answers->prefetch_place(document->uri, document->text, prefetch.last_position(), fingerprint);
  if (!place) {
    prefetch.spent();
    return;
  }
  json params{{"textDocument", {{"uri", document->uri}}},
              {"position", {{"line", place->line}, {"character", place->character}}},
              {"context", {{"triggerKind", 1}}}};
  auto asked =
      answers->read("textDocument/completion", document->uri, document->path, document->text, params, fingerprint);
  if (!asked) return;
  prefetch.asked(now);
  answers->count_background("prefetched");
  ask_core_internally("textDocument/completion", std::move(params), document->path, document->text,
                      [this, asked = std::move(*asked)](std::optional<json> result) {
                        if (closing) return;
                        prefetch.came_back(steady_now());
                        if (result && answer::trim(answer::Kind::completion, *result)) {
                          if (!core_out_of_service()) {
                            answers->keep(asked, *result, std::nullopt, 0);
                            learn_receiver_type(asked);
                          }
                          return;
                        }
                        answers->prefetch_came_back_empty(asked);
                      });
}

}  // namespace orchestrator
