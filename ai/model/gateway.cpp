#include "ai/model/gateway.h"

#include <format>

#include "base/log.h"

namespace ai::model {

using lsp::json;

struct GatewayClient::State {
  GatewayOptions options;
  // Serialises starting and replacing the connection.
  std::mutex start_mutex;
  // Shared so that a request holding it is safe from a restart by another.
  std::shared_ptr<lsp::Connection> connection;
  std::atomic<std::int32_t> next_id{1};
  std::atomic<bool> closed{true};
  std::mutex mutex;
  std::map<std::int32_t, std::shared_ptr<base::Channel<json>>> pending;
  mutable std::mutex usage_mutex;
  Usage totals;

  std::shared_ptr<base::Channel<json>> register_pending(std::int32_t id) {
    auto channel = std::make_shared<base::Channel<json>>();
    std::lock_guard held(mutex);
    pending[id] = channel;
    return channel;
  }

  void forget(std::int32_t id) {
    std::lock_guard held(mutex);
    pending.erase(id);
  }

  void deliver(json message) {
    if (!message.is_object()) return;
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) return;
    auto number = id->get<std::int64_t>();
    if (number < INT32_MIN || number > INT32_MAX) return;
    std::shared_ptr<base::Channel<json>> channel;
    {
      std::lock_guard held(mutex);
      auto found = pending.find(static_cast<std::int32_t>(number));
      if (found == pending.end()) return;
      channel = found->second;
    }
    channel->push(std::move(message));
  }

  void handle_closed() {
    closed = true;
    std::lock_guard held(mutex);
    for (auto& [id, channel] : pending) channel->close();
  }

  std::optional<json> wait(base::Channel<json>& channel, std::int64_t timeout_ms) {
    if (options.wait) {
      std::optional<json> reply;
      // A closed channel is drained, then answers no value at once.
      (void)options.wait(
          [&] {
            reply = channel.pop_until(std::chrono::steady_clock::time_point::min());
            return reply.has_value() || closed;
          },
          timeout_ms);
      return reply;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0));
    return channel.pop_until(deadline);
  }
};

namespace {

json build_request(std::int32_t id, std::string_view method, json params) {
  return json{{"id", id}, {"method", method}, {"params", std::move(params)}};
}

json const& object_member(json const& message, std::string_view key) {
  static json const EMPTY = json::object();
  auto it = message.find(key);
  return it != message.end() && it->is_object() ? *it : EMPTY;
}

std::int32_t int_member(json const& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), INT32_MIN, INT32_MAX));
}

std::string text_member(json const& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

GatewayClient::GatewayClient(GatewayOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

GatewayClient::~GatewayClient() {
  std::lock_guard held(state_->start_mutex);
  if (state_->connection) {
    state_->connection->stop(state_->options.stop_grace_ms);
    state_->connection.reset();
  }
  state_->closed = true;
}

std::expected<void, base::Error> GatewayClient::start() {
  State& state = *state_;
  std::lock_guard held(state.start_mutex);
  if (state.connection && !state.closed) return {};

  os::process::spawn_options spawn;
  spawn.program = state.options.program;
  spawn.arguments = state.options.arguments;
  spawn.working_directory = state.options.working_directory;
  State* shared = &state;
  auto started = lsp::Connection::start(
      std::move(spawn), [shared](json message, std::string) { shared->deliver(std::move(message)); },
      [shared] { shared->handle_closed(); }, {}, lsp::Framing::newline);
  if (!started) return std::unexpected(std::move(started.error()));
  if (state.connection) state.connection->stop(state.options.stop_grace_ms);
  state.connection = std::shared_ptr<lsp::Connection>(std::move(*started));
  state.closed = false;

  std::int32_t id = state.next_id++;
  auto channel = state.register_pending(id);
  if (auto sent = state.connection->send(build_request(id, "initialize", json::object())); !sent) {
    state.forget(id);
    return std::unexpected(std::move(sent.error()));
  }
  auto reply = state.wait(*channel, state.options.initialize_timeout_ms.value_or(state.options.request_timeout_ms));
  state.forget(id);
  if (reply) {
    auto error = reply->find("error");
    if (error == reply->end()) return {};
    std::string message = error->is_object() ? text_member(*error, "message") : std::string();
    return base::fail("model-gateway-error", message.empty() ? "initialize failed" : message);
  }
  if (state.closed) {
    base::log::warning("marnel-model: {}", "the child exited before answering initialize");
    return base::fail("model-gateway-exited", "the model gateway process exited before answering initialize");
  }
  base::log::warning("marnel-model: {}", "initialize timed out");
  return base::fail("model-gateway-timeout",
                    "the model gateway did not answer initialize within the initialization timeout");
}

std::expected<CompletionResult, base::Error> GatewayClient::complete(CompletionRequest const& request) {
  State& state = *state_;
  if (state.closed || !state.connection) {
    if (auto started = start(); !started) return std::unexpected(std::move(started.error()));
  }
  json messages = json::array();
  for (Message const& message : request.messages)
    messages.push_back(json{{"role", message.role}, {"content", message.content}});
  json params{{"model", request.model}, {"messages", std::move(messages)}, {"temperature", 0}};
  if (!request.schema.is_null()) params["schema"] = request.schema;
  if (request.max_tokens > 0) params["maxTokens"] = request.max_tokens;

  std::int32_t id = state.next_id++;
  auto channel = state.register_pending(id);
  std::shared_ptr<lsp::Connection> connection;
  {
    std::lock_guard held(state.start_mutex);
    connection = state.connection;
  }
  if (!connection) {
    state.forget(id);
    return base::fail("model-gateway-exited", "the model gateway process exited before answering");
  }
  if (auto sent = connection->send(build_request(id, "complete", std::move(params))); !sent) {
    state.forget(id);
    return std::unexpected(std::move(sent.error()));
  }
  auto reply = state.wait(*channel, state.options.request_timeout_ms);
  state.forget(id);
  if (reply) {
    if (auto error = reply->find("error"); error != reply->end()) {
      json const& details = error->is_object() ? *error : json::object();
      std::string message = text_member(details, "message");
      if (message.empty()) message = "the model gateway reported an error";
      if (std::int32_t code = int_member(details, "code"); code != 0) message += std::format(" ({})", code);
      return base::fail("model-gateway-error", std::move(message));
    }
    json const& result = object_member(*reply, "result");
    CompletionResult answer;
    auto output = result.find("json");
    answer.output = output != result.end() ? *output : json(nullptr);
    answer.model = result.contains("model") ? text_member(result, "model") : request.model;
    json const& usage = object_member(result, "usage");
    answer.usage = Usage{int_member(usage, "inputTokens"), int_member(usage, "outputTokens")};
    {
      std::lock_guard held(state.usage_mutex);
      state.totals.input_tokens += answer.usage.input_tokens;
      state.totals.output_tokens += answer.usage.output_tokens;
    }
    return answer;
  }
  if (state.closed) {
    base::log::warning("marnel-model: {}", "the child exited before answering complete");
    return base::fail("model-gateway-exited", "the model gateway process exited before answering");
  }
  (void)connection->send(json{{"method", "cancel"}, {"params", {{"id", id}}}});
  base::log::warning("marnel-model: {}", "complete timed out; cancel sent");
  return base::fail("model-gateway-timeout", "the model gateway did not answer within the request timeout");
}

Usage GatewayClient::usage() const {
  std::lock_guard held(state_->usage_mutex);
  return state_->totals;
}

}  // namespace ai::model
