/*
 * Client side of the workspace daemon: it finds or starts one, proves the token both ways, asks
 * single control questions and relays an agent's standard input and output to it.
 * find_or_start_daemon tries the published daemon.json first and spawns a process only when no
 * daemon answers, holding a lock file so that concurrent callers end up with one daemon. The
 * DaemonInfo it returns feeds open_session, on which both control and relay_mcp build. Every
 * failure comes back as a base::Error whose first word names the stage, such as daemon-timeout or
 * daemon-refused; relay_mcp turns its outcome into an exit status instead.
 */
#include "ai/mcp/daemon_client.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ai/mcp/in_flight.h"
#include "ai/mcp/lines.h"
#include "ai/mcp/outbox.h"
#include "base/log.h"
#include "base/path.h"
#include "base/version.h"
#include "base/workers.h"
#include "orchestrator/cache/instance.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/net.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/process.h"
#include "zuvolibs/os/random.h"
#include "zuvolibs/os/stdio.h"

namespace ai::mcp {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t READ_CHUNK = 65536;

// Shuts the connection down when the time is up, unless disarmed first;
// joined when it goes.
class Limit {
 public:
  // The thread shares ownership of the connection, so the shutdown at the deadline cannot touch
  // one that its user has already dropped.
  Limit(std::shared_ptr<os::ipc::connection> connection, std::chrono::milliseconds within) {
    auto until = Clock::now() + within;
    (void)workers_.start([this, connection, until](std::stop_token stop) {
      // The wait returns the predicate's value: true after disarm, false at the deadline or on a
      // stop request. The stop token is then asked, so that only the deadline counts as expiry.
      std::unique_lock held(mutex_);
      if (!wake_.wait_until(held, stop, until, [this] { return disarmed_; })) {
        if (!stop.stop_requested()) {
          // Set before the shutdown and under the mutex: a reader that the shutdown wakes and that
          // then calls expired() waits for the lock and finds true, so its read error can be
          // reported as a timeout.
          expired_ = true;
          connection->shutdown();
        }
      }
    });
  }
  ~Limit() { disarm(); }
  void disarm() {
    {
      std::lock_guard held(mutex_);
      disarmed_ = true;
    }
    wake_.notify_all();
    // Once the thread is joined, expired() can no longer change. Callers that got their line
    // disarm first and ask afterwards, since the deadline may have passed just as the line came
    // in. A second call, from the destructor, finds nothing left to stop.
    workers_.stop_and_join();
  }
  bool expired() {
    std::lock_guard held(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool disarmed_ = false;
  bool expired_ = false;
  base::Workers workers_;
};

// A missing or unreadable file reads as empty, which start_daemon takes as nothing published yet.
std::string content_of(std::string const& path) { return os::fs::read(os::fs::from_utf8(path)).value_or(""); }

// One line, at most HANDSHAKE_BYTES, out of the buffer and further reads.
std::expected<std::string, base::Error> read_line(os::ipc::connection& connection, std::string& buffer) {
  while (true) {
    // Checked before the search for a line feed, so a buffer of 65537 bytes fails even if it holds
    // a whole line, and a peer that never ends its line cannot make the buffer grow without bound.
    if (buffer.size() > HANDSHAKE_BYTES) return base::fail("daemon-protocol", "no line from the daemon");
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      // What follows the line stays in the caller's buffer for the next call: "ok\r\nrest" returns
      // "ok" and leaves "rest".
      buffer.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    auto chunk = connection.read(READ_CHUNK);
    if (!chunk) return base::fail("daemon-read", chunk.error().message());
    if (chunk->empty()) return base::fail("daemon-closed", "the daemon closed the connection");
    buffer += *chunk;
  }
}

}  // namespace

// Reads daemon.json without connecting, so a result means only that the file is plausible; whether
// the daemon answers is for the caller to try. A field of the wrong type rejects the whole file,
// while an absent one keeps its default and is judged at the end.
std::optional<DaemonInfo> find_daemon(std::string_view root) {
  std::string path = discovery_path(root);
  // A file someone else wrote could point at their listener.
  if (os::fs::owned_by_another_user(os::fs::from_utf8(path)).value_or(false)) return std::nullopt;
  auto text = os::fs::read(os::fs::from_utf8(path));
  if (!text) return std::nullopt;
  auto parsed = lsp::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  DaemonInfo info;
  if (lsp::json const* port = lsp::find(*parsed, "port")) {
    if (!port->is_number_integer()) return std::nullopt;
    auto value = port->get<std::int64_t>();
    if (port->is_number_unsigned() && port->get<std::uint64_t>() > 65535) return std::nullopt;
    // Checked while still 64 bits wide: 65537 cast to 16 bits, as open_session does, would become
    // port 1.
    if (value < 1 || value > 65535) return std::nullopt;
    info.port = static_cast<std::int32_t>(value);
  }
  std::string started;
  for (auto [key, field] : {std::pair{"token", &info.token}, std::pair{"version", &info.version},
                            std::pair{"root", &info.root}, std::pair{"started", &started}}) {
    if (lsp::json const* value = lsp::find(*parsed, key)) {
      if (!value->is_string()) return std::nullopt;
      *field = value->get<std::string>();
    }
  }
  std::int64_t pid = 0;
  if (lsp::json const* value = lsp::find(*parsed, "pid")) {
    if (!value->is_number_integer()) return std::nullopt;
    pid = value->get<std::int64_t>();
  }
  // An absent port is still 0 here and an absent token still empty. A daemon of another version
  // counts as no daemon, so callers go on to start one of their own version.
  if (info.port < 1 || info.token.empty() || info.version != base::VERSION) return std::nullopt;
  // Left by a daemon that was killed: whatever listens on its port now is
  // someone else.
  if (orchestrator::lease_owner_gone(pid, started)) return std::nullopt;
  return info;
}

std::expected<DaemonInfo, base::Error> start_daemon(std::span<std::string const> own_command, std::string_view root,
                                                    std::span<std::string const> extra,
                                                    std::chrono::milliseconds limit) {
  std::string path = discovery_path(root);
  // Taken before the spawn, so that a file left by an earlier daemon is not mistaken for the new
  // one's: the loop below looks only at content that differs from this.
  std::string before = content_of(path);
  if (own_command.empty()) return base::fail("daemon-start", "the server does not know its own executable");
  os::process::spawn_options spawn;
  spawn.program = os::fs::from_utf8(own_command.front());
  // The command's own arguments come first, then the daemon's. With {"prog", "-q"}, root "/w" and
  // extra {"--a"} the child runs: prog -q daemon run --root /w --a.
  spawn.arguments.assign(own_command.begin() + 1, own_command.end());
  for (char const* word : {"daemon", "run", "--root"}) spawn.arguments.emplace_back(word);
  spawn.arguments.emplace_back(root);
  spawn.arguments.insert(spawn.arguments.end(), extra.begin(), extra.end());
  spawn.working_directory = os::fs::from_utf8(root);
  // The daemon outlives this process; it logs to daemon.log alone.
  spawn.input = os::process::stream_mode::null;
  spawn.output = os::process::stream_mode::null;
  spawn.error = os::process::stream_mode::null;
  spawn.own_unit = true;
  auto child = os::process::process::spawn(std::move(spawn));
  if (!child) return base::fail("daemon-start", child.error());
  auto deadline = Clock::now() + limit;
  while (true) {
    if (Clock::now() >= deadline) {
      child->detach();
      return base::fail("daemon-timeout", "the daemon did not say where it listens in time");
    }
    // Changed content alone is not enough: find_daemon must accept it too, so a file that does not
    // parse yet is simply looked at again in the next round.
    std::string current = content_of(path);
    if (!current.empty() && current != before) {
      if (auto info = find_daemon(root)) {
        child->detach();
        return *info;
      }
    }
    // This wait is also the pause between two looks at the file. It notices a child that ends
    // early, such as one that returns 2 because it cannot listen, without sitting out the whole
    // limit.
    auto ended = child->wait_for(std::chrono::milliseconds(100));
    if (ended && *ended)
      return base::fail("daemon-exited",
                        std::format("the daemon exited with status {} before it was ready", (*ended)->code));
  }
}

std::expected<DaemonInfo, base::Error> find_or_start_daemon(std::span<std::string const> own_command,
                                                            std::string_view root, std::span<std::string const> extra,
                                                            std::chrono::milliseconds limit) {
  // Both tests are needed: the file may outlast its daemon, and only an answered status request,
  // with the handshake it entails, shows that the daemon holding this token is there.
  auto live = [&]() -> std::optional<DaemonInfo> {
    auto info = find_daemon(root);
    if (info && control(*info, "status")) return info;
    return std::nullopt;
  };
  if (auto info = live()) return *info;
  std::string folder = base::parent_path(discovery_path(root), base::host_path_style());
  (void)os::fs::make_private_directories(os::fs::from_utf8(folder));
  auto lock_path = os::fs::from_utf8(base::join_path(folder, "daemon.start.lock", base::host_path_style()));
  auto deadline = Clock::now() + limit;
  // Held until this function returns, thus through start_daemon: a caller that waits for it finds
  // the daemon already published, or the attempt over.
  os::fs::exclusive_lock lock;
  while (true) {
    auto taken = os::fs::exclusive_lock::try_take(lock_path);
    if (taken) {
      lock = std::move(*taken);
      break;
    }
    if (taken.error().condition != os::condition::would_block) break;  // no lock here: start unguarded
    if (Clock::now() >= deadline)
      return base::fail("daemon-timeout", "the daemon did not say where it listens in time");
    // Another caller is starting the daemon; the lock's holder ends soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Whoever held the lock may have started it meanwhile.
  if (auto info = live()) return *info;
  // One deadline covers both waits: with a limit of 10 s, 4 s spent on the lock leave at most 6 s
  // for the start. Time already overdrawn is clamped to zero.
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return start_daemon(own_command, root, extra, std::max(remaining, std::chrono::milliseconds(0)));
}

// The daemon speaks first, so the order is fixed: read its nonce, send our proof and our own
// nonce, read its verdict and proof. One Limit spans all of it, and a slow daemon shows up as a
// failed read or write that timed_out renames.
std::expected<DaemonSession, base::Error> open_session(DaemonInfo const& info, std::string_view kind,
                                                       std::chrono::milliseconds limit) {
  if (info.port < 1 || info.port > 65535) return base::fail("daemon-connect", "the daemon's port is not 1 to 65535");
  auto connected = os::net::connect_loopback(static_cast<std::uint16_t>(info.port));
  if (!connected) return base::fail("daemon-connect", connected.error());
  auto connection = std::make_shared<os::ipc::connection>(std::move(*connected));
  Limit bound(connection, limit);
  auto timed_out = [&](base::Error error) -> std::unexpected<base::Error> {
    if (bound.expired()) return base::fail("daemon-timeout", "the daemon did not answer the connection in time");
    return std::unexpected(std::move(error));
  };
  std::string buffer;
  auto challenge = read_line(*connection, buffer);
  if (!challenge) return timed_out(std::move(challenge.error()));
  auto parsed = lsp::parse(*challenge);
  lsp::json const* nonce = parsed && parsed->is_object() ? lsp::find(*parsed, "nonce") : nullptr;
  // The form is checked before anything is computed from it. Over a nonce "daemon:X"
  // handshake_proof would yield exactly daemon_proof for X, and the listener could hand that back
  // as its own proof.
  if (nonce == nullptr || !nonce->is_string() || !is_nonce(nonce->get_ref<std::string const&>()))
    return base::fail("daemon-refused", "refused");
  // Fresh for each connection, so a proof recorded from an earlier one does not fit.
  auto own_nonce = os::random::hex(16);
  if (!own_nonce) return base::fail("daemon-random", own_nonce.error());
  lsp::json handshake{{"nonce", *own_nonce},
                      {"proof", handshake_proof(info.token, nonce->get_ref<std::string const&>())},
                      {"session", kind}};
  if (!send_line(*connection, handshake))
    return timed_out(base::Error{"daemon-write", "cannot write to the daemon", {}});
  // The reply line's own cap counts from here.
  auto reply = read_line(*connection, buffer);
  if (!reply) return timed_out(std::move(reply.error()));
  bound.disarm();
  if (bound.expired()) return base::fail("daemon-timeout", "the daemon did not answer the connection in time");
  auto answer = lsp::parse(*reply);
  lsp::json const* ok = answer && answer->is_object() ? lsp::find(*answer, "ok") : nullptr;
  // Anything but a boolean true is a refusal, including a reply that is not an object. Past this
  // point the answer is known to be an object.
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) {
    lsp::json const* error = answer && answer->is_object() ? lsp::find(*answer, "error") : nullptr;
    return base::fail("daemon-refused", error != nullptr && error->is_string() ? error->get<std::string>() : "refused");
  }
  // Anything that listens on the port can say ok; only the daemon knows the
  // token to prove it over our nonce.
  lsp::json const* proof = lsp::find(*answer, "proof");
  if (proof == nullptr || !proof->is_string() ||
      !same_secret(proof->get_ref<std::string const&>(), daemon_proof(info.token, *own_nonce)))
    return base::fail("daemon-refused", "the daemon did not prove that it knows the token");
  // The last read may have brought bytes beyond the reply line. They are the start of the session,
  // and whoever reads the connection next must take them first.
  return DaemonSession{connection, std::move(buffer)};
}

std::expected<lsp::json, base::Error> control(DaemonInfo const& info, std::string_view method,
                                              std::chrono::milliseconds limit) {
  auto session = open_session(info, "control", limit);
  if (!session) return std::unexpected(std::move(session.error()));
  auto& connection = session->connection;
  if (!send_line(*connection, lsp::json{{"method", method}}))
    return base::fail("daemon-write", "cannot write to the daemon");
  // The limit starts anew here: the one in open_session covered only the handshake.
  Limit bound(connection, limit);
  std::string buffer = std::move(session->leftover);
  while (buffer.find('\n') == std::string::npos && buffer.size() <= HANDSHAKE_BYTES) {
    auto chunk = connection->read(READ_CHUNK);
    if (!chunk || chunk->empty()) break;
    buffer += *chunk;
  }
  bound.disarm();
  connection->shutdown();
  // Asked before parsing, because a shutdown at the deadline leaves an empty or partial buffer
  // that would otherwise be reported as a protocol error.
  if (bound.expired()) return base::fail("daemon-timeout", "the daemon did not answer in time");
  auto parsed = lsp::parse(buffer.substr(0, buffer.find('\n')));
  if (!parsed) return base::fail("daemon-protocol", "the daemon did not answer");
  return std::move(*parsed);
}

// Three threads share the work: this one reads the daemon, one writes standard output from the
// outbox, one copies standard input to the daemon. Returns 2 when no session opens, 1 when the
// agent reads too slowly or requests had to be answered here, otherwise 0.
int relay_mcp(DaemonInfo const& info, std::size_t most_unread_bytes) {
  auto session = open_session(info, "mcp");
  if (!session) {
    base::log::error("cannot reach the daemon on 127.0.0.1:{}: {}", info.port, session.error().message);
    return 2;
  }
  auto connection = session->connection;
  InFlight in_flight;
  LineReader from_daemon;
  bool mid_line = false;
  // What the daemon sent and the agent has not read yet, written by a
  // thread of its own: an agent that stops reading fills only this queue,
  // and the relay ends when it would pass its bound.
  Outbox to_agent(most_unread_bytes);
  bool overflowed = false;
  // Called on this thread alone, so mid_line, overflowed and from_daemon need no lock. The bytes
  // go on unchanged; they are split into lines only to strike answered requests off in_flight.
  auto copy_out = [&](std::string_view bytes) {
    if (bytes.empty()) return true;
    if (to_agent.push(std::string(bytes)) != Outbox::Pushed::queued) {
      overflowed = true;
      return false;
    }
    mid_line = bytes.back() != '\n';
    for (Line const& line : from_daemon.feed(bytes))
      if (!line.too_long) in_flight.answered(line.text);
    return true;
  };
  std::atomic<bool> done{false};
  std::atomic<bool> agent_gone{false};
  base::Workers workers;
  base::Workers writer;
  std::promise<void> written_all;
  auto writer_ended = written_all.get_future();
  (void)writer.start([&to_agent, &agent_gone, &written_all, connection](std::stop_token stop) {
    bool failed = false;
    to_agent.run(
        [&stop, &failed](std::string_view bytes) {
          while (!bytes.empty() && !stop.stop_requested()) {
            // Written in slices of 200 ms so that a stop is noticed even when the agent does not
            // read. A slice may take only part: of 1000 bytes with 300 written, 700 remain for the
            // next round.
            auto written = os::stdio::write_output_for(bytes, std::chrono::milliseconds(200));
            if (!written) {
              failed = true;
              return false;
            }
            bytes.remove_prefix(*written);
          }
          return bytes.empty();
        },
        stop);
    // The agent went: the daemon's side ends too.
    if (failed) {
      agent_gone = true;
      connection->shutdown();
    }
    // Set on failure too, or the wait at the end would hang, and set last, so that agent_gone is
    // settled when the wait returns.
    written_all.set_value();
  });
  bool agent_there = session->leftover.empty() || copy_out(session->leftover);
  // Standard input to the daemon. It looks up between reads whether the
  // relay is over, so that it can be joined. A request is in flight from
  // before its bytes reach the daemon, so its answer always finds it.
  (void)workers.start([connection, &done, &in_flight](std::stop_token stop) {
    LineReader from_agent;
    while (!stop.stop_requested() && !done) {
      auto chunk = os::stdio::read_input_for(READ_CHUNK, std::chrono::milliseconds(200));
      if (!chunk) break;
      if (!*chunk) continue;
      if ((*chunk)->empty()) break;
      for (Line const& line : from_agent.feed(**chunk))
        if (!line.too_long) in_flight.sent(line.text);
      if (!connection->write(**chunk)) break;
    }
    // Closes only the sending side. The daemon still answers the calls it has, and the loop below
    // keeps passing those answers on until the daemon closes.
    connection->shutdown_write();
  });
  while (agent_there) {
    auto chunk = connection->read(READ_CHUNK);
    if (!chunk || chunk->empty()) break;
    agent_there = copy_out(*chunk);
  }
  done = true;
  // Frees the input thread if it is blocked in a write to the daemon; a read of standard input
  // ends by itself within its 200 ms. Without this the join could wait on a daemon that no longer
  // reads.
  connection->shutdown();
  workers.stop_and_join();
  if (overflowed) {
    base::log::error("the agent left more than {} bytes of answers unread; the relay ends", most_unread_bytes);
    // Stopped without draining: the agent is not reading, so waiting for the queue to empty might
    // never end.
    writer.stop_and_join();
    return 1;
  }
  // Every answer the daemon sent reaches the agent before anything else.
  to_agent.close();
  // Waits for the writer to finish by itself, since a stop request would cut off what is still
  // queued.
  writer_ended.wait();
  writer.stop_and_join();
  if (agent_gone || !agent_there) return 0;
  // The daemon went first: what it left unanswered is answered here.
  auto owed = in_flight.unanswered();
  if (owed.empty()) return 0;
  base::log::error("the workspace daemon on 127.0.0.1:{} ended; requests left unanswered: {}", info.port, owed.size());
  // A line the daemon did not finish is ended first, so each answer is a line.
  std::string answers = mid_line ? "\n" : "";
  // The writer has been joined, so nothing else writes to standard output now. If the daemon broke
  // off after {"id":3,"re the line feed ends that fragment and the first answer starts on a line
  // of its own.
  for (lsp::json const& answer : owed) answers += lsp::dump(answer) + "\n";
  (void)os::stdio::write_output(answers);
  return 1;
}

}  // namespace ai::mcp
