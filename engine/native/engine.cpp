// The native engine over the module index.
#include "engine/native/engine.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/version.h"

namespace engine::native {

namespace {

std::optional<std::int32_t> int32_at(json const& object, std::string_view key) {
  auto value = lsp::int_at(object, key);
  if (!value || *value < 0 || *value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<base::Position> position_of(json const* object) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  auto line = int32_at(*object, "line");
  auto character = int32_at(*object, "character");
  if (!line || !character) return std::nullopt;
  return base::Position{*line, *character};
}

struct Mark {
  std::int32_t line = 0;
  std::int32_t start = 0;
  std::int32_t length = 0;
  std::uint32_t type = 0;
  std::uint32_t modifiers = 0;
};

// The LSP relative form of tokens in (line, start) order.
json encode(std::vector<Mark> marks) {
  std::ranges::stable_sort(
      marks, [](Mark const& a, Mark const& b) { return std::tie(a.line, a.start) < std::tie(b.line, b.start); });
  json data = json::array();
  std::int32_t line = 0;
  std::int32_t start = 0;
  for (Mark const& m : marks) {
    data.push_back(static_cast<std::uint32_t>(m.line - line));
    data.push_back(static_cast<std::uint32_t>(m.line == line ? m.start - start : m.start));
    data.push_back(static_cast<std::uint32_t>(m.length));
    data.push_back(m.type);
    data.push_back(m.modifiers);
    line = m.line;
    start = m.start;
  }
  return json{{"data", std::move(data)}};
}

class NativeEngine final : public Engine {
 public:
  NativeEngine(index::ModuleIndex const& index, TokenOptions options) : index_(index), options_(options) {
    for (std::string_view method :
         {"textDocument/definition", "textDocument/declaration", "textDocument/hover", "textDocument/completion"}) {
      methods_.push_back({std::string(method), Role::primary, 100});
    }
    for (std::string_view method : {"textDocument/documentSymbol", "workspace/symbol",
                                    "textDocument/semanticTokens/full", "textDocument/semanticTokens/range"}) {
      methods_.push_back({std::string(method), Role::merge, 100});
    }
  }

  std::string_view id() const override { return "marnel"; }
  std::span<MethodCapability const> methods() const override { return methods_; }

  EngineTraits traits() const override {
    EngineTraits traits;
    traits.tested = true;
    return traits;
  }

  EngineStatus status() const override {
    EngineStatus status;
    status.engine = "marnel";
    status.version = std::string(base::VERSION);
    status.role = "modules";
    status.state = "ready";
    status.accepting = true;
    return status;
  }

  void start(Host& host) override { host.engine_settled("marnel", json::object()); }
  void shut_down() override {}
  void configure_plan(normalize::PlanInput& /*input*/) const override {}
  void apply(normalize::EnginePlan const* /*plan*/) override {}
  void document(DocumentEvent const& /*event*/) override {}
  void notify(json const& /*message*/) override {}
  void sources_changed() override {}

  bool claims(RequestView const& request) const override {
    if (request.is(lsp::Method::workspace_symbol)) return true;
    if (request.is(lsp::Method::document_symbol)) return !request.path.empty();
    return !answer_for_(request).is_null();
  }

  void request(RequestView const& request, json const& /*message*/, Reply reply) override {
    reply(Answer::result(answer_for_(request)));
  }

  void cancel(json const& /*id*/) override {}
  void client_response(std::int32_t /*generation*/, json const& /*id*/, json const& /*response*/) override {}
  void handle_event(EngineEvent& /*event*/) override {}
  std::optional<TimePoint> next_deadline() const override { return std::nullopt; }
  void handle_timers() override {}

 private:
  // The router asks claims and then request for the same job: the answer
  // computed for claims is kept for the request that follows it, as long as
  // nothing it was computed from has changed.
  struct Kept {
    std::string method;
    std::string path;
    char const* text = nullptr;
    std::size_t text_size = 0;
    std::string params;
    std::uint64_t generation = 0;
    json answer;
  };

  json const& answer_for_(RequestView const& request) const {
    json const& params = request.params ? *request.params : null_;
    std::string params_text = lsp::dump(params);
    if (kept_ && kept_->method == request.method && kept_->path == request.path && kept_->text == request.text.data() &&
        kept_->text_size == request.text.size() && kept_->generation == index_.generation() &&
        kept_->params == params_text) {
      return kept_->answer;
    }
    kept_ = Kept{std::string(request.method), std::string(request.path), request.text.data(),     request.text.size(),
                 std::move(params_text),      index_.generation(),       answer_(request, params)};
    return kept_->answer;
  }

  json answer_(RequestView const& request, json const& params) const {
    lsp::Method const method = request.traits->id;
    if (method == lsp::Method::workspace_symbol) {
      // A query that is not a string counts as no query.
      return index_.workspace_symbols(lsp::string_at(params, "query").value_or(""));
    }
    if (method == lsp::Method::document_symbol) {
      return request.path.empty() ? json::array() : index_.document_symbols(request.path);
    }
    if (method == lsp::Method::semantic_tokens_full || method == lsp::Method::semantic_tokens_range) {
      if (!options_.modules || request.path.empty()) return nullptr;
      return tokens_(request, params);
    }
    if (request.path.empty()) return nullptr;
    auto position = position_of(lsp::find(params, "position"));
    if (!position) return nullptr;
    if (method == lsp::Method::hover) return index_.hover(request.path, *position);
    if (method == lsp::Method::definition || method == lsp::Method::declaration) {
      return index_.definition(request.path, *position);
    }
    if (method == lsp::Method::completion) return index_.completion(request.path, request.text, *position);
    return nullptr;
  }

  json tokens_(RequestView const& request, json const& params) const {
    std::optional<base::Range> filter;
    if (request.is(lsp::Method::semantic_tokens_range)) {
      json const* range = lsp::find(params, "range");
      auto start = range ? position_of(lsp::find(*range, "start")) : std::nullopt;
      auto end = range ? position_of(lsp::find(*range, "end")) : std::nullopt;
      if (start && end) filter = base::Range{*start, *end};
    }
    std::uint32_t name_type = options_.module_type ? TYPE_MODULE : TYPE_NAMESPACE;
    std::vector<Mark> marks;
    for (project::SyntaxToken const& token : project::scan_syntax_tokens(request.text)) {
      base::Position from = token.range.start;
      base::Position to = token.range.end;
      if (filter) {
        if (from.line < filter->start.line || from.line > filter->end.line) continue;
        if (from.line == filter->start.line && to.character <= filter->start.character) continue;
        if (from.line == filter->end.line && from.character >= filter->end.character) continue;
      }
      Mark mark{from.line, from.character, to.character - from.character, TYPE_KEYWORD, 0};
      if (token.kind != project::SyntaxTokenKind::keyword) {
        mark.type = name_type;
        if (token.declaration) mark.modifiers |= MODIFIER_DECLARATION;
        if (token.kind == project::SyntaxTokenKind::partition_name && options_.module_type) {
          mark.modifiers |= MODIFIER_PARTITION;
        }
      }
      marks.push_back(mark);
    }
    return encode(std::move(marks));
  }

  index::ModuleIndex const& index_;
  TokenOptions options_;
  std::vector<MethodCapability> methods_;
  json null_;
  mutable std::optional<Kept> kept_;
};

}  // namespace

std::unique_ptr<Engine> make_engine(index::ModuleIndex const& index, TokenOptions options) {
  return std::make_unique<NativeEngine>(index, options);
}

}  // namespace engine::native
