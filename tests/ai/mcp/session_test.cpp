// The MCP session over a headless kernel with a stand-in core engine: what
// it answers (and when it stays silent), how the revision is negotiated,
// the tool frame's argument rules, a cancellation of the running call, and
// calls past the bounds, which wait their turn or are refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ai/mcp/arguments.h"
#include "ai/mcp/call.h"
#include "ai/mcp/session.h"
#include "ai/mcp/tools.h"
#include "orchestrator/kernel/kernelprobe.h"
#include "tests/ai/query/support.h"

namespace {

using json = lsp::json;
using ai::mcp::Session;

class McpSession : public query_test::QueryTest {
 protected:
  // Initialized unless told otherwise, as every client's session is
  // before it calls a tool.
  Session& session(std::int64_t timeout_seconds = 600, bool initialized = true) {
    if (!kernel) start();
    session_ = std::make_unique<Session>(
        *kernel, timeout_seconds, [this](json const& message) { written.push_back(lsp::dump(message)); },
        ai::model::ModelSettings{});
    if (initialized) answer(request(0, "initialize"));
    written.clear();
    return *session_;
  }
  // What one message makes the session write, once every call it started
  // has ended.
  std::vector<std::string> answer(json const& message) {
    written.clear();
    session_->handle(message);
    kernel->wait_until([this] { return !session_->busy(); }, 600000);
    return written;
  }
  // What the session writes at once, its calls left running.
  std::vector<std::string> answer_now(json const& message) {
    written.clear();
    session_->handle(message);
    return written;
  }
  // A cancellation as the owner sees it: on arrival it ends the call it
  // names; then the owner hands it to the session.
  void cancel(json const& id) {
    json message{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
    kernel->post_external(message);
    while (auto queued = kernel->next_external(100)) session_->handle(*queued);
  }
  Session& own() { return *session_; }
  // a.cppm, whose outline the engine is asked for and never answers (until
  // the call is cancelled); the asks are counted.
  void hold_outlines() {
    write("a.cppm", "export module a;\nexport int f();\n");
    answers["textDocument/documentSymbol"] = [this](json const&) -> std::optional<json> {
      ++asked_outlines;
      return std::nullopt;
    };
  }
  int asked_outlines = 0;
  static json request(json const& id, std::string_view method, json params = json::object()) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  }
  static json call(json const& id, std::string_view tool, json arguments) {
    return request(id, "tools/call", json{{"name", tool}, {"arguments", std::move(arguments)}});
  }
  // The tool result inside the one answer to a tools/call.
  json tool_result(json const& message) {
    auto lines = answer(message);
    EXPECT_EQ(lines.size(), 1U);
    if (lines.size() != 1) return nullptr;
    json reply = json::parse(lines[0]);
    return reply["result"];
  }

  std::vector<std::string> written;
  // Shared by the sessions of a test; it outlives them.
  ai::mcp::CallPool pool;

 private:
  std::unique_ptr<Session> session_;
};

constexpr std::string_view NOT_JSON_RPC = R"("error":{"code":-32600,"message":"not a JSON-RPC 2.0 message"})";
constexpr std::string_view BAD_ID =
    R"("error":{"code":-32600,"message":"a request id must be an integer or a string"})";
constexpr std::string_view NO_METHOD =
    R"("error":{"code":-32600,"message":"a request must name its method with a string"})";

// Answers as JSON-RPC 2.0 owes them, with the id of the request when it
// carries one a request may carry (MCP: an integer or a string, never null),
// else with null; notifications and responses get none.
TEST_F(McpSession, answers_protocol_errors_and_stays_silent_for_the_rest) {
  session();
  struct Case {
    std::string message;
    std::vector<std::string> written;
  };
  auto error = [](std::string_view error, std::string_view id) {
    return std::vector<std::string>{std::format(R"({{{},"id":{},"jsonrpc":"2.0"}})", error, id)};
  };
  Case const cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":"x"})", {}},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", {}},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})", {}},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", error(NOT_JSON_RPC, "3")},
      {R"({"jsonrpc":2,"id":3,"method":"ping"})", error(NOT_JSON_RPC, "3")},
      {R"({"id":3,"method":"ping"})", error(NOT_JSON_RPC, "3")},
      {R"({"jsonrpc":"1.0","id":{"n":3},"method":"ping"})", error(NOT_JSON_RPC, "null")},
      {R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])", error(NOT_JSON_RPC, "null")},
      {R"("ping")", error(NOT_JSON_RPC, "null")},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", {R"({"id":"a","jsonrpc":"2.0","result":{}})"}},
      {R"({"jsonrpc":"2.0","id":-9,"method":"ping"})", {R"({"id":-9,"jsonrpc":"2.0","result":{}})"}},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", error(BAD_ID, "null")},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", error(BAD_ID, "null")},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", error(BAD_ID, "null")},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", error(BAD_ID, "null")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", error(BAD_ID, "null")},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"tools/call","params":{"name":"cxx_outline"}})",
       error(BAD_ID, "null")},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", error(NO_METHOD, "4")},
      {R"({"jsonrpc":"2.0","method":7})", error(NO_METHOD, "null")},
      {R"({"jsonrpc":"2.0"})", error(NO_METHOD, "null")},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       {R"({"error":{"code":-32601,"message":"unknown method: resources/list"},"id":4,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"CXX_SYMBOL"}})",
       {R"({"error":{"code":-32602,"message":"unknown tool: CXX_SYMBOL"},"id":5,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":["cxx_symbol"]}})",
       {R"({"error":{"code":-32602,"message":"unknown tool: "},"id":5,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":"cxx_symbol"})",
       {R"({"error":{"code":-32602,"message":"the params of tools/call must be an object or an array"},"id":6,"jsonrpc":"2.0"})"}},
  };
  for (Case const& c : cases) EXPECT_EQ(answer(json::parse(c.message)), c.written) << c.message;
}

TEST_F(McpSession, negotiates_the_revision_and_gives_structured_content_from_2025_06_18) {
  struct Case {
    json offered;  // null: no protocolVersion member
    std::string answered;
    bool structured;
  };
  Case const cases[] = {
      {"2025-06-18", "2025-06-18", true},
      {"2025-03-26", "2025-03-26", false},
      {"2024-11-05", "2024-11-05", false},
      {"2025-11-25", "2025-06-18", true},
      {"", "2025-06-18", true},
      {"2025-6-18", "2025-06-18", true},
      {nullptr, "2025-06-18", true},
      {20250618, "2025-06-18", true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.offered.dump());
    session();
    json params = json::object();
    if (!c.offered.is_null()) params["protocolVersion"] = c.offered;
    auto lines = answer(request(1, "initialize", params));
    ASSERT_EQ(lines.size(), 1U);
    json reply = json::parse(lines[0]);
    EXPECT_EQ(reply["result"]["protocolVersion"], c.answered);
    EXPECT_EQ(reply["result"]["serverInfo"],
              (json{{"name", "marnel"}, {"title", "marnel-server"}, {"version", "0.25.0"}}));
    EXPECT_EQ(reply["result"]["capabilities"], (json{{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(reply["result"]["instructions"].get<std::string>().size(), 412U);
    json result = tool_result(call(2, "cxx_module", {{"graph", true}}));
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(result.contains("structuredContent"), c.structured);
    if (c.structured)
      EXPECT_EQ(result["structuredContent"], json::parse(result["content"][0]["text"].get<std::string>()));
  }
}

// Before initialize only ping is served besides it; the client is told
// what comes first, and a later initialize opens the rest.
TEST_F(McpSession, serves_only_ping_before_initialize_and_keeps_capabilities_without_new_ones) {
  Session& s = session(600, false);
  std::string const first = R"("error":{"code":-32600,"message":"the server is not initialized"})";
  std::pair<json, std::vector<std::string>> const early[] = {
      {call(1, "cxx_module", {{"graph", true}}), {std::format(R"({{{},"id":1,"jsonrpc":"2.0"}})", first)}},
      {request(2, "tools/list"), {std::format(R"({{{},"id":2,"jsonrpc":"2.0"}})", first)}},
      {request(3, "resources/list"), {std::format(R"({{{},"id":3,"jsonrpc":"2.0"}})", first)}},
      {request(4, "ping"), {R"({"id":4,"jsonrpc":"2.0","result":{}})"}},
  };
  for (auto const& [message, written] : early) EXPECT_EQ(answer(message), written) << message.dump();
  EXPECT_EQ(s.protocol_version(), "");

  answer(
      request(3, "initialize", {{"protocolVersion", "2025-03-26"}, {"capabilities", {{"sampling", json::object()}}}}));
  answer(request(4, "initialize", {{"protocolVersion", "2025-06-18"}}));
  EXPECT_EQ(s.client_capabilities(), (json{{"sampling", json::object()}}));
  EXPECT_EQ(s.protocol_version(), "2025-06-18");
  auto listed = answer(request(5, "tools/list"));
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(json::parse(listed[0])["result"], (json{{"tools", ai::mcp::tool_list()}}));
}

// The error object of a tool result, from its text content.
json error_of(json const& result) {
  EXPECT_EQ(result["isError"], true);
  return json::parse(result["content"][0]["text"].get<std::string>())["error"];
}

TEST_F(McpSession, checks_argument_types_before_any_tool_runs) {
  write("a.cppm", "export module a;\nexport int f();\n");
  session();
  answer(request(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  struct Case {
    std::string tool;
    json arguments;
    std::string code;
    std::string message;
  };
  Case const cases[] = {
      {"cxx_symbol", {{"name", "f"}, {"line", 3.0}}, "invalid-arguments", "argument line has the wrong type"},
      {"cxx_symbol", {{"name", 7}, {"line", "x"}}, "invalid-arguments", "argument name has the wrong type"},
      {"cxx_module", {{"maxTokens", "many"}}, "invalid-arguments", "argument maxTokens has the wrong type"},
      {"cxx_module", {{"fresh", 1}}, "invalid-arguments", "argument fresh has the wrong type"},
      {"cxx_outline", json::array({"a.cppm"}), "invalid-arguments", "file is required"},
      {"cxx_outline", {{"file", nullptr}}, "invalid-arguments", "file is required"},
      {"cxx_build_context", json::object(), "invalid-arguments", "file is required"},
      {"cxx_diagnostics", {{"files", json::array({1, 2})}}, "invalid-arguments", "files is required"},
      {"cxx_references",
       {{"name", "f"}, {"direction", "up"}},
       "invalid-arguments",
       "direction is references, callers or callees"},
      {"cxx_symbol", {{"name", "nothing_here"}, {"line", nullptr}}, "not-found", "no symbol named nothing_here"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    json result = tool_result(call(2, c.tool, c.arguments));
    json error = error_of(result);
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["message"], c.message);
    EXPECT_FALSE(result.contains("structuredContent"));
    // Only a found nothing or a failed query carries provenance.
    if (c.code == "invalid-arguments")
      EXPECT_FALSE(json::parse(result["content"][0]["text"].get<std::string>()).contains("provenance"));
  }
  // A non-object tools/call params and a missing arguments member count as none.
  json bare = tool_result(request(3, "tools/call", {{"name", "cxx_outline"}}));
  EXPECT_EQ(error_of(bare)["message"], "file is required");
}

TEST(McpArguments, limits_are_clamped_in_64_bits) {
  using ai::mcp::Arguments;
  struct Case {
    json value;  // null: absent
    std::uint64_t limit;
  };
  Case const cases[] = {
      {nullptr, 20},
      {0, 1},
      {-5, 1},
      {5, 5},
      {10000, 10000},
      {10001, 10000},
      {json(std::int64_t{1} << 40), 10000},
      {json(std::uint64_t{18446744073709551615ULL}), 10000},
      {json(std::int64_t{4294967297LL}), 10000},  // 2^32 + 1 would read as 1 in 32 bits
      {-4294967295LL, 1},
      {3.0, 20},
      {"7", 20},
  };
  for (Case const& c : cases) {
    json arguments = json::object();
    if (!c.value.is_null()) arguments["maxResults"] = c.value;
    EXPECT_EQ(ai::mcp::result_limit(Arguments(arguments), "maxResults", 20), c.limit) << c.value.dump();
  }
  std::pair<json, std::uint64_t> const budgets[] = {
      {nullptr, 8000},
      {5, 400},
      {100, 400},
      {101, 404},
      {-1, 400},
      {json(std::int64_t{1} << 40), (std::uint64_t{1} << 40) * 4},  // beyond 32 bits, without wrapping
      {json(std::int64_t{9223372036854775807LL}), 18446744073709551612ULL},
      {json(std::uint64_t{18446744073709551615ULL}), 18446744073709551612ULL},
  };
  for (auto const& [value, characters] : budgets) {
    json arguments = json::object();
    if (!value.is_null()) arguments["maxTokens"] = value;
    EXPECT_EQ(ai::mcp::character_budget(Arguments(arguments), 2000), characters) << value.dump();
  }
  // Positions beyond 32 bits are cut to the 32-bit range, never wrapped.
  auto target =
      ai::mcp::target_of(Arguments(json{{"line", std::int64_t{1} << 40}, {"column", -(std::int64_t{1} << 40)}}));
  EXPECT_EQ(target.line, 2147483647);
  EXPECT_EQ(target.column, -2147483648);
  EXPECT_EQ(ai::mcp::target_of(Arguments(json::object())).column, 1);
}

TEST_F(McpSession, a_module_graph_of_maxResults_0_holds_one_module) {
  write("a.cppm", "export module a;\n");
  write("b.cppm", "export module b;\nimport a;\n");
  session();
  json graph = tool_result(call(1, "cxx_module", {{"graph", true}, {"maxResults", 0}}));
  json content = json::parse(graph["content"][0]["text"].get<std::string>());
  EXPECT_EQ(content["modules"].size(), 1U) << content.dump();
  EXPECT_EQ(content["truncated"], true);
}

// The running call waits on an engine that never answers; the client's
// cancellation ends its waits, the call is not answered, and the session
// serves the next message as usual.
TEST_F(McpSession, a_cancelled_call_ends_its_waits_and_is_not_answered) {
  write("a.cppm", "export module a;\nexport int f();\n");
  bool asked = false;
  answers["textDocument/documentSymbol"] = [&](json const&) -> std::optional<json> {
    // The cancellation arrives while the call is running, from the reader's
    // side of the kernel.
    if (!asked) {
      asked = true;
      std::thread([k = kernel.get()] {
        k->post_external(json{{"jsonrpc", "2.0"},
                              {"method", "notifications/cancelled"},
                              {"params", {{"requestId", "c1"}, {"reason", "user"}}}});
      }).join();
    }
    return std::nullopt;
  };
  // A cancellation of another request, queued before the call, changes nothing.
  session(600);
  kernel->post_external(
      json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 99}}}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(answer(call("c1", "cxx_outline", {{"file", "a.cppm"}})).empty());
  EXPECT_TRUE(asked);
  // Far below the call's 600-second deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  EXPECT_FALSE(kernel->interrupted());
  // A cancellation queued before its call starts ends that call too.
  kernel->post_external(
      json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 7}}}});
  orchestrator::KernelProbe(*kernel).pump(std::chrono::steady_clock::now());
  EXPECT_TRUE(answer(call(7, "cxx_outline", {{"file", "a.cppm"}})).empty());
  // The queued notifications reach the session later and get no answer.
  while (auto queued = kernel->next_external(0)) EXPECT_TRUE(answer(*queued).empty());
  EXPECT_EQ(answer(request(8, "ping")), std::vector<std::string>{R"({"id":8,"jsonrpc":"2.0","result":{}})"});
}

// Calls past the bounds wait their turn in the order sent: behind a
// client's four running calls its fifth and an initialize wait, a ping and
// an unknown tool are answered at once, and each call that ends lets the
// next one start; the initialize is answered once no call runs.
TEST_F(McpSession, calls_past_the_clients_bound_wait_their_turn_in_order) {
  hold_outlines();
  session(600);
  for (int id = 1; id <= 5; ++id) EXPECT_TRUE(answer_now(call(id, "cxx_outline", {{"file", "a.cppm"}})).empty());
  kernel->wait_until([&] { return asked_outlines == 4; }, 60000);
  EXPECT_TRUE(answer_now(request(6, "initialize")).empty());
  EXPECT_EQ(answer_now(request(7, "ping")), std::vector<std::string>{R"({"id":7,"jsonrpc":"2.0","result":{}})"});
  EXPECT_EQ(answer_now(call(8, "cxx_nothing", json::object())).size(), 1U);
  EXPECT_EQ(asked_outlines, 4);
  written.clear();
  cancel(2);
  EXPECT_TRUE(kernel->wait_until([&] { return asked_outlines == 5; }, 60000));
  for (int id : {1, 3, 4}) cancel(id);
  EXPECT_TRUE(written.empty());
  cancel(5);
  // The initialize last, as sent, and nothing for the cancelled calls.
  ASSERT_TRUE(kernel->wait_until([&] { return !written.empty(); }, 60000));
  EXPECT_EQ(written.size(), 1U);
  EXPECT_EQ(json::parse(written[0])["id"], 6);
  EXPECT_FALSE(own().busy());
}

// The bound in all holds another client's call until one ends; the client
// past its bound of waiting calls is refused with the bounds named; a call
// cancelled while it waits is dropped.
TEST_F(McpSession, the_bound_in_all_and_the_waiting_bound) {
  hold_outlines();
  Session& first = session(600);
  first.share_pool(pool);
  std::vector<std::string> other_written;
  Session other(
      *kernel, 600, [&](json const& message) { other_written.push_back(lsp::dump(message)); },
      ai::model::ModelSettings{});
  other.share_pool(pool);
  other.handle(request(0, "initialize"));
  other_written.clear();
  for (int id = 1; id <= 4; ++id) {
    first.handle(call(id, "cxx_outline", {{"file", "a.cppm"}}));
    other.handle(call(id, "cxx_outline", {{"file", "a.cppm"}}));
  }
  ASSERT_TRUE(kernel->wait_until([&] { return asked_outlines == 8; }, 60000));
  Session third(*kernel, 600, [](json const&) {}, ai::model::ModelSettings{});
  third.share_pool(pool);
  third.handle(request(0, "initialize"));
  third.handle(call(1, "cxx_outline", {{"file", "a.cppm"}}));
  EXPECT_TRUE(third.busy());
  for (std::size_t id = 10; id < 10 + ai::mcp::MOST_WAITING_CALLS; ++id)
    other.handle(call(id, "cxx_outline", {{"file", "a.cppm"}}));
  EXPECT_TRUE(other_written.empty());
  other.handle(call("past", "cxx_outline", {{"file", "a.cppm"}}));
  ASSERT_EQ(other_written.size(), 1U);
  EXPECT_EQ(json::parse(other_written[0])["error"]["message"],
            "too many calls: at most 4 run and 64 wait per client, 8 run in all");
  other.end_calls();
  ASSERT_TRUE(kernel->wait_until([&] { return asked_outlines == 9; }, 60000));
  // The waiting call of the first client, once cancelled, never starts.
  first.handle(call(5, "cxx_outline", {{"file", "a.cppm"}}));
  cancel(5);
  first.end_calls();
  third.end_calls();
  ASSERT_TRUE(kernel->wait_until([&] { return !first.busy() && !third.busy() && !other.busy(); }, 60000));
  EXPECT_EQ(asked_outlines, 9);
}

// While another client's call overlays edits, this client's verification
// waits, and the lookup it sent after it runs meanwhile.
TEST_F(McpSession, a_lookup_passes_a_call_that_waits_for_overlays_to_go) {
  hold_outlines();
  Session& s = session(600);
  s.share_pool(pool);
  pool.overlaying = true;  // another client's verification runs
  EXPECT_TRUE(answer_now(call(1, "cxx_verify", json::object())).empty());
  EXPECT_TRUE(answer_now(call(2, "cxx_outline", {{"file", "a.cppm"}})).empty());
  EXPECT_TRUE(kernel->wait_until([&] { return asked_outlines == 1; }, 60000));
  EXPECT_TRUE(s.busy());
  s.end_calls();
  pool.overlaying = false;
  EXPECT_TRUE(kernel->wait_until([&] { return !s.busy(); }, 60000));
}

TEST(McpTools, catalogue_matches_its_golden_file_and_names_are_exact) {
  std::ifstream golden(std::string(MARNEL_FIXTURES) + "/mcp/tools.json");
  std::stringstream text;
  text << golden.rdbuf();
  EXPECT_EQ(ai::mcp::tool_list(), json::parse(text.str()));
  for (json const& tool : ai::mcp::tool_list()) {
    EXPECT_TRUE(ai::mcp::has_tool(tool["name"].get<std::string>()));
    EXPECT_EQ(tool["annotations"], (json{{"title", tool["title"]},
                                         {"readOnlyHint", true},
                                         {"destructiveHint", false},
                                         {"idempotentHint", true},
                                         {"openWorldHint", false}}));
  }
  for (std::string_view name : {"", "CXX_SYMBOL", "cxx_symbol ", "cxx_sym", "cxx_symbols"})
    EXPECT_FALSE(ai::mcp::has_tool(name)) << name;
}

}  // namespace

namespace {

// The client's side of sampling, played by the write function: each
// request it sees is answered by `reply` through the kernel's queue.
class Sampling : public query_test::QueryTest {
 protected:
  std::unique_ptr<Session> sampling_session(std::function<json(json const& request)> reply,
                                            std::optional<std::uint64_t> connection = std::nullopt) {
    if (!kernel) start();
    auto session = std::make_unique<Session>(
        *kernel, 5,
        [this, reply](json const& message) {
          requests.push_back(message);
          if (json answer = reply(message); !answer.is_null()) kernel->post_external(std::move(answer));
        },
        ai::model::ModelSettings{});
    if (connection) session->bind_connection(*connection);
    session->handle(json{{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "initialize"},
                         {"params", {{"capabilities", {{"sampling", json::object()}}}}}});
    requests.clear();
    return session;
  }
  static ai::model::CompletionRequest request(std::int32_t max_tokens = 0) {
    return ai::model::CompletionRequest{
        "m",
        {{"system", "one"}, {"user", "ask"}, {"system", "two"}, {"assistant", "a"}, {"tool", "t"}},
        nullptr,
        max_tokens};
  }
  static json answer_to(json const& request, std::string text) {
    return json{{"jsonrpc", "2.0"},
                {"id", request["id"]},
                {"result", {{"model", "client-model"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}}}};
  }
  std::vector<json> requests;
};

std::pair<std::uint64_t, std::uint64_t> numbers_of(json const& request) {
  std::string id = request["id"].get<std::string>();
  std::uint64_t process = 0, session = 0;
  EXPECT_EQ(std::sscanf(id.c_str(), "marnel-sampling-%lu-%lu", &process, &session), 2) << id;
  return {process, session};
}

TEST_F(Sampling, requests_numbered_by_process_and_session_and_their_answers) {
  auto session =
      sampling_session([](json const& r) { return answer_to(r, "Sure:\n```json\n{\"findings\": []}\n```"); });
  auto client = session->make_client(ai::model::SourceKind::mcp_sampling);
  ASSERT_TRUE(client);
  auto first = client->complete(request());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->output, json::parse(R"({"findings":[]})"));
  EXPECT_EQ(first->model, "client-model");
  ASSERT_TRUE(client->complete(request(100)));
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0]["params"], json::parse(R"({"includeContext":"none","maxTokens":4096,"systemPrompt":"one\ntwo\n",
    "temperature":0,"messages":[{"role":"user","content":{"type":"text","text":"ask"}},
    {"role":"assistant","content":{"type":"text","text":"a"}},{"role":"user","content":{"type":"text","text":"t"}}]})"));
  EXPECT_EQ(requests[1]["params"]["maxTokens"], 100);
  auto [p1, s1] = numbers_of(requests[0]);
  auto [p2, s2] = numbers_of(requests[1]);
  EXPECT_EQ(s1, 1U);
  EXPECT_EQ(s2, 2U);
  EXPECT_EQ(p2, p1 + 1);

  std::vector<json> others;
  auto second = std::make_unique<Session>(
      *kernel, 5,
      [&](json const& m) {
        others.push_back(m);
        kernel->post_external(answer_to(m, "no object here"));
      },
      ai::model::ModelSettings{});
  second->handle(json{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params", {{"capabilities", {{"sampling", json::object()}}}}}});
  auto plain = second->make_client(ai::model::SourceKind::mcp_sampling)->complete(request());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->output.is_null());
  ASSERT_EQ(others.size(), 2U);  // the initialize answer, then the request
  EXPECT_EQ(numbers_of(others[1]), (std::pair<std::uint64_t, std::uint64_t>{p2 + 1, 1}));
}

TEST_F(Sampling, what_is_not_the_answer_and_what_ends_the_wait) {
  // A numeric id, a request carrying the id, and another connection's
  // answer are left queued; the own connection's refusal is the answer.
  if (!kernel) start();
  auto envelope = [](std::uint64_t connection, json message) {
    return json{{"marnel-daemon", {{"connection", connection}, {"event", "message"}}}, {"message", std::move(message)}};
  };
  auto bound = std::make_unique<Session>(
      *kernel, 5,
      [&](json const& m) {
        if (!m.contains("method") || m["method"] != "sampling/createMessage") return;
        json id = m["id"];
        kernel->post_external(json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {}}});
        kernel->post_external(envelope(7, json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "sampling/createMessage"}}));
        kernel->post_external(envelope(8, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {}}}));
        kernel->post_external(
            envelope(7, json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -1}, {"message", "declined"}}}}));
      },
      ai::model::ModelSettings{});
  bound->bind_connection(7);
  bound->handle(
      json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"capabilities", {{"sampling", 1}}}}}});
  auto refused = bound->make_client(ai::model::SourceKind::mcp_sampling)->complete(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "sampling-refused");
  EXPECT_EQ(refused.error().message, "declined");
  // The three decoys are still queued.
  std::size_t queued = 0;
  while (kernel->next_external(0)) ++queued;
  EXPECT_EQ(queued, 3U);

  // The own connection's close ends the wait at once, long before the
  // tool timeout, and stays queued for the daemon loop.
  auto closing = std::make_unique<Session>(
      *kernel, 600,
      [&](json const& m) {
        if (m.contains("method"))
          kernel->post_external(json{{"marnel-daemon", {{"connection", 7}, {"event", "close"}}}});
      },
      ai::model::ModelSettings{});
  closing->bind_connection(7);
  closing->handle(
      json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"capabilities", {{"sampling", 1}}}}}});
  auto gone = closing->make_client(ai::model::SourceKind::mcp_sampling)->complete(request());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "sampling-timeout");
  auto close = kernel->next_external(5000);
  ASSERT_TRUE(close);
  EXPECT_EQ((*close)["marnel-daemon"]["event"], "close");

  // Without the capability there is no sampling client; gateway and the
  // other sources give none when no program is known.
  Session without(*kernel, 5, [](json const&) {}, ai::model::ModelSettings{});
  EXPECT_FALSE(without.make_client(ai::model::SourceKind::mcp_sampling));
  EXPECT_FALSE(without.make_client(ai::model::SourceKind::client));
  EXPECT_FALSE(without.make_client(ai::model::SourceKind::agent));
}

}  // namespace
