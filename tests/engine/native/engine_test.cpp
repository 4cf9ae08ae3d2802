// The native engine: claims, answers, settling and module-syntax tokens.
#include "engine/native/engine.h"

#include <gtest/gtest.h>

namespace {

using engine::RequestView;
using engine::native::make_engine;
using engine::native::TokenOptions;
using engine::native::index::ModuleIndex;
using lsp::json;

// Records what the engine tells its workspace; nothing else is expected.
class RecordingHost final : public engine::Host {
 public:
  std::vector<std::pair<std::string, json>> settled;

  std::string const& root_directory() const override { return empty_; }
  std::string const& cache_directory() const override { return empty_; }
  json const& client_initialize_params() const override { return null_; }
  engine::EventSink event_sink(std::string_view) override {
    return [](std::unique_ptr<engine::EngineEvent>) {};
  }
  void send_to_client(json const&) override {}
  std::string client_request_id(std::string_view, std::int32_t, json const&) const override { return {}; }
  void publish_engine_diagnostics(std::string_view, std::string const&, json, std::optional<std::int64_t>) override {}
  void forget_engine_diagnostics(std::string_view) override {}
  void engine_settled(std::string_view engine, json const& capabilities) override {
    settled.emplace_back(std::string(engine), capabilities);
  }
  void status_changed() override {}
  void request_replan() override {}
  void semantic_tokens_changed() override {}
  std::vector<engine::DocumentView> documents() const override { return {}; }
  bool has_document(std::string_view) const override { return false; }
  std::string engine_uri(std::string_view uri) const override { return std::string(uri); }
  std::string client_uri(std::string_view uri) const override { return std::string(uri); }
  bool client_view(json&) const override { return false; }
  std::string path_of_uri(std::string_view) const override { return {}; }
  std::vector<std::string> imports_of(std::string_view) const override { return {}; }
  void record_event(std::string_view, json) override {}
  void cache_sweep_due(std::int64_t) override {}
  void record_incident(std::string_view, json, std::vector<engine::IncidentFile>,
                       std::optional<std::int64_t>) override {}

 private:
  std::string empty_;
  json null_;
};

constexpr std::string_view MAIN = "/p/main.cpp";
constexpr std::string_view MAIN_TEXT = "import math;\nint x = 1;\n";

struct NativeEngine : ::testing::Test {
  ModuleIndex index;
  void SetUp() override {
    index.update("/p/math.cppm", "export module math;\n");
    index.update(MAIN, MAIN_TEXT);
  }

  json ask(engine::Engine const& engine, std::string_view method, json const& params, std::string_view path = MAIN,
           std::string_view text = MAIN_TEXT) {
    RequestView view{method, &params, path, text};
    std::optional<engine::Answer> answer;
    const_cast<engine::Engine&>(engine).request(view, json::object(), [&](engine::Answer a) { answer = std::move(a); });
    EXPECT_TRUE(answer);  // replied before request returned
    EXPECT_EQ(answer->kind, engine::Answer::Kind::result);
    return answer->payload;
  }
  bool claims(engine::Engine const& engine, std::string_view method, json const& params, std::string_view path = MAIN,
              std::string_view text = MAIN_TEXT) {
    return engine.claims(RequestView{method, &params, path, text});
  }
};

json at(int line, int character) { return json{{"position", {{"line", line}, {"character", character}}}}; }

TEST_F(NativeEngine, identity_status_and_settling) {
  auto engine = make_engine(index, {});
  EXPECT_EQ(engine->id(), "marnel");
  ASSERT_EQ(engine->methods().size(), 8u);
  EXPECT_EQ(engine->methods()[0].priority, 100);
  EXPECT_EQ(engine->methods()[4].role, engine::Role::merge);
  engine::EngineStatus status = engine->status();
  EXPECT_EQ(status.state, "ready");
  EXPECT_EQ(status.version, "0.25.0");
  EXPECT_EQ(status.role, "modules");
  EXPECT_TRUE(status.accepting);
  EXPECT_TRUE(engine->traits().tested);
  EXPECT_FALSE(engine->next_deadline());
  RecordingHost host;
  engine->start(host);
  ASSERT_EQ(host.settled.size(), 1u);
  EXPECT_EQ(host.settled[0], (std::pair<std::string, json>{"marnel", json::object()}));
  EXPECT_EQ(engine->status().state, "ready");
}

TEST_F(NativeEngine, claims_only_module_names) {
  auto engine = make_engine(index, {});
  EXPECT_TRUE(claims(*engine, "textDocument/definition", at(0, 8)));
  EXPECT_FALSE(claims(*engine, "textDocument/definition", at(1, 4)));
  EXPECT_EQ(ask(*engine, "textDocument/declaration", at(0, 8)), ask(*engine, "textDocument/definition", at(0, 8)));
  EXPECT_TRUE(ask(*engine, "textDocument/hover", at(1, 4)).is_null());
  EXPECT_FALSE(claims(*engine, "textDocument/documentSymbol", json::object(), ""));
  EXPECT_EQ(ask(*engine, "textDocument/documentSymbol", json::object(), ""), json::array());
  EXPECT_TRUE(claims(*engine, "workspace/symbol", json{{"query", "nothing-matches"}}, ""));
  // Client values of the wrong type count as absent.
  EXPECT_EQ(ask(*engine, "workspace/symbol", json{{"query", 42}}, "").size(), 1u);
  EXPECT_FALSE(claims(*engine, "textDocument/hover", json{{"position", {{"line", "0"}, {"character", 8}}}}));
  EXPECT_FALSE(claims(*engine, "textDocument/hover", json{{"position", {{"line", -1}, {"character", 8}}}}));
  EXPECT_FALSE(claims(*engine, "textDocument/hover", json{{"position", {{"line", 1LL << 40}, {"character", 8}}}}));
  EXPECT_FALSE(claims(*engine, "textDocument/hover", json(nullptr)));
}

TEST_F(NativeEngine, the_answer_of_a_claim_serves_the_request) {
  auto engine = make_engine(index, {});
  json params = at(0, 8);
  ASSERT_TRUE(claims(*engine, "textDocument/hover", params));
  json claimed = ask(*engine, "textDocument/hover", params);
  // A change of the index between the two is never served from the claim.
  ASSERT_TRUE(claims(*engine, "textDocument/hover", params));
  index.update("/p/math2.cppm", "export module math;\n");
  json fresh = ask(*engine, "textDocument/hover", params);
  EXPECT_NE(claimed, fresh);
  EXPECT_NE(fresh["contents"]["value"].get<std::string>().find("**Ambiguous:**"), std::string::npos);
}

// (line, start, length, type, modifiers) per token of an encoded result.
std::vector<std::array<std::uint32_t, 5>> decoded(json const& result) {
  std::vector<std::array<std::uint32_t, 5>> out;
  json const& data = result.at("data");
  std::uint32_t line = 0;
  std::uint32_t start = 0;
  for (std::size_t i = 0; i + 5 <= data.size(); i += 5) {
    std::uint32_t dl = data[i], ds = data[i + 1];
    line += dl;
    start = dl == 0 ? start + ds : ds;
    out.push_back({line, start, data[i + 2].get<std::uint32_t>(), data[i + 3].get<std::uint32_t>(),
                   data[i + 4].get<std::uint32_t>()});
  }
  return out;
}

TEST_F(NativeEngine, semantic_tokens_of_module_syntax) {
  using engine::native::MODIFIER_DECLARATION;
  using engine::native::MODIFIER_PARTITION;
  using engine::native::TYPE_KEYWORD;
  using engine::native::TYPE_MODULE;
  using engine::native::TYPE_NAMESPACE;
  std::string_view text = "export module m:part;\nimport :other;\n";
  using T = std::array<std::uint32_t, 5>;

  auto plain = make_engine(index, {true, false});
  EXPECT_EQ(decoded(ask(*plain, "textDocument/semanticTokens/full", json::object(), MAIN, text)),
            (std::vector<T>{{0, 0, 6, TYPE_KEYWORD, 0},
                            {0, 7, 6, TYPE_KEYWORD, 0},
                            {0, 14, 1, TYPE_NAMESPACE, MODIFIER_DECLARATION},
                            {0, 16, 4, TYPE_NAMESPACE, MODIFIER_DECLARATION},
                            {1, 0, 6, TYPE_KEYWORD, 0},
                            {1, 8, 5, TYPE_NAMESPACE, 0}}));

  auto typed = make_engine(index, {true, true});
  auto tokens = decoded(ask(*typed, "textDocument/semanticTokens/full", json::object(), MAIN, text));
  ASSERT_EQ(tokens.size(), 6u);
  EXPECT_EQ(tokens[3], (T{0, 16, 4, TYPE_MODULE, MODIFIER_DECLARATION | MODIFIER_PARTITION}));
  EXPECT_EQ(tokens[5], (T{1, 8, 5, TYPE_MODULE, MODIFIER_PARTITION}));

  auto off = make_engine(index, {false, false});
  EXPECT_FALSE(claims(*off, "textDocument/semanticTokens/full", json::object(), MAIN, text));
}

TEST_F(NativeEngine, range_requests_filter_tokens) {
  auto engine = make_engine(index, {});
  // Keywords on lines 3 (characters 0-6 and 10-11 after padding) and 5.
  std::string text = "\n\n\nimport    a;\n\nimport b;\n";
  auto range = [](json end) { return json{{"range", {{"start", {{"line", 3}, {"character", 10}}}, {"end", end}}}}; };
  auto kept =
      decoded(ask(*engine, "textDocument/semanticTokens/range", range({{"line", 5}, {"character", 0}}), MAIN, text));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0][0], 3u);
  EXPECT_EQ(kept[0][1], 10u);
  auto whole = decoded(ask(*engine, "textDocument/semanticTokens/range", range({{"line", 5}}), MAIN, text));
  EXPECT_EQ(whole.size(), 4u);
}

}  // namespace
