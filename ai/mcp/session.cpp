#include "ai/mcp/session.h"

#include <array>
#include <atomic>
#include <chrono>

#include "ai/mcp/call.h"
#include "ai/mcp/tools.h"
#include "ai/model/gateway.h"
#include "base/log.h"
#include "base/path.h"
#include "base/version.h"
#include "lsp/jsonrpc.h"
#include "tools/toolrun.h"

namespace ai::mcp {

namespace {

constexpr std::array<std::string_view, 3> REVISIONS = {"2025-06-18", "2025-03-26", "2024-11-05"};

constexpr std::string_view INSTRUCTIONS =
    "C++ code intelligence for this workspace, from the compiler's view of it (C++20 modules included). Prefer "
    "these tools to text search for C++ names: cxx_symbol finds declarations and definitions, cxx_references finds "
    "uses, callers and callees across modules, cxx_verify checks an edit (changed files and what imports them, or "
    "a snippet before it is written). Lines and columns start at 1. Every tool is read-only.";

using lsp::INVALID_PARAMS;
using lsp::INVALID_REQUEST;
constexpr std::int32_t METHOD_NOT_FOUND = -32601;
constexpr std::string_view NOT_JSON_RPC = "not a JSON-RPC 2.0 message";
constexpr std::string_view NOT_INITIALIZED = "the server is not initialized";

// A member read as text; another type counts as absent.
std::string text_at(json const& object, std::string_view key) {
  json const* value = lsp::find(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Whether the message is the client's cancellation of the request `id`.
bool cancels(json const& message, json const& id) {
  if (!message.is_object() || text_at(message, "method") != "notifications/cancelled") return false;
  json const* request = lsp::find_path(message, {"params", "requestId"});
  return request != nullptr && *request == id;
}

// Every sampling request of the process, across the sessions of a daemon.
std::atomic<std::uint64_t> SAMPLING_NUMBER{0};

}  // namespace

json response(json const& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_response(json const& id, std::int32_t code, std::string_view message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Session::Session(orchestrator::Kernel& kernel, std::int64_t tool_timeout_seconds, WriteFunction write,
                 ai::model::ModelSettings settings)
    : kernel_(kernel),
      tool_timeout_seconds_(tool_timeout_seconds),
      write_(std::move(write)),
      settings_(std::move(settings)) {}

void Session::handle(json const& message) {
  if (!message.is_object()) {
    write_(error_response(nullptr, INVALID_REQUEST, NOT_JSON_RPC));
    return;
  }
  json const* id = lsp::find(message, "id");
  if (text_at(message, "jsonrpc") != "2.0") {
    json const answer_id = id != nullptr && lsp::is_request_id(*id) ? *id : json(nullptr);
    write_(error_response(answer_id, INVALID_REQUEST, NOT_JSON_RPC));
    return;
  }
  // The other messages that JSON-RPC answers as no request: an id that is
  // no integer or string (MCP forbids null too), no method name, params of
  // another kind than an object or an array.
  if (auto refused = lsp::refusals(message); !refused.empty()) {
    for (lsp::Refusal const& refusal : refused) write_(error_response(refusal.id, refusal.code, refusal.message));
    return;
  }
  // Notifications (the initialized one, cancellations) and responses get
  // no answer. A call cancelled before it started is dropped; a running
  // one was ended by its watch when the cancellation came in.
  if (lsp::kind_of(message) != lsp::MessageKind::request) {
    if (text_at(message, "method") != "notifications/cancelled") return;
    std::erase_if(waiting_, [&](json const& waiting) { return cancels(message, waiting["id"]); });
    start_waiting_();
    return;
  }
  std::string method = text_at(message, "method");
  // The client may ping before initialize, and nothing else: the revision
  // and the capabilities every other answer depends on come with it.
  if (protocol_version_.empty() && method != "initialize" && method != "ping") {
    write_(error_response(*id, INVALID_REQUEST, NOT_INITIALIZED));
    return;
  }
  json const* given = lsp::find(message, "params");
  json const params = given != nullptr && given->is_object() ? *given : json::object();
  bool const held = method == "initialize" ? busy()
                                           : method == "tools/call" && has_tool(text_at(params, "name")) &&
                                                 (!waiting_.empty() || !may_start_(message));
  if (held) {
    if (waiting_.size() >= MOST_WAITING_CALLS) {
      write_(error_response(*id, lsp::INVALID_REQUEST,
                            std::format("too many calls: at most {} run and {} wait per client, {} run in all",
                                        MOST_CALLS_PER_CLIENT, MOST_WAITING_CALLS, MOST_CALLS)));
      return;
    }
    waiting_.push_back(message);
    // A lookup may pass a call that waits for another's overlays to go.
    start_waiting_();
    return;
  }
  if (method == "initialize") {
    write_(response(*id, initialize_(params)));
  } else if (method == "ping") {
    write_(response(*id, json::object()));
  } else if (method == "tools/list") {
    write_(response(*id, json{{"tools", tool_list()}}));
  } else if (method == "tools/call") {
    call_(*id, params);
  } else {
    write_(error_response(*id, METHOD_NOT_FOUND, std::format("unknown method: {}", method)));
  }
}

Session::~Session() {
  end_calls();
  // The jobs ended above finish at the next pass over the jobs, each wait
  // of theirs returning at once; none may outlive the session it calls.
  while (!running_.empty()) {
    if (kernel_.wait_until([this] { return running_.empty(); }, std::int64_t{60} * 1000)) break;
    base::log::warning("mcp: {} ended calls still running", running_.size());
  }
  std::erase(pool_->waiting, this);
}

void Session::end_calls() {
  ending_ = true;
  waiting_.clear();
  std::erase(pool_->waiting, this);
  for (Running const& call : running_) kernel_.end_job(call.job);
}

bool Session::has_room_() const { return running_.size() < MOST_CALLS_PER_CLIENT && pool_->running < MOST_CALLS; }

bool Session::may_start_(json const& call) const {
  if (!has_room_()) return false;
  json const* name = lsp::find_path(call, {"params", "name"});
  Tool const* tool = name != nullptr && name->is_string() ? find_tool(name->get_ref<std::string const&>()) : nullptr;
  return tool == nullptr || !tool->authoritative || !pool_->overlaying;
}

void Session::enlist_() {
  if (std::ranges::find(pool_->waiting, this) == pool_->waiting.end()) pool_->waiting.push_back(this);
}

void Session::start_waiting_() {
  while (!ending_) {
    // The first that may start: an initialize only when it is first and no
    // call runs; a call within the bounds. A call held only because another
    // call that overlays edits runs is passed by the lookups behind it.
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < waiting_.size() && !next; ++i) {
      json const& message = waiting_[i];
      if (text_at(message, "method") == "initialize") {
        if (i == 0 && running_.empty()) next = i;
        break;
      }
      if (!has_room_()) break;
      if (may_start_(message)) next = i;
    }
    if (!next) break;
    json const message = std::move(waiting_[*next]);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(*next));
    json const* given = lsp::find(message, "params");
    json const params = given != nullptr && given->is_object() ? *given : json::object();
    if (text_at(message, "method") == "initialize")
      write_(response(message["id"], initialize_(params)));
    else
      call_(message["id"], params);
  }
  if (waiting_.empty())
    std::erase(pool_->waiting, this);
  else
    enlist_();
}

void Session::finish_(std::uint64_t serial, bool overlays) {
  std::erase_if(running_, [serial](Running const& call) { return call.serial == serial; });
  --pool_->running;
  if (overlays) pool_->overlaying = false;
  start_waiting_();
  // Room in the pool: the sessions that wait for it, in their order; one
  // still held comes back to the list.
  auto waiting = std::exchange(pool_->waiting, {});
  for (Session* session : waiting) session->start_waiting_();
}

json Session::initialize_(json const& params) {
  std::string offered = text_at(params, "protocolVersion");
  bool known = std::ranges::find(REVISIONS, offered) != REVISIONS.end();
  protocol_version_ = known ? offered : std::string(LATEST_REVISION);
  if (json const* capabilities = lsp::find(params, "capabilities");
      capabilities != nullptr && capabilities->is_object())
    client_capabilities_ = *capabilities;
  return json{
      {"protocolVersion", protocol_version_},
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", "marnel"}, {"title", "marnel-server"}, {"version", base::VERSION}}},
      {"instructions", INSTRUCTIONS},
  };
}

void Session::call_(json const& id, json const& params) {
  std::string name = text_at(params, "name");
  if (!has_tool(name)) {
    write_(error_response(id, INVALID_PARAMS, std::format("unknown tool: {}", name)));
    return;
  }
  json const* given = lsp::find(params, "arguments");
  json arguments = given != nullptr ? *given : json::object();
  Tool const* tool = find_tool(name);
  bool const overlays = tool != nullptr && tool->authoritative;
  std::uint64_t const serial = next_serial_++;
  ++pool_->running;
  if (overlays) pool_->overlaying = true;
  running_.push_back(Running{serial, 0});
  // Its own job: it answers when its result is ready, and its waits hold
  // no other call.
  std::uint64_t const job =
      kernel_.start_job([this, id, name = std::move(name), arguments = std::move(arguments), serial, overlays] {
        run_(id, name, arguments);
        finish_(serial, overlays);
      });
  for (Running& call : running_)
    if (call.serial == serial) call.job = job;
}

void Session::run_(json const& id, std::string const& name, json const& arguments) {
  ai::query::View view(kernel_);
  auto start = ai::query::Clock::now();
  ToolContext context{
      .settings = settings_,
      .model_cache_directory = base::join_path(kernel_.workspace().cache_directory(), "model", base::host_path_style()),
      .make_client = [this](ai::model::SourceKind kind) { return make_client(kind); },
  };
  auto deadline = start + std::chrono::seconds(std::max<std::int64_t>(tool_timeout_seconds_, 0));

  kernel_.watch_external([this, &id](json const& message) {
    if (ends_ && ends_(message)) return true;
    json const* own = own_message_(message);
    return own != nullptr && cancels(*own, id);
  });
  ToolResult result = call_tool(view, name, arguments, deadline, context);
  bool cancelled = kernel_.interrupted();
  kernel_.clear_watch();

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ai::query::Clock::now() - start).count();
  base::log::info("mcp: {} in {} ms{}", name, elapsed, cancelled ? " (cancelled)" : result.is_error ? " (error)" : "");
  // The client has stopped waiting: an answer would name a request it no
  // longer knows.
  if (cancelled) return;
  json answer{
      {"content", json::array({json{{"type", "text"}, {"text", lsp::dump(result.result)}}})},
      {"isError", result.is_error},
  };
  if (!result.is_error && protocol_version_ >= LATEST_REVISION) answer["structuredContent"] = std::move(result.result);
  write_(response(id, std::move(answer)));
}

json const* Session::own_message_(json const& queued) const {
  json const* envelope = lsp::find(queued, DAEMON_ENVELOPE);
  if (envelope == nullptr) return connection_ ? nullptr : &queued;
  json const* number = lsp::find(*envelope, "connection");
  if (!connection_ || number == nullptr || !number->is_number_unsigned() ||
      number->get<std::uint64_t>() != *connection_ || text_at(*envelope, "event") != "message")
    return nullptr;
  return lsp::find(queued, "message");
}

std::unique_ptr<ai::model::ModelClient> Session::make_client(ai::model::SourceKind kind) {
  using ai::model::SourceKind;
  if (kind == SourceKind::mcp_sampling) {
    if (!client_capabilities_.is_object() || !client_capabilities_.contains("sampling")) return nullptr;
    return std::make_unique<ai::model::TransportClient>(
        SourceKind::mcp_sampling, [this](ai::model::CompletionRequest const& request) { return sample_(request); });
  }
  if (kind == SourceKind::gateway) {
    ai::model::GatewayOptions options;
    options.program = settings_.gateway;
    if (options.program.empty()) options.program = toolrun::find_program("marnel-model").value_or("");
    if (options.program.empty()) return nullptr;
    options.arguments = settings_.gateway_arguments;
    if (!settings_.name.empty()) {
      options.arguments.emplace_back("--model");
      options.arguments.push_back(settings_.name);
    }
    options.working_directory = kernel_.root();
    options.request_timeout_ms = std::max<std::int64_t>(tool_timeout_seconds_, 0) * 1000;
    // The call's job waits for the gateway as for the engines: the other
    // calls go on meanwhile.
    options.wait = [this](std::function<bool()> const& ready, std::int64_t timeout_ms) {
      return kernel_.wait_until(ready, timeout_ms);
    };
    return std::make_unique<ai::model::GatewayClient>(std::move(options));
  }
  return nullptr;
}

std::expected<ai::model::CompletionResult, base::Error> Session::sample_(ai::model::CompletionRequest const& request) {
  std::string system;
  json messages = json::array();
  for (ai::model::Message const& message : request.messages) {
    if (message.role == "system") {
      system += message.content;
      system += '\n';
      continue;
    }
    messages.push_back(json{{"role", message.role == "assistant" ? "assistant" : "user"},
                            {"content", {{"type", "text"}, {"text", message.content}}}});
  }
  std::uint64_t process_number = ++SAMPLING_NUMBER;
  std::string id = std::format("marnel-sampling-{}-{}", process_number, sampling_counter_++);
  write_(json{{"id", id},
              {"jsonrpc", "2.0"},
              {"method", "sampling/createMessage"},
              {"params",
               {{"includeContext", "none"},
                {"maxTokens", request.max_tokens > 0 ? request.max_tokens : 4096},
                {"messages", std::move(messages)},
                {"systemPrompt", std::move(system)},
                {"temperature", 0}}}});

  json const wanted = id;
  bool closed = false;
  auto answer_test = [&](json const& message) {
    json const* inner = &message;
    if (json const* envelope_member = lsp::find(message, DAEMON_ENVELOPE)) {
      // Only the own connection's messages; its close ends the wait.
      json const& envelope = *envelope_member;
      json const* number = lsp::find(envelope, "connection");
      if (!connection_ || number == nullptr || !number->is_number_integer() ||
          (!number->is_number_unsigned() && number->get<std::int64_t>() < 0) ||
          number->get<std::uint64_t>() != *connection_)
        return false;
      if (text_at(envelope, "event") == "close") {
        closed = true;
        return true;
      }
      inner = lsp::find(message, "message");
      if (text_at(envelope, "event") != "message" || inner == nullptr) return false;
    } else if (connection_) {
      return false;
    }
    if (!inner->is_object() || inner->contains("method")) return false;
    json const* given = lsp::find(*inner, "id");
    return given != nullptr && *given == wanted;
  };
  auto taken = kernel_.take_external(answer_test, std::max<std::int64_t>(tool_timeout_seconds_, 0) * 1000);
  if (closed && taken) {
    // The daemon loop still has to see the close.
    kernel_.post_external(std::move(*taken));
    taken.reset();
  }
  if (!taken) return base::fail("sampling-timeout", "the client did not answer sampling/createMessage in time");
  if (taken_) taken_();
  json message = std::move(*taken);
  if (lsp::find(message, DAEMON_ENVELOPE) != nullptr) message = json(*lsp::find(message, "message"));
  if (json const* error = lsp::find(message, "error")) {
    std::string text = error->is_object() ? text_at(*error, "message") : std::string();
    return base::fail("sampling-refused", text.empty() ? std::string("refused") : text);
  }
  json const* result = lsp::find(message, "result");
  json const empty = json::object();
  json const& body = result != nullptr && result->is_object() ? *result : empty;
  json const* content = lsp::find(body, "content");
  std::string text = content != nullptr && content->is_object() ? text_at(*content, "text") : std::string();
  ai::model::CompletionResult completion;
  auto first = text.find('{');
  auto last = text.rfind('}');
  if (first != std::string::npos && last != std::string::npos && last > first) {
    auto parsed = lsp::parse(std::string_view(text).substr(first, last - first + 1));
    completion.output = parsed ? std::move(*parsed) : json(nullptr);
  }
  completion.model = text_at(body, "model");
  return completion;
}

}  // namespace ai::mcp
