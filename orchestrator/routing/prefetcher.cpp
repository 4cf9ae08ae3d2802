// Questions the workspace asks the core engine on its own: receiver types
// and completions asked ahead.
#include "orchestrator/routing/prefetcher.h"

#include <format>
#include <utility>

#include "base/log.h"
#include "orchestrator/status/workspacestatus.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

namespace {

constexpr std::uint64_t MOST_RECEIVER_REQUESTS = 2;

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void Prefetcher::ask_(std::string const& method, json params, std::string const& path, std::string const& text,
                      std::function<void(std::optional<json>)> answered) {
  engine::Engine* core = peer_.core();
  if (core == nullptr) {
    answered(std::nullopt);
    return;
  }
  ++requests_;
  json request = lsp::make_request(std::format("marnel:answer:{}", requests_), method, std::move(params));
  engine::RequestView view{method, &request["params"], path, text};
  core->request(view, request, peer_.later([answered = std::move(answered)](engine::Answer answer) {
    if (answer.kind == engine::Answer::Kind::result) {
      answered(std::move(answer.payload));
    } else {
      answered(std::nullopt);
    }
  }));
}

void Prefetcher::learn_receiver_type(answering::Asked const& asked) {
  using Place = answer::Context::Place;
  if (!answers_ || asked.kind != answer::Kind::completion || receiver_requests_ >= MOST_RECEIVER_REQUESTS) return;
  if (asked.context.place != Place::member && asked.context.place != Place::arrow) return;
  if (answers_->knows_type(asked)) return;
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
  ++receiver_requests_;
  json params{{"textDocument", {{"uri", asked.uri}}}, {"position", {{"line", at.line}, {"character", at.character}}}};
  ask_("textDocument/typeDefinition", std::move(params), asked.path, asked.text,
       [this, asked](std::optional<json> result) { receiver_type_answered_(asked, result); });
}

void Prefetcher::receiver_type_answered_(answering::Asked const& asked, std::optional<json> const& result) {
  if (receiver_requests_ > 0) --receiver_requests_;
  if (peer_.closing() || !result || !answers_) return;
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
  std::string path = stores_.uris.path_of(uri);
  if (path.empty()) return;
  std::string text;
  if (Document const* open = stores_.documents.find_by_path(path)) {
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
  answers_->learn_type(asked, text.substr(*offset, end - *offset), path, line);
}

void Prefetcher::timers(Time now, bool busy) {
  if (!answers_ || !answers_->enabled()) return;
  if (pace_.tick(now, answers_->settings().prefetch)) due(now, busy);
}

void Prefetcher::due(Time now, bool busy) {
  engine::Engine* core = peer_.core();
  bool const available = answers_ && answers_->enabled() && answers_->settings().prefetch && core != nullptr;
  bool const idle = !busy && receiver_requests_ == 0;
  if (pace_.pace(now, available, idle) != PrefetchPace::Step::go) return;
  engine::EngineStatus status = core->status();
  switch (pace_.engine(now, status.restarts, peer_.shown_ready() && !status.preparing)) {
    case PrefetchPace::Step::stop:
      base::log::info("answers: no more prefetching in {} this session: clangd restarted since it began",
                      peer_.workspace_root());
      return;
    case PrefetchPace::Step::go: break;
    default: return;
  }
  Document const* document = stores_.documents.find(pace_.last_uri());
  if (document == nullptr || document->path.empty()) return;
  std::string fingerprint = peer_.answer_fingerprint(document->path, document->text);
  auto place = answers_->prefetch_place(document->uri, document->text, pace_.last_position(), fingerprint);
  if (!place) {
    pace_.spent();
    return;
  }
  json params{{"textDocument", {{"uri", document->uri}}},
              {"position", {{"line", place->line}, {"character", place->character}}},
              {"context", {{"triggerKind", 1}}}};
  auto asked =
      answers_->read("textDocument/completion", document->uri, document->path, document->text, params, fingerprint);
  if (!asked) return;
  pace_.asked(now);
  answers_->count_background("prefetched");
  ask_("textDocument/completion", std::move(params), document->path, document->text,
       [this, asked = std::move(*asked)](std::optional<json> result) {
         if (peer_.closing()) return;
         pace_.came_back(peer_.clock().now());
         if (result && answer::trim(answer::Kind::completion, *result)) {
           if (!peer_.core_out_of_service()) {
             answers_->keep(asked, *result, std::nullopt, 0);
             learn_receiver_type(asked);
           }
           return;
         }
         answers_->prefetch_came_back_empty(asked);
       });
}

bool PrefetcherAdaptor::shown_ready() const { return status_.reporter().shown() == State::ready; }

}  // namespace orchestrator
