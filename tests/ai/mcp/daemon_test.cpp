// The workspace daemon in this process, over a kernel without a core
// engine, reached through real loopback connections: the handshake both
// ways and its hostile forms (a token in upper case or sent in the clear, a
// handshake cut at 65,536 bytes, one that never finishes, a client nonce
// that is not one), a listener that cannot prove it knows the token, one
// peer's unfinished handshakes and another user's flood of them, MCP and
// control traffic, stop (also when the daemon cannot connect to itself),
// calls answered beside one that a stand-in engine holds, the idle exit on
// an injected limit, and the discovery file's rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ai/mcp/daemon.h"
#include "ai/mcp/daemon_client.h"
#include "base/path.h"
#include "base/version.h"
#include "tests/base/test_support.h"
#include "tests/orchestrator/cache/own_identity.h"
#include "tests/orchestrator/fake_engine.h"
#include "tests/zuvolibs/os/dead_pid.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/net.h"

namespace {

using json = lsp::json;
using namespace std::chrono_literals;

class Daemon : public ::testing::Test {
 protected:
  Daemon()
      : env_(std::initializer_list<std::pair<std::string_view, std::optional<std::string>>>{
            {"MARNEL_CACHE_DIR", (dir_.path() / "cache").string()}}) {
    std::filesystem::create_directories(dir_.path() / "root");
    root_ = base::canonical_path((dir_.path() / "root").string());
  }
  ~Daemon() override {
    if (finished_.valid()) {
      if (auto info = ai::mcp::find_daemon(root_)) (void)ai::mcp::control(*info, "stop");
      finished_.wait_for(60s);
    }
    if (thread_.joinable()) thread_.join();
  }

  ai::mcp::DaemonOptions options() const {
    ai::mcp::DaemonOptions options;
    options.kernel.root = root_;
    options.kernel.serves_one_command = true;
    options.kernel.session.engine_name = "none";
    options.kernel.session.discover_compilers = false;
    options.kernel.session.engine_factories = [](orchestrator::SessionOptions const&, engine::PayloadPaths const&,
                                                 bool) { return orchestrator::EngineFactories{}; };
    return options;
  }

  // Runs the daemon on a thread of the test and waits until it is published.
  ai::mcp::DaemonInfo start(ai::mcp::DaemonOptions given) {
    std::promise<int> result;
    finished_ = result.get_future();
    thread_ = std::thread([given = std::move(given), result = std::move(result)]() mutable {
      result.set_value(ai::mcp::run_daemon(given));
    });
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (auto info = ai::mcp::find_daemon(root_)) return *info;
      if (finished_.wait_for(20ms) == std::future_status::ready) break;
    }
    ADD_FAILURE() << "the daemon did not publish daemon.json";
    return {};
  }
  std::future_status wait_stopped(std::chrono::seconds within) { return finished_.wait_for(within); }
  int result() {
    EXPECT_EQ(finished_.wait_for(60s), std::future_status::ready);
    int code = finished_.get();
    thread_.join();
    return code;
  }

  // A raw connection with the daemon's challenge read.
  struct Raw {
    std::shared_ptr<os::ipc::connection> connection;
    std::string nonce;
    std::string buffer;
    std::string own_nonce = "0123456789abcdef0123456789abcdef";
    // The handshake line a client that knows the token sends.
    std::string handshake(std::string const& token, std::string_view session = "mcp") const {
      return json{{"nonce", own_nonce}, {"proof", ai::mcp::handshake_proof(token, nonce)}, {"session", session}}.dump();
    }
    std::string line() {
      while (buffer.find('\n') == std::string::npos) {
        auto chunk = connection->read(65536);
        if (!chunk || chunk->empty()) return {};
        buffer += *chunk;
      }
      auto end = buffer.find('\n');
      std::string out = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return out;
    }
    // Whether the daemon has ended the connection.
    bool ended() {
      while (true) {
        auto chunk = connection->read(65536);
        if (!chunk || chunk->empty()) return true;
      }
    }
  };
  Raw raw(ai::mcp::DaemonInfo const& info) {
    auto connected = os::net::connect_loopback(static_cast<std::uint16_t>(info.port));
    EXPECT_TRUE(connected);
    Raw r{std::make_shared<os::ipc::connection>(std::move(*connected)), "", ""};
    json challenge = json::parse(r.line());
    r.nonce = challenge["nonce"].get<std::string>();
    EXPECT_EQ(challenge["version"], base::VERSION);
    return r;
  }

  std::string root_;
  base_test::TempDir dir_;

 private:
  os::env::detail::ScopedVariables env_;
  std::thread thread_;
  std::future<int> finished_;
};

std::string const REFUSED =
    R"({"error":"a connection opens with the daemon's token and a session of mcp or control","ok":false})";

TEST_F(Daemon, refuses_every_hostile_handshake_and_proves_itself) {
  auto info = start(options());
  auto refused = [&](std::string line) {
    Raw r = raw(info);
    EXPECT_TRUE(r.connection->write(line));
    EXPECT_EQ(r.line(), REFUSED) << line.substr(0, 80);
    EXPECT_TRUE(r.ended());
  };
  Raw probe = raw(info);
  std::string const nonce = probe.own_nonce;
  std::string proof = ai::mcp::handshake_proof(info.token, probe.nonce);
  std::string upper = proof;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  refused(json{{"session", "mcp"}, {"nonce", nonce}, {"proof", upper}}.dump() + "\n");
  // The token itself is never the proof, and another connection's proof
  // does not open this one.
  refused(json{{"session", "mcp"}, {"nonce", nonce}, {"token", info.token}}.dump() + "\n");
  refused(json{{"session", "mcp"}, {"nonce", nonce}, {"proof", info.token}}.dump() + "\n");
  refused(json{{"session", "mcp"}, {"nonce", nonce}, {"proof", proof}}.dump() + "\n");
  refused(R"({"session":"admin","proof":"x"})"
          "\n");
  refused("not json\n");
  // The client's nonce is what the daemon proves itself over: one that is
  // not 32 lower-case hexadecimal digits could make it sign a client's
  // proof, and none leaves nothing to prove.
  for (json const& theirs : {json(), json("ABCDEF0123456789ABCDEF0123456789"), json("daemon:0123"), json(5)}) {
    Raw r = raw(info);
    json line{{"proof", ai::mcp::handshake_proof(info.token, r.nonce)}, {"session", "control"}};
    if (!theirs.is_null()) line["nonce"] = theirs;
    EXPECT_TRUE(r.connection->write(line.dump() + "\n"));
    EXPECT_EQ(r.line(), REFUSED) << theirs.dump();
  }
  // A blank line of 65,535 bytes and its line feed pass (and are skipped);
  // 65,537 bytes without a line feed are refused.
  {
    Raw r = raw(info);
    EXPECT_TRUE(r.connection->write(std::string(65535, ' ') + "\n"));
    // Still open: the proof that follows is taken, and the daemon proves
    // itself over the client's nonce.
    EXPECT_TRUE(r.connection->write(r.handshake(info.token, "control") + "\n"));
    json reply = json::parse(r.line());
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["proof"], ai::mcp::daemon_proof(info.token, r.own_nonce));
    EXPECT_NE(reply["proof"], ai::mcp::handshake_proof(info.token, r.own_nonce));
  }
  refused(std::string(65537, ' '));
}

// A listener on the daemon's port that is not the daemon: it takes any
// proof, or gives back one it can make without the token.
TEST_F(Daemon, a_client_believes_no_listener_that_cannot_prove_the_token) {
  auto listener = os::net::loopback_listener::listen(0);
  ASSERT_TRUE(listener);
  ai::mcp::DaemonInfo info{listener->port(), "0123456789abcdef0123456789abcdef", std::string(base::VERSION), root_};
  std::string const nonce = "fedcba9876543210fedcba9876543210";
  // What the stranger answers the client's handshake with.
  std::vector<std::function<json(json const&)>> const answers = {
      [](json const&) { return json{{"ok", true}, {"version", base::VERSION}}; },
      [](json const&) { return json{{"ok", true}, {"proof", "x"}, {"version", base::VERSION}}; },
      // The client's own proof sent back, and a proof over its own nonce.
      [](json const& handshake) {
        return json{{"ok", true}, {"proof", handshake["proof"]}, {"version", base::VERSION}};
      },
      [&](json const&) { return json{{"ok", true}, {"proof", ai::mcp::handshake_proof("guess", nonce)}}; },
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::thread stranger([&] {
      auto accepted = listener->accept();
      ASSERT_TRUE(accepted);
      ASSERT_TRUE(ai::mcp::send_line(*accepted, json{{"nonce", nonce}, {"version", base::VERSION}}));
      std::string buffer;
      while (buffer.find('\n') == std::string::npos) {
        auto chunk = accepted->read(65536);
        ASSERT_TRUE(chunk && !chunk->empty());
        buffer += *chunk;
      }
      json handshake = json::parse(buffer.substr(0, buffer.find('\n')));
      EXPECT_EQ(handshake["proof"], ai::mcp::handshake_proof(info.token, nonce));
      EXPECT_TRUE(ai::mcp::is_nonce(handshake["nonce"].get<std::string>()));
      (void)ai::mcp::send_line(*accepted, answers[i](handshake));
      // Nothing more comes: the client has given up.
      auto rest = accepted->read(65536);
      EXPECT_TRUE(!rest || rest->empty()) << *rest;
    });
    auto status = ai::mcp::control(info, "status");
    stranger.join();
    ASSERT_FALSE(status) << i;
    EXPECT_EQ(status.error().code, "daemon-refused");
    EXPECT_EQ(status.error().message, "the daemon did not prove that it knows the token") << i;
  }
}

// Connections of this test's own user that never finish their handshake:
// beyond the bound the one silent for longest gives its place to the next,
// so a real client of this user still gets in; one that has begun its
// handshake is never cut for another, however new it is, and finishes.
TEST_F(Daemon, one_peers_waiting_handshakes_are_bounded_and_lock_no_client_out) {
  auto info = start(options());
  std::deque<Raw> idle;
  for (std::size_t i = 1; i < ai::mcp::MOST_PENDING_PER_PEER; ++i) idle.push_back(raw(info));
  // The newest waiting connection, in the middle of its handshake.
  Raw begun = raw(info);
  std::string const handshake = begun.handshake(info.token, "control");
  ASSERT_TRUE(begun.connection->write(handshake.substr(0, 10)));
  for (int i = 0; i < 40; ++i) {
    Raw next = raw(info);
    // The one it replaced is ended: the oldest of those that sent nothing.
    EXPECT_TRUE(idle.front().ended()) << i;
    idle.pop_front();
    idle.push_back(std::move(next));
  }
  Raw client = raw(info);
  EXPECT_TRUE(idle.front().ended());
  ASSERT_TRUE(client.connection->write(client.handshake(info.token, "control") + "\n"
                                                                                 R"({"method":"status"})"
                                                                                 "\n"));
  EXPECT_EQ(json::parse(client.line())["ok"], true);
  EXPECT_EQ(json::parse(client.line())["root"], root_);
  ASSERT_TRUE(begun.connection->write(handshake.substr(10) + "\n"
                                                             R"({"method":"status"})"
                                                             "\n"));
  EXPECT_EQ(json::parse(begun.line())["ok"], true);
  EXPECT_EQ(json::parse(begun.line())["root"], root_);
}

// Another user floods the daemon with connections that never handshake,
// from four threads; this user's real client is answered every time. The
// flood is bounded in count and stops with the test.
TEST_F(Daemon, another_users_flood_of_handshakes_locks_no_one_out) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  auto info = start(options());
  std::atomic<bool> over{false};
  std::atomic<int> made{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      // This thread's sockets belong to nobody (65534); only this thread's.
      (void)::setfsuid(65534);
      std::deque<os::ipc::connection> held;
      for (int i = 0; i < 100000 && !over; ++i) {
        made.fetch_add(1);
        made.notify_all();
        auto connected = os::net::connect_loopback(static_cast<std::uint16_t>(info.port));
        if (!connected) continue;
        held.push_back(std::move(*connected));
        if (held.size() > 200) held.pop_front();
      }
    });
  }
  // The flood is under way before the first request.
  for (int seen = made.load(); seen < 400; seen = made.load()) made.wait(seen);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    auto status = ai::mcp::control(info, "status");
    EXPECT_TRUE(status) << status.error().message;
    answered += status ? 1 : 0;
  }
  over = true;
  for (std::thread& thread : flood) thread.join();
  EXPECT_EQ(answered, 20);
}

TEST_F(Daemon, a_handshake_that_never_finishes_is_cut) {
  auto given = options();
  given.handshake_timeout = 200ms;
  auto info = start(given);
  Raw r = raw(info);
  // The failure bound is the read; the daemon ends the connection.
  EXPECT_TRUE(r.ended());
}

// The daemon stops while no connection can be made in this process, its
// own port included: nothing it does at shutdown needs a new descriptor to
// end its acceptor.
TEST_F(Daemon, stops_when_it_cannot_connect_to_itself) {
  auto info = start(options());
  auto control = ai::mcp::open_session(info, "control");
  ASSERT_TRUE(control) << control.error().message;
  // Every descriptor number below the limit is taken: the lowest free one
  // becomes the limit.
  int const lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  EXPECT_FALSE(os::net::connect_loopback(static_cast<std::uint16_t>(info.port)));
  bool const sent = ai::mcp::send_line(*control->connection, json{{"method", "stop"}});
  auto stopped = wait_stopped(60s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(sent);
  ASSERT_EQ(stopped, std::future_status::ready);
  EXPECT_EQ(result(), 0);
}

TEST_F(Daemon, sessions_messages_status_and_stop) {
  auto info = start(options());
  auto first = ai::mcp::open_session(info, "mcp");
  ASSERT_TRUE(first) << first.error().message;
  // A handshake and the first request in one packet, CRLF and blank lines.
  Raw r = raw(info);
  std::string proof = json{{"nonce", r.own_nonce}, {"proof", ai::mcp::handshake_proof(info.token, r.nonce)}}.dump();
  ASSERT_TRUE(r.connection->write(proof + "\r\n  \n"
                                          R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                          "\r\n\nnot json\n"));
  EXPECT_EQ(json::parse(r.line())["ok"], true);
  EXPECT_EQ(r.line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(r.line(), R"({"error":{"code":-32700,"message":"a line is not JSON"},"id":null,"jsonrpc":"2.0"})");

  // A flood past the backlog's bound is slowed, not lost: every ping is
  // answered, in order.
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}}.dump() + "\n";
  ASSERT_TRUE(r.connection->write(flood));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(json::parse(r.line())["id"], i);

  auto status = ai::mcp::control(info, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["sessions"], 2);
  EXPECT_EQ((*status)["version"], base::VERSION);
  // The kernel's own status, as the daemon thread last saw it.
  EXPECT_TRUE((*status)["status"].contains("state")) << (*status)["status"].dump();
  auto unknown = ai::mcp::control(info, "restart");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, json::parse(R"({"error":"unknown control method restart"})"));

  // An agent that closes its sending side still gets its answer.
  ASSERT_TRUE(first->connection->write(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
                                       "\n"));
  first->connection->shutdown_write();
  std::string received;
  while (true) {
    auto chunk = first->connection->read(65536);
    if (!chunk || chunk->empty()) break;
    received += *chunk;
  }
  EXPECT_EQ(received, R"({"id":"p","jsonrpc":"2.0","result":{}})"
                      "\n");

  auto stopped = ai::mcp::control(info, "stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, json::parse(R"({"ok":true})"));
  EXPECT_TRUE(r.ended());
  EXPECT_EQ(result(), 0);
  EXPECT_FALSE(std::filesystem::exists(ai::mcp::discovery_path(root_)));
}

// Two agents share the daemon while one's call waits on an engine that holds
// its request: a ping on the waiting agent's own connection and the other
// agent's call, from a connection opened meanwhile, are answered before it,
// and it is answered once the engine lets its request go.
TEST_F(Daemon, answers_other_calls_while_one_waits_on_the_engine) {
  std::ofstream(root_ + "/slow.cppm") << "export module slow;\nexport int f();\n";
  std::ofstream(root_ + "/quick.cppm") << "export module quick;\nexport int g();\n";
  // Shared with the engine, which may outlive this body when a check fails.
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  auto given = options();
  // Only a daemon that serves one call at a time lets this end the call.
  given.tool_timeout_seconds = 60;
  given.kernel.session.engine_name = "clangd";
  given.kernel.session.engine_factories = [held, let_go](orchestrator::SessionOptions const&,
                                                         engine::PayloadPaths const&, bool) {
    orchestrator::EngineFactories factories;
    factories.core = [held, let_go]() -> orchestrator::EnginePointer {
      auto engine = std::make_unique<fake::FakeEngine>("clangd", fake::core_methods());
      engine->claim = [](engine::RequestView const& request) { return request.method != "textDocument/diagnostic"; };
      engine->answer = [held](engine::RequestView const& request, json const&) -> std::optional<engine::Answer> {
        if (request.method != "textDocument/documentSymbol" || !request.path.ends_with("slow.cppm"))
          return engine::Answer::result(json::array());
        *held = true;
        held->notify_all();
        return std::nullopt;
      };
      engine->on_timers = [self = engine.get(), let_go] {
        if (let_go->exchange(false)) self->release(engine::Answer::result(json::array()));
      };
      return engine;
    };
    return factories;
  };
  auto info = start(given);
  auto agent = [&] {
    auto opened = ai::mcp::open_session(info, "mcp");
    EXPECT_TRUE(opened) << opened.error().message;
    Raw r{opened->connection, "", opened->leftover};
    EXPECT_TRUE(r.connection->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                                    "\n"));
    EXPECT_EQ(json::parse(r.line())["id"], 0);
    return r;
  };
  auto outline = [](int id, std::string_view file) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "cxx_outline"}, {"arguments", {{"file", file}}}}}}
               .dump() +
           "\n";
  };
  Raw slow = agent();
  ASSERT_TRUE(slow.connection->write(outline(1, "slow.cppm")));
  held->wait(false);
  // An initialize sent meanwhile changes what the call answers with: it
  // waits for the call, while the ping behind it is answered at once.
  ASSERT_TRUE(slow.connection->write(
      R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\n"));
  EXPECT_EQ(slow.line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  Raw quick = agent();
  ASSERT_TRUE(quick.connection->write(outline(3, "quick.cppm")));
  json answer = json::parse(quick.line());
  EXPECT_EQ(answer["id"], 3);
  EXPECT_EQ(answer["result"]["isError"], false) << answer.dump();
  *let_go = true;
  answer = json::parse(slow.line());
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["isError"], false) << answer.dump();
  // Answered under the revision it began with, then the initialize.
  EXPECT_TRUE(answer["result"].contains("structuredContent")) << answer.dump();
  answer = json::parse(slow.line());
  EXPECT_EQ(answer["id"], 9);
  EXPECT_EQ(answer["result"]["protocolVersion"], "2024-11-05");
}

// A client that sends and never reads fills only its own queue: it is
// closed, with a log line, while another client's pings are answered.
TEST_F(Daemon, a_client_that_does_not_read_is_closed_and_holds_no_one) {
  auto given = options();
  given.most_unread_bytes = std::size_t{1} << 16;
  auto info = start(given);
  auto deaf = ai::mcp::open_session(info, "mcp");
  ASSERT_TRUE(deaf) << deaf.error().message;
  auto other = ai::mcp::open_session(info, "mcp");
  ASSERT_TRUE(other) << other.error().message;
  Raw heard{other->connection, "", other->leftover};
  ASSERT_TRUE(deaf->connection->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                                      "\n"));
  std::string flood;
  for (int i = 1; i <= 1000; ++i) flood += json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/list"}}.dump() + "\n";
  // Asked until the daemon closes it, which fails a write: how many answers
  // the sockets between them hold unread depends on the machine. The bound
  // only ends the test of a daemon that never closes it.
  std::thread writer([connection = deaf->connection, &flood] {
    for (int round = 0; round < 200 && connection->write(flood); ++round) {
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(heard.connection->write(json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}}.dump() + "\n"));
    ASSERT_EQ(heard.line(), (json{{"id", i}, {"jsonrpc", "2.0"}, {"result", json::object()}}.dump()));
  }
  // Read only once it is closed (a client that reads earlier is one that
  // reads): what was written before the close, then its end.
  writer.join();
  Raw unread{deaf->connection, "", ""};
  EXPECT_TRUE(unread.ended());
  std::ifstream log(base::parent_path(ai::mcp::discovery_path(root_), base::host_path_style()) + "/daemon.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("left more than 65536 bytes of answers unread; closed it"), std::string::npos)
      << text.str();
  // The other client is still served.
  ASSERT_TRUE(heard.connection->write(R"({"jsonrpc":"2.0","id":"after","method":"ping"})"
                                      "\n"));
  EXPECT_EQ(heard.line(), R"({"id":"after","jsonrpc":"2.0","result":{}})");
}

TEST_F(Daemon, exits_when_idle_and_leaves_a_later_daemons_file) {
  auto given = options();
  given.idle_limit = 300ms;
  given.idle_poll = 50ms;
  auto info = start(given);
  auto path = ai::mcp::discovery_path(root_);
  // A later daemon's file stays when this one goes.
  json later{{"port", 1}, {"root", root_}, {"token", "later"}, {"version", base::VERSION}};
  ASSERT_TRUE(os::fs::write_atomic_private(os::fs::from_utf8(path), later.dump()));
  EXPECT_EQ(result(), 0);
  EXPECT_EQ(json::parse(*os::fs::read(os::fs::from_utf8(path))), later);
  (void)info;
}

TEST_F(Daemon, the_discovery_file_rules) {
  auto path = ai::mcp::discovery_path(root_);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string const version(base::VERSION);
  auto const self = test::own_identity();
  std::int64_t const gone = test::dead_pid();
  struct Case {
    json record;
    bool found;
  };
  Case const cases[] = {
      {{{"port", 4000}, {"token", "t"}, {"version", version}}, true},
      {{{"port", 65535}, {"token", "t"}, {"version", version}}, true},
      {{{"port", 65536}, {"token", "t"}, {"version", version}}, false},
      {{{"port", 4294967297LL}, {"token", "t"}, {"version", version}}, false},
      {{{"port", 0}, {"token", "t"}, {"version", version}}, false},
      {{{"port", -1}, {"token", "t"}, {"version", version}}, false},
      {{{"port", "4000"}, {"token", "t"}, {"version", version}}, false},
      {{{"port", 4000}, {"token", ""}, {"version", version}}, false},
      {{{"port", 4000}, {"token", "t"}, {"version", "0.0.1"}}, false},
      {{{"port", 4000}, {"token", 5}, {"version", version}}, false},
      // The process that wrote it: still running, gone, or its id now
      // another process's.
      {{{"pid", self.pid}, {"port", 4000}, {"started", self.started}, {"token", "t"}, {"version", version}}, true},
      {{{"pid", gone}, {"port", 4000}, {"started", self.started}, {"token", "t"}, {"version", version}}, false},
      {{{"pid", self.pid}, {"port", 4000}, {"started", "qv:1"}, {"token", "t"}, {"version", version}}, false},
      {{{"pid", "1"}, {"port", 4000}, {"started", self.started}, {"token", "t"}, {"version", version}}, false},
      {{{"pid", self.pid}, {"port", 4000}, {"started", 1}, {"token", "t"}, {"version", version}}, false},
  };
  for (Case const& c : cases) {
    ASSERT_TRUE(os::fs::write_atomic_private(os::fs::from_utf8(path), c.record.dump()));
    EXPECT_EQ(ai::mcp::find_daemon(root_).has_value(), c.found) << c.record.dump();
  }
  // Another user's file is never trusted (only root can make one here).
  ASSERT_TRUE(os::fs::write_atomic_private(os::fs::from_utf8(path), cases[0].record.dump()));
  if (::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0) EXPECT_FALSE(ai::mcp::find_daemon(root_));
}

TEST_F(Daemon, its_file_names_its_process) {
  auto info = start(options());
  json record = json::parse(*os::fs::read(os::fs::from_utf8(ai::mcp::discovery_path(root_))));
  EXPECT_EQ(record["pid"], test::own_identity().pid);
  EXPECT_EQ(record["started"], test::own_identity().started);
  EXPECT_EQ(record["token"], info.token);
}

TEST(DaemonProof, is_the_hmac_of_the_nonce) {
  // RFC 4231, test case 2.
  EXPECT_EQ(ai::mcp::handshake_proof("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(ai::mcp::same_secret("abc", "abc"));
  EXPECT_FALSE(ai::mcp::same_secret("abc", "abd"));
  EXPECT_FALSE(ai::mcp::same_secret("abc", "ab"));
}

}  // namespace
