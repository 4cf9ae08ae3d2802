// The workspace daemon in this process, over a kernel without a core
// engine, reached through real loopback connections: the handshake and its
// hostile forms (a token in upper case or sent in the clear, a handshake cut
// at 65,536 bytes, one that never finishes, 200 idle connections), MCP and
// control traffic, stop, the idle exit on an injected limit, and the
// discovery file's rules.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai/mcp/daemon.h"
#include "ai/mcp/daemon_client.h"
#include "base/path.h"
#include "base/version.h"
#include "tests/base/test_support.h"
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
    options.kernel.session.engine_factories = [](const orchestrator::SessionOptions&, const engine::PayloadPaths&, bool) {
      return orchestrator::EngineFactories{};
    };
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
  Raw raw(const ai::mcp::DaemonInfo& info) {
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

const std::string REFUSED = R"({"error":"a connection opens with the daemon's token and a session of mcp or control","ok":false})";

TEST_F(Daemon, refuses_every_hostile_handshake_and_serves_on) {
  auto info = start(options());
  auto refused = [&](std::string line) {
    Raw r = raw(info);
    EXPECT_TRUE(r.connection->write(line));
    EXPECT_EQ(r.line(), REFUSED) << line.substr(0, 80);
    EXPECT_TRUE(r.ended());
  };
  Raw probe = raw(info);
  std::string proof = ai::mcp::handshake_proof(info.token, probe.nonce);
  std::string upper = proof;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  refused(json{{"session", "mcp"}, {"proof", upper}}.dump() + "\n");
  // The token itself is never the proof, and another connection's proof
  // does not open this one.
  refused(json{{"session", "mcp"}, {"token", info.token}}.dump() + "\n");
  refused(json{{"session", "mcp"}, {"proof", info.token}}.dump() + "\n");
  refused(json{{"session", "mcp"}, {"proof", proof}}.dump() + "\n");
  refused(R"({"session":"admin","proof":"x"})" "\n");
  refused("not json\n");
  // A blank line of 65,535 bytes and its line feed pass (and are skipped);
  // 65,537 bytes without a line feed are refused.
  {
    Raw r = raw(info);
    EXPECT_TRUE(r.connection->write(std::string(65535, ' ') + "\n"));
    std::string line = json{{"session", "control"}, {"proof", ai::mcp::handshake_proof(info.token, r.nonce)}}.dump();
    // Still open: the proof that follows is taken.
    EXPECT_TRUE(r.connection->write(line + "\n"));
    EXPECT_EQ(json::parse(r.line())["ok"], true);
  }
  refused(std::string(65537, ' '));

  // 200 idle connections: the oldest handshakes make room, and a real
  // client is still served.
  std::vector<std::shared_ptr<os::ipc::connection>> idle;
  for (int i = 0; i < 200; ++i) {
    auto connected = os::net::connect_loopback(static_cast<std::uint16_t>(info.port));
    ASSERT_TRUE(connected);
    idle.push_back(std::make_shared<os::ipc::connection>(std::move(*connected)));
  }
  auto status = ai::mcp::control(info, "status");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["sessions"], 0);
  EXPECT_EQ((*status)["root"], root_);
  for (auto& connection : idle) connection->shutdown();
}

TEST_F(Daemon, a_handshake_that_never_finishes_is_cut) {
  auto given = options();
  given.handshake_timeout = 200ms;
  auto info = start(given);
  Raw r = raw(info);
  // The failure bound is the read; the daemon ends the connection.
  EXPECT_TRUE(r.ended());
}

TEST_F(Daemon, sessions_messages_status_and_stop) {
  auto info = start(options());
  auto first = ai::mcp::open_session(info, "mcp");
  ASSERT_TRUE(first) << first.error().message;
  // A handshake and the first request in one packet, CRLF and blank lines.
  Raw r = raw(info);
  std::string proof = json{{"proof", ai::mcp::handshake_proof(info.token, r.nonce)}}.dump();
  ASSERT_TRUE(r.connection->write(proof + "\r\n  \n" R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\r\n\nnot json\n"));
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
  auto unknown = ai::mcp::control(info, "restart");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, json::parse(R"({"error":"unknown control method restart"})"));

  // An agent that closes its sending side still gets its answer.
  ASSERT_TRUE(first->connection->write(R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n"));
  first->connection->shutdown_write();
  std::string received;
  while (true) {
    auto chunk = first->connection->read(65536);
    if (!chunk || chunk->empty()) break;
    received += *chunk;
  }
  EXPECT_EQ(received, R"({"id":"p","jsonrpc":"2.0","result":{}})" "\n");

  auto stopped = ai::mcp::control(info, "stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, json::parse(R"({"ok":true})"));
  EXPECT_TRUE(r.ended());
  EXPECT_EQ(result(), 0);
  EXPECT_FALSE(std::filesystem::exists(ai::mcp::discovery_path(root_)));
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
  const std::string version(base::VERSION);
  struct Case {
    json record;
    bool found;
  };
  const Case cases[] = {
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
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(os::fs::write_atomic_private(os::fs::from_utf8(path), c.record.dump()));
    EXPECT_EQ(ai::mcp::find_daemon(root_).has_value(), c.found) << c.record.dump();
  }
  // Another user's file is never trusted (only root can make one here).
  ASSERT_TRUE(os::fs::write_atomic_private(os::fs::from_utf8(path), cases[0].record.dump()));
  if (::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0) EXPECT_FALSE(ai::mcp::find_daemon(root_));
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
