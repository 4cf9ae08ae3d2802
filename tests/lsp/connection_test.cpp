// The child-process connection, driven through the echo gateway program and
// through a real clangd-22.
#include "lsp/connection.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace lsp {
namespace {

using namespace std::chrono_literals;

// What the callbacks saw, with waits for it.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> messages;  // dumped
  std::vector<std::string> lines;
  bool closed = false;
  // The end, told once: how the child ended, and what had been seen by then.
  int ends = 0;
  std::optional<os::process::exit_status> ended;
  std::size_t lines_at_end = 0;
  bool closed_at_end = false;

  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return pred(*this); });
  }
  bool wait_messages(std::size_t n) {
    return wait([n](Seen& s) { return s.messages.size() >= n; });
  }
  bool wait_closed() {
    return wait([](Seen& s) { return s.closed; });
  }
  std::vector<std::string> snapshot_messages() {
    std::lock_guard guard(lock);
    return messages;
  }
  std::vector<std::string> snapshot_lines() {
    std::lock_guard guard(lock);
    return lines;
  }
};

// Collects warning lines of the log while it lives.
struct LogCapture {
  std::mutex lock;
  std::vector<std::string> lines;
  LogCapture() {
    base::log::set_sink([this](std::string_view line) {
      std::lock_guard guard(lock);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { base::log::set_sink({}); }
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;
  std::size_t count(std::string_view text) {
    std::lock_guard guard(lock);
    std::size_t n = 0;
    for (auto const& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
};

os::process::spawn_options shell(std::string command) {
  os::process::spawn_options options;
  options.program = "/bin/sh";
  options.arguments = {"-c", std::move(command)};
  return options;
}

os::process::spawn_options gateway(std::vector<std::string> script) {
  os::process::spawn_options options;
  options.program = ECHO_GATEWAY;
  options.arguments = std::move(script);
  return options;
}

std::unique_ptr<Connection> start(os::process::spawn_options options, Seen& seen, Framing framing, bool lines = false,
                                  ConnectionLimits limits = {}) {
  Connection::OnLine on_line;
  if (lines) {
    on_line = [&seen](std::string line) {
      std::lock_guard guard(seen.lock);
      seen.lines.push_back(std::move(line));
      seen.changed.notify_all();
    };
  }
  auto connection = Connection::start(
      std::move(options),
      [&seen](json message, std::string) {
        std::lock_guard guard(seen.lock);
        seen.messages.push_back(dump(message));
        seen.changed.notify_all();
      },
      [&seen] {
        std::lock_guard guard(seen.lock);
        seen.closed = true;
        seen.changed.notify_all();
      },
      std::move(on_line), framing, limits,
      [&seen](std::optional<os::process::exit_status> status) {
        std::lock_guard guard(seen.lock);
        ++seen.ends;
        seen.ended = status;
        seen.lines_at_end = seen.lines.size();
        seen.closed_at_end = seen.closed;
        seen.changed.notify_all();
      });
  EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().message);
  return connection ? std::move(*connection) : nullptr;
}

std::string frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(Connection, echoes_in_both_framings) {
  for (Framing framing : {Framing::content_length, Framing::newline}) {
    Seen seen;
    auto connection = start(gateway({framing == Framing::newline ? "lines" : "frames"}), seen, framing);
    ASSERT_TRUE(connection);
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) {
      json message = make_request(i, "echo", {{"text", "line\nbreak \xC3\xA9"}});
      sent.push_back(dump(message));
      ASSERT_TRUE(connection->send(std::move(message)).has_value());
    }
    ASSERT_TRUE(seen.wait_messages(3));
    EXPECT_EQ(seen.snapshot_messages(), sent);
    EXPECT_FALSE(connection->exit_code().has_value());
    ASSERT_TRUE(connection->native_pid().has_value());
    // Closing the input lets the echo finish by itself.
    connection->stop(10000);
    EXPECT_EQ(connection->exit_code(), 0);
    EXPECT_TRUE(connection->closed());
    EXPECT_TRUE(seen.closed);
    auto refused = connection->send(json::object());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "connection-closed");
  }
}

TEST(Connection, frames_split_across_chunks) {
  LogCapture log;
  Seen seen;
  std::string third = frame(R"({"n":3})");
  auto connection = start(
      gateway({"out:" + frame(R"({"n":1})") + "Content-Length: 4x\r\n\r\n" + frame(R"({"n":2})") + third.substr(0, 12),
               "wait", "out:" + third.substr(12), "wait"}),
      seen, Framing::content_length);
  ASSERT_TRUE(connection);
  // The third frame's head alone is no message; what it would have made
  // shows in the exact list below.
  ASSERT_TRUE(seen.wait_messages(2));
  EXPECT_EQ(seen.snapshot_messages().size(), 2u);
  ASSERT_TRUE(connection->send(json::object()).has_value());
  ASSERT_TRUE(seen.wait_messages(3));
  EXPECT_EQ(seen.snapshot_messages(), (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_EQ(log.count("dropped a malformed frame from a child: missing or invalid Content-Length"), 1u);
}

TEST(Connection, an_oversized_frame_is_one_warning_with_its_size) {
  LogCapture log;
  Seen seen;
  std::uint64_t const too_long = DEFAULT_MAX_BODY + 1;
  auto connection = start(gateway({"big:" + std::to_string(too_long), "out:" + frame(R"({"n":2})"), "wait"}), seen,
                          Framing::content_length);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(seen.wait_messages(1));
  EXPECT_EQ(seen.snapshot_messages(), std::vector<std::string>{R"({"n":2})"});
  EXPECT_EQ(log.count("dropped a frame of " + std::to_string(too_long) + " bytes from a child"), 1u);
  EXPECT_EQ(log.count("dropped"), 1u);
}

TEST(Connection, newline_framing_skips_and_drops) {
  LogCapture log;
  Seen seen;
  auto connection = start(gateway({"out:\r\n\n{\"a\":1}\r\nnot json\n[2]\n{\"last\":true}"}), seen, Framing::newline);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(seen.wait_closed());
  EXPECT_EQ(seen.snapshot_messages(), (std::vector<std::string>{R"({"a":1})", "[2]"}));
  EXPECT_EQ(log.count("dropped a line from a child that is not JSON"), 1u);
  // The output has ended: sending is refused even before stop.
  auto refused = connection->send(json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "connection-closed");
  EXPECT_EQ(refused.error().message, "the peer has exited");
}

TEST(Connection, long_lines_are_bounded) {
  LogCapture log;
  Seen seen;
  ConnectionLimits limits{.max_line = 1024, .max_error_line = 1024, .max_queued = 1 << 20};
  auto connection = start(gateway({"out:" + std::string(2000, 'x') + "\n[1]\n" + std::string(1500, 'x'), "sleep:50",
                                   "out:" + std::string(600, 'x') + "\n[2]\n" + std::string(1024, 'z') + "\n",
                                   "err:" + std::string(2100, 'y') + "\nshort\n"}),
                          seen, Framing::newline, /*lines=*/true, limits);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(seen.wait_closed());
  connection->stop(5000);
  EXPECT_EQ(seen.snapshot_messages(), (std::vector<std::string>{"[1]", "[2]"}));
  EXPECT_EQ(log.count("dropped a line from a child that is longer than 1024 bytes"), 2u);
  EXPECT_EQ(log.count("not JSON"), 1u);  // the 1024-byte line of z is within the bound
  EXPECT_EQ(seen.snapshot_lines(),
            (std::vector<std::string>{std::string(1024, 'y') + " [cut: the line has 2100 bytes]", "short"}));
}

// A child that floods its standard error without a line break: the line is
// cut at the small bound and handed on once, when it ends; the rest is only
// counted, and told of in a warning while it lasts.
TEST(Connection, a_flood_of_standard_error_is_cut_not_kept) {
  LogCapture log;
  Seen seen;
  constexpr std::uint64_t FLOOD = 64u << 20;
  auto connection = start(gateway({"errbig:" + std::to_string(FLOOD), "err:\r\nnext\n"}), seen, Framing::newline,
                          /*lines=*/true);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(seen.wait_closed());
  connection->stop(5000);
  ConnectionLimits const defaults;
  EXPECT_EQ(seen.snapshot_lines(),
            (std::vector<std::string>{
                std::string(defaults.max_error_line, 'e') + " [cut: the line has " + std::to_string(FLOOD) + " bytes]",
                "next"}));
  EXPECT_GE(log.count("to its standard error; past its first 8192 bytes it is skipped"), 1u);
}

TEST(Connection, a_line_at_the_bound_keeps_its_carriage_return_across_chunks) {
  // A line of exactly the bound whose "\r" arrives before its "\n" is the same
  // line as when both arrive together.
  LogCapture log;
  Seen seen;
  ConnectionLimits limits{.max_line = 1024, .max_error_line = 1024, .max_queued = 1 << 20};
  std::string text = "\"" + std::string(1022, 'z') + "\"";
  auto connection =
      start(gateway({"out:" + text + "\r", "err:" + std::string(1024, 'y') + "\r", "sleep:50", "out:\n", "err:\n"}),
            seen, Framing::newline, /*lines=*/true, limits);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(seen.wait_closed());
  connection->stop(5000);
  EXPECT_EQ(seen.snapshot_messages(), std::vector<std::string>{text});
  EXPECT_EQ(seen.snapshot_lines(), std::vector<std::string>{std::string(1024, 'y')});
  EXPECT_EQ(log.count("longer than"), 0u);
}

TEST(Connection, error_lines) {
  Seen seen;
  auto connection = start(gateway({"err:a\r\nb\n\nc"}), seen, Framing::newline, /*lines=*/true);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(seen.wait([](Seen& s) { return s.lines.size() >= 4; }));
  EXPECT_EQ(seen.snapshot_lines(), (std::vector<std::string>{"a", "b", "", "c"}));
}

// The output can end before the last lines of error have been read: the end
// is told once both were read to their end and the child was reaped, after
// every line, with how the child ended. A program the child left holding
// its streams delays it until stop(), which tells it before it returns.
TEST(Connection, the_end_is_told_after_the_last_line_and_with_the_exit) {
  struct Case {
    std::string command;
    std::int32_t code;
    bool held;
  };
  // The child's output ends first; its last line comes from itself, from a
  // program it left behind after it ended, or the program stays.
  std::vector<Case> const cases = {{"exec 1>&-; sleep 0.2; echo last >&2; exit 3", 3, false},
                                   {"exec 1>&-; (sleep 0.2; echo last >&2) & exit 3", 3, false},
                                   {"sleep 30 & echo last >&2; exit 0", 0, true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.command);
    Seen seen;
    auto connection = start(shell(c.command), seen, Framing::content_length, /*lines=*/true);
    ASSERT_TRUE(connection);
    if (c.held) {
      ASSERT_TRUE(seen.wait([](Seen& s) { return !s.lines.empty(); }));
      connection->stop(500);
    } else {
      ASSERT_TRUE(seen.wait([](Seen& s) { return s.ends > 0; }));
    }
    std::lock_guard guard(seen.lock);
    EXPECT_EQ(seen.ends, 1);
    EXPECT_TRUE(seen.closed_at_end);
    EXPECT_EQ(seen.lines_at_end, 1u);
    EXPECT_EQ(seen.lines, std::vector<std::string>{"last"});
    ASSERT_TRUE(seen.ended.has_value());
    EXPECT_EQ(seen.ended->code, c.code);
    EXPECT_FALSE(seen.ended->abnormal);
  }
}

TEST(Connection, exit_codes) {
  struct Case {
    std::vector<std::string> script;
    std::int32_t code;
    bool abnormal;
  };
  std::vector<Case> cases = {
      {{"exit:3"}, 3, false},
      {{"exit:0"}, 0, false},
      {{"abort"}, -1, true},
  };
  for (auto const& c : cases) {
    Seen seen;
    auto connection = start(gateway(c.script), seen, Framing::newline);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(seen.wait_closed());
    connection->stop(10000);
    EXPECT_EQ(connection->exit_code(), c.code) << c.script[0];
    ASSERT_TRUE(connection->exit_status().has_value());
    EXPECT_EQ(connection->exit_status()->abnormal, c.abnormal) << c.script[0];
  }
}

TEST(Connection, stop_ends_a_child_that_ignores_its_input) {
  Seen seen;
  auto connection = start(gateway({"hang"}), seen, Framing::content_length);
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->exit_code().has_value());
  ASSERT_TRUE(connection->send(make_notification("x", nullptr)).has_value());
  connection->stop(0);
  EXPECT_EQ(connection->exit_code(), -1);
  EXPECT_TRUE(connection->exit_status()->abnormal);
  auto refused = connection->send(json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "connection-closed");
}

TEST(Connection, destructor_waits_then_ends_and_reaps) {
  Seen seen;
  auto connection = start(gateway({"hang"}), seen, Framing::content_length);
  ASSERT_TRUE(connection);
  auto pid = connection->native_pid();
  ASSERT_TRUE(pid.has_value());
  auto started = std::chrono::steady_clock::now();
  connection.reset();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
  // Reaped: the process id no longer names a process (not even a zombie).
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Whether the process is gone or only a zombie.
bool process_ended(std::uint64_t pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return true;
  char text[512] = {};
  std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  std::string_view line(text, n);
  auto close = line.rfind(')');
  return close == std::string_view::npos || line.substr(close + 2, 1) == "Z";
}

TEST(Connection, stop_is_bounded_when_something_else_holds_the_childs_output) {
  // The shell exits at once and leaves its output held open: by a sleep in
  // its unit, by one that left the unit's group (setsid), or by this very
  // test, which opens the pipe itself, so there is no program to end at all.
  // Stopping, or dropping the connection, takes its bound and no more.
  struct Case {
    std::string command;
    bool by_destructor;
    bool held_here;
  };
  std::vector<Case> const cases = {{"sleep 30 & echo $! >&2; exit 0", false, false},
                                   {"sleep 30 & echo $! >&2; exit 0", true, false},
                                   {"setsid sleep 30 & echo $! >&2; exit 0", false, false},
                                   {"echo $$ >&2; read line", false, true},
                                   {"echo $$ >&2; read line", true, true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.command + (c.by_destructor ? " by the destructor" : " by stop"));
    Seen seen;
    auto connection = start(shell(c.command), seen, Framing::content_length, /*lines=*/true);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(seen.wait([](Seen& s) { return !s.lines.empty(); }));
    std::uint64_t const named = std::stoull(seen.snapshot_lines()[0]);
    // Held by descriptor: once it ends, its id may name an unrelated process.
    int const named_fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(named), 0));
    int held = -1;
    if (c.held_here) {
      held = ::open(("/proc/" + std::to_string(named) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(held, 0) << std::strerror(errno);
    }
    auto started = std::chrono::steady_clock::now();
    if (c.by_destructor) {
      connection.reset();
    } else {
      connection->stop(500);
    }
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 2s);
    // The signal is sent before stop returns; its delivery may lag on a
    // busy machine.
    auto ended_by = std::chrono::steady_clock::now() + 2s;
    while (!process_ended(named) && std::chrono::steady_clock::now() < ended_by) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_ended(named)) << "what the child left in its unit ends with it";
    if (held >= 0) ::close(held);
    if (named_fd >= 0) {
      ::syscall(SYS_pidfd_send_signal, named_fd, SIGKILL, nullptr, 0);
      ::close(named_fd);
    }
  }
}

TEST(Connection, stop_is_bounded_when_the_childs_input_is_full_and_held_elsewhere) {
  // The shell reads one line and exits; this test keeps its input pipe open
  // and reads nothing, so the writer meets a full pipe that nobody drains.
  Seen seen;
  auto connection = start(shell("echo $$ >&2; read line"), seen, Framing::content_length, /*lines=*/true);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(seen.wait([](Seen& s) { return !s.lines.empty(); }));
  std::uint64_t const shell = std::stoull(seen.snapshot_lines()[0]);
  int const held = ::open(("/proc/" + std::to_string(shell) + "/fd/0").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  // The frame's header line ends the read; the rest of it never fits.
  ASSERT_TRUE(connection->send({{"fill", std::string(1 << 20, 'q')}}).has_value());
  ASSERT_TRUE(seen.wait_closed());
  auto started = std::chrono::steady_clock::now();
  connection->stop(500);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ::close(held);
}

TEST(Connection, queue_for_a_gateway_that_does_not_read_is_bounded) {
  Seen seen;
  ConnectionLimits limits{.max_line = 1 << 20, .max_queued = 256 * 1024};
  auto connection = start(gateway({"hang"}), seen, Framing::newline, false, limits);
  ASSERT_TRUE(connection);
  json message = {{"fill", std::string(32 * 1024, 'q')}};
  std::optional<base::Error> refusal;
  for (int i = 0; i < 1000 && !refusal; ++i) {
    if (auto sent = connection->send(message); !sent) refusal = sent.error();
  }
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->code, "connection-full");
  connection->stop(0);
  EXPECT_EQ(connection->exit_code(), -1);
}

TEST(Connection, spawn_failure) {
  os::process::spawn_options options;
  options.program = "/nonexistent-marnel-dir/gateway";
  auto connection = Connection::start(std::move(options), [](json, std::string) {}, {}, {}, Framing::newline);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().code, "spawn-failed");
  EXPECT_FALSE(connection.error().message.empty());
}

TEST(Connection, drives_clangd) {
  Seen seen;
  os::process::spawn_options options;
  options.program = "clangd-22";
  options.arguments = {"--log=error", "--background-index=false"};
  // Whatever clangd looks for in the user's folders is looked for here.
  std::string home = testing::TempDir() + "clangd-home-XXXXXX";
  ASSERT_NE(mkdtemp(home.data()), nullptr);
  for (char const* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) options.environment.push_back({name, home});
  auto connection = start(std::move(options), seen, Framing::content_length, /*lines=*/true);
  ASSERT_TRUE(connection) << "clangd-22 must be on PATH (scripts/install-deps)";
  ASSERT_TRUE(connection
                  ->send(make_request(1, "initialize",
                                      {{"processId", nullptr}, {"rootUri", nullptr}, {"capabilities", json::object()}}))
                  .has_value());
  ASSERT_TRUE(seen.wait_messages(1));
  auto reply = parse(seen.snapshot_messages()[0]);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(kind_of(*reply), MessageKind::response);
  ASSERT_NE(find_path(*reply, {"result", "capabilities"}), nullptr);
  EXPECT_TRUE(find_path(*reply, {"result", "capabilities"})->is_object());

  ASSERT_TRUE(connection->send(make_notification("initialized", json::object())).has_value());
  ASSERT_TRUE(connection->send(make_request(2, "shutdown", nullptr)).has_value());
  ASSERT_TRUE(seen.wait([](Seen& s) {
    for (auto const& m : s.messages)
      if (m.find("\"id\":2") != std::string::npos) return true;
    return false;
  }));
  ASSERT_TRUE(connection->send(make_notification("exit", nullptr)).has_value());
  ASSERT_TRUE(seen.wait_closed());
  auto started = std::chrono::steady_clock::now();
  connection->stop(5000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(connection->exit_code(), 0);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace lsp
