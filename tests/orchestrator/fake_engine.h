// Engines and a client sink for tests of the workspace's routing.
//
// A FakeEngine serves the methods it is given and answers each request with
// what its `answer` function says: at once, or (no value) later, when the
// test calls release(). A cancel answers a held request "cancelled" when the
// engine honours cancels, as an engine that had not yet sent it would.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "normalize/plan.h"
#include "orchestrator/client.h"
#include "orchestrator/workspace.h"

namespace fake {

using json = lsp::json;

// What a fake engine posts to itself: a JSON value.
struct JsonEvent final : engine::EngineEvent {
  explicit JsonEvent(json v) : value(std::move(v)) {}
  std::string_view kind() const override { return "json"; }
  json value;
};

class RecordingSink final : public orchestrator::ClientSink {
 public:
  void send(json const& message) override { messages.push_back(message); }
  // Replies given as text are kept as text too, then recorded as values.
  void reply_text(json const& id, std::span<std::string_view const> result) override {
    std::string whole;
    for (std::string_view piece : result) whole += piece;
    texts.push_back(whole);
    orchestrator::ClientSink::reply_text(id, result);
  }

  // Replies (results and errors) to the given client id.
  std::vector<json> replies_to(json const& id) const {
    std::vector<json> out;
    for (auto const& m : messages) {
      if (!m.contains("method") && m.contains("id") && m["id"] == id) out.push_back(m);
    }
    return out;
  }
  std::vector<json> notifications(std::string const& method) const {
    std::vector<json> out;
    for (auto const& m : messages) {
      if (m.value("method", "") == method && !m.contains("id")) out.push_back(m);
    }
    return out;
  }

  std::vector<json> messages;
  std::vector<std::string> texts;
};

class FakeEngine : public engine::Engine {
 public:
  using AnswerFn = std::function<std::optional<engine::Answer>(engine::RequestView const&, json const&)>;

  FakeEngine(std::string name, std::vector<engine::MethodCapability> capabilities)
      : name_(std::move(name)), capabilities_(std::move(capabilities)) {}

  std::string_view id() const override { return name_; }
  std::span<engine::MethodCapability const> methods() const override { return capabilities_; }
  engine::EngineTraits traits() const override { return given_traits; }
  engine::EngineStatus status() const override {
    engine::EngineStatus status;
    status.engine = name_;
    status.state = "ready";
    status.accepting = accepting;
    status.prepared = prepared;
    status.to_prepare = to_prepare;
    status.issues = issues;
    status.restarts = restarts;
    return status;
  }
  void start(engine::Host& host) override {
    host_ = &host;
    if (settle_on_start) host.engine_settled(name_, settle_capabilities);
  }
  void shut_down() override {
    shut = true;
    // Like the clangd engine: what still waits is declined.
    auto held = std::move(held_);
    held_.clear();
    for (auto& [id, reply] : held) reply(engine::Answer::declined());
  }
  void configure_plan(normalize::PlanInput&) const override { ++configured; }
  void apply(normalize::EnginePlan const* plan) override {
    applied.push_back(plan != nullptr);
    applied_provisional.push_back(plan != nullptr && plan->provisional);
  }
  void document(engine::DocumentEvent const& event) override {
    documents.push_back({event.change, event.view.uri, event.view.version});
    if (on_document) on_document(event);
  }
  void notify(json const& message) override { notifications.push_back(message); }
  void sources_changed() override {}
  void warm(std::span<std::string const> paths) override { warmed.assign(paths.begin(), paths.end()); }
  bool claims(engine::RequestView const& request) const override { return claim ? claim(request) : true; }
  void request(engine::RequestView const& request, json const& message, engine::Reply reply) override {
    ++requests;
    asked_methods.emplace_back(request.method);
    std::optional<engine::Answer> now = answer ? answer(request, message) : engine::Answer::result(nullptr);
    if (now) {
      reply(std::move(*now));
    } else {
      held_.emplace_back(message.value("id", json()), std::move(reply));
    }
  }
  void cancel(json const& id) override {
    cancels.push_back(id);
    if (!honours_cancel) return;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first == id) {
        auto reply = std::move(it->second);
        held_.erase(it);
        reply(engine::Answer::cancelled());
        return;
      }
    }
  }
  // The request goes on; its reply still comes through the held callback.
  void detach(json const& id) override { detached.push_back(id); }
  void client_response(std::int32_t, json const& id, json const& response) override {
    client_responses.emplace_back(id, response);
  }
  void handle_event(engine::EngineEvent& event) override { events.push_back(static_cast<JsonEvent&>(event).value); }
  std::optional<engine::TimePoint> next_deadline() const override { return std::nullopt; }
  void handle_timers() override {
    if (on_timers) on_timers();
  }
  bool busy_with(std::string_view path) const override { return busy && busy(path); }

  // Plans: configure_plan calls, and one entry per apply (false for none),
  // and whether each plan was made from a provisional model.
  mutable int configured = 0;
  std::vector<bool> applied;
  std::vector<bool> applied_provisional;

  // Answers the oldest held request.
  bool release(engine::Answer given) {
    if (held_.empty()) return false;
    auto [id, reply] = std::move(held_.front());
    held_.erase(held_.begin());
    reply(std::move(given));
    return true;
  }
  std::size_t held() const { return held_.size(); }
  engine::Host* host() const { return host_; }

  struct Seen {
    engine::DocumentChange change;
    std::string uri;
    std::int64_t version;
  };

  AnswerFn answer;
  std::function<bool(engine::RequestView const&)> claim;
  std::vector<engine::Issue> issues;
  engine::EngineTraits given_traits;
  bool accepting = true;
  std::uint64_t prepared = 0;
  std::uint64_t to_prepare = 0;
  std::uint64_t restarts = 0;
  std::function<bool(std::string_view)> busy;
  std::function<void()> on_timers;
  // Called after each document event is recorded, as a real engine would
  // start to analyse the document.
  std::function<void(engine::DocumentEvent const&)> on_document;
  bool honours_cancel = true;
  bool settle_on_start = true;
  json settle_capabilities = json::object();
  bool shut = false;
  int requests = 0;
  std::vector<std::string> asked_methods;
  std::vector<json> cancels;
  std::vector<json> detached;
  std::vector<json> events;
  std::vector<json> notifications;
  std::vector<std::pair<json, json>> client_responses;
  std::vector<Seen> documents;
  std::vector<std::string> warmed;

 private:
  std::string name_;
  std::vector<engine::MethodCapability> capabilities_;
  engine::Host* host_ = nullptr;
  std::vector<std::pair<json, engine::Reply>> held_;
};

// The declarations of the system's two engines.
inline std::vector<engine::MethodCapability> native_methods() {
  std::vector<engine::MethodCapability> out;
  for (auto m :
       {"textDocument/definition", "textDocument/declaration", "textDocument/hover", "textDocument/completion"})
    out.push_back({m, engine::Role::primary, 100});
  for (auto m : {"textDocument/documentSymbol", "workspace/symbol", "textDocument/semanticTokens/full",
                 "textDocument/semanticTokens/range"})
    out.push_back({m, engine::Role::merge, 100});
  return out;
}

inline std::vector<engine::MethodCapability> core_methods() {
  std::vector<engine::MethodCapability> out{{"*", engine::Role::primary, 0}};
  for (auto m : {"textDocument/documentSymbol", "workspace/symbol", "textDocument/semanticTokens/full",
                 "textDocument/semanticTokens/range"})
    out.push_back({m, engine::Role::merge, 0});
  return out;
}

}  // namespace fake
