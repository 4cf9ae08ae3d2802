#include "ai/mcp/daemon.h"

#include <array>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ai/mcp/backlog.h"
#include "ai/mcp/lines.h"
#include "ai/mcp/outbox.h"
#include "ai/mcp/peers.h"
#include "ai/mcp/session.h"
#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/version.h"
#include "base/workers.h"
#include "orchestrator/cache/instance.h"
#include "project/sources.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/net.h"
#include "zuvolibs/os/process.h"
#include "zuvolibs/os/random.h"

namespace ai::mcp {

namespace {

using Clock = std::chrono::steady_clock;
using Shared = std::shared_ptr<os::ipc::connection>;

constexpr std::size_t READ_CHUNK = 65536;
constexpr std::size_t PARSE_ERROR_KEPT = 200;
// How long the acceptor waits for a client before it looks whether it is
// asked to stop.
constexpr std::chrono::milliseconds ACCEPT_SLICE{100};

std::string raw_digest(std::string_view data) {
  std::string hex = base::sha256_hex(data);
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

// What the daemon's loop and the threads that feed it share. Readers post
// through post(), which refuses once the daemon stops: no post reaches a
// kernel that is going or gone.
struct Hub {
  struct Entry {
    Shared connection;
    std::string peer;  // Peers::name_of, once the acceptor has needed it
    Clock::time_point accepted;
    bool opened = false;
    bool control = false;
    // Its reader has received a byte: the handshake has begun.
    bool heard = false;
    // Cut by the acceptor to make room; its reader has yet to end.
    bool cut = false;
    // Its messages posted and not yet taken: a client that writes faster
    // than it is answered slows only its own reader.
    std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
  };

  std::mutex mutex;
  orchestrator::Kernel* kernel = nullptr;
  bool stopping = false;
  // A control client asked the daemon to stop; no connection is taken since.
  bool stop_asked = false;
  std::map<std::uint64_t, Entry> connections;
  std::condition_variable_any changed;
  // What control readers answer from: constant, or kept by the daemon thread.
  std::string root_text;
  Clock::time_point started = Clock::now();
  lsp::json kernel_status;

  bool post(lsp::json message) {
    std::lock_guard held(mutex);
    if (stopping || kernel == nullptr) return false;
    kernel->post_external(std::move(message));
    return true;
  }
  bool is_stopping() {
    std::lock_guard held(mutex);
    return stopping;
  }
  bool is_stop_asked() {
    std::lock_guard held(mutex);
    return stop_asked;
  }
  Shared find(std::uint64_t number) {
    std::lock_guard held(mutex);
    auto it = connections.find(number);
    return it != connections.end() ? it->second.connection : nullptr;
  }
  std::shared_ptr<Backlog> backlog_of(std::uint64_t number) {
    std::lock_guard held(mutex);
    auto it = connections.find(number);
    return it != connections.end() ? it->second.backlog : nullptr;
  }
  void opened(std::uint64_t number, bool control) {
    std::lock_guard held(mutex);
    if (auto it = connections.find(number); it != connections.end()) {
      it->second.opened = true;
      it->second.control = control;
    }
  }
  void heard(std::uint64_t number) {
    std::lock_guard held(mutex);
    if (auto it = connections.find(number); it != connections.end()) it->second.heard = true;
  }
  void forget(std::uint64_t number) {
    std::lock_guard held(mutex);
    connections.erase(number);
  }
  void show_status(lsp::json const& status) {
    std::lock_guard held(mutex);
    kernel_status = status;
  }
  // Sessions are the open mcp connections, as their readers know them.
  lsp::json status_reply() {
    std::lock_guard held(mutex);
    std::uint64_t sessions = 0;
    for (auto const& [number, entry] : connections) sessions += entry.opened && !entry.control ? 1 : 0;
    return lsp::json{
        {"root", root_text},
        {"sessions", sessions},
        {"status", kernel_status},
        {"uptimeSeconds", std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()},
        {"version", base::VERSION}};
  }
  // The first stop reaches the daemon loop, and ends the running call.
  void ask_stop(std::uint64_t number);
};

lsp::json envelope(std::uint64_t number, std::string_view event) {
  return lsp::json{{std::string(DAEMON_ENVELOPE), {{"connection", number}, {"event", event}}}};
}

constexpr std::string_view STOP_EVENT = "stop";

void Hub::ask_stop(std::uint64_t number) {
  {
    std::lock_guard held(mutex);
    if (std::exchange(stop_asked, true)) return;
  }
  post(envelope(number, STOP_EVENT));
}

bool is_stop(lsp::json const& message) {
  lsp::json const* marker = lsp::find(message, DAEMON_ENVELOPE);
  if (marker == nullptr || !marker->is_object()) return false;
  lsp::json const* event = lsp::find(*marker, "event");
  return event != nullptr && event->is_string() && event->get_ref<std::string const&>() == STOP_EVENT;
}

std::string text_at(lsp::json const& object, std::string_view key) {
  lsp::json const* value = lsp::find(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

struct Handshake {
  std::string kind;   // "mcp" or "control"
  std::string nonce;  // the client's
};

// The accepted handshake; none for a refusal.
std::optional<Handshake> accepted(std::string const& line, std::string_view token, std::string_view nonce) {
  if (token.empty() || line.size() > HANDSHAKE_BYTES) return std::nullopt;
  auto parsed = lsp::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  lsp::json const* proof = lsp::find(*parsed, "proof");
  lsp::json const* theirs = lsp::find(*parsed, "nonce");
  if (proof == nullptr || !proof->is_string() || theirs == nullptr || !theirs->is_string()) return std::nullopt;
  if (!is_nonce(theirs->get_ref<std::string const&>())) return std::nullopt;
  Handshake handshake{"mcp", theirs->get<std::string>()};
  if (lsp::json const* session = lsp::find(*parsed, "session")) {
    if (!session->is_string()) return std::nullopt;
    handshake.kind = session->get<std::string>();
  }
  if (handshake.kind != "mcp" && handshake.kind != "control") return std::nullopt;
  if (!same_secret(proof->get_ref<std::string const&>(), handshake_proof(token, nonce))) return std::nullopt;
  return handshake;
}

// One request of a control connection, answered here on its reader: the
// daemon thread may be inside a long tool call.
void answer_control(Hub& hub, os::ipc::connection& connection, std::uint64_t number, Line const& line) {
  std::string method;
  if (!line.too_long) {
    if (auto parsed = lsp::parse(line.text); parsed && parsed->is_object()) method = text_at(*parsed, "method");
  }
  if (method == "status") {
    (void)send_line(connection, hub.status_reply());
  } else if (method == "stop") {
    (void)send_line(connection, lsp::json{{"ok", true}});
    hub.ask_stop(number);
  } else {
    (void)send_line(connection, lsp::json{{"error", std::format("unknown control method {}", method)}});
  }
}

void read_connection(Hub& hub, Shared connection, std::uint64_t number, std::string token, std::stop_token stop) {
  std::string nonce = os::random::hex(16).value_or("");
  if (nonce.empty() || !send_line(*connection, lsp::json{{"nonce", nonce}, {"version", base::VERSION}})) {
    connection->shutdown();
    hub.forget(number);
    hub.changed.notify_all();
    return;
  }
  std::optional<std::string> kind;  // once the handshake is accepted
  bool refused = false;
  std::shared_ptr<Backlog> backlog = hub.backlog_of(number);
  if (!backlog) {
    connection->shutdown();
    return;
  }
  std::string handshake;
  LineReader lines(MOST_LINE_BYTES, PARSE_ERROR_KEPT);
  while (!refused && !hub.is_stopping()) {
    auto chunk = connection->read(READ_CHUNK);
    if (!chunk || chunk->empty()) break;
    std::string_view rest = *chunk;
    if (!kind) {
      if (handshake.empty() && !rest.empty()) hub.heard(number);
      // Before the handshake, lines are cut here, under the small cap.
      handshake.append(rest);
      rest = {};
      while (!kind) {
        auto end = handshake.find('\n');
        if (end == std::string::npos) {
          if (handshake.size() > HANDSHAKE_BYTES) refused = true;
          break;
        }
        std::string line = handshake.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        handshake.erase(0, end + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto taken = accepted(line, token, nonce);
        if (!taken) {
          refused = true;
          break;
        }
        (void)send_line(
            *connection,
            lsp::json{{"ok", true}, {"proof", daemon_proof(token, taken->nonce)}, {"version", base::VERSION}});
        hub.opened(number, taken->kind == "control");
        lsp::json open = envelope(number, "open");
        open[std::string(DAEMON_ENVELOPE)]["session"] = taken->kind;
        hub.post(std::move(open));
        kind = taken->kind;
      }
      if (refused) {
        (void)send_line(*connection, lsp::json{{"error", REFUSAL}, {"ok", false}});
        break;
      }
      if (!kind) continue;
      rest = handshake;
    }
    for (Line& line : lines.feed(rest)) {
      if (*kind == "control") {
        answer_control(hub, *connection, number, line);
        continue;
      }
      lsp::json message = envelope(number, "message");
      message["message"] = read_line(line);
      if (!backlog->enter(line.text.size(), stop)) return;
      hub.post(std::move(message));
    }
    handshake.clear();
  }
  if (!kind) {
    // A refused or unfinished handshake never opened anything to close.
    connection->shutdown();
    hub.forget(number);
    hub.changed.notify_all();
    return;
  }
  if (!hub.post(envelope(number, "close"))) connection->shutdown();
}

// Lists a connection the acceptor has taken, unless the daemon is full or
// is stopping. A peer keeps at most MOST_PENDING_PER_PEER handshakes
// waiting: at the bound the one of them that has sent nothing for longest
// gives its place to the one just come, so that connections left silent
// never lock that user's next client out. One that has sent a byte of its
// handshake is never cut for another: under churn that is the real client,
// between the daemon's challenge and its proof, while each connection
// reopened behind it is newer. When all of them have begun, the one just
// come is refused. Peers are named only once one of them could be at the
// bound, and never under the lock: a name can cost a read of the system's
// table of sockets.
bool admit(Hub& hub, Peers& peers, Shared const& connection, std::uint64_t number) {
  std::vector<std::pair<std::uint64_t, Shared>> unnamed;
  {
    std::lock_guard held(hub.mutex);
    if (hub.stopping || hub.stop_asked || hub.connections.size() >= MOST_CONNECTIONS) return false;
    std::size_t waiting = 0;
    for (auto const& [other, entry] : hub.connections) {
      if (entry.opened || entry.cut) continue;
      ++waiting;
      if (entry.peer.empty()) unnamed.emplace_back(other, entry.connection);
    }
    if (waiting < MOST_PENDING_PER_PEER) {
      hub.connections[number] = Hub::Entry{connection, "", Clock::now()};
      return true;
    }
  }
  std::vector<std::string> names;
  for (auto const& [other, waiting] : unnamed) names.push_back(peers.name_of(*waiting));
  std::string peer = peers.name_of(*connection);
  std::lock_guard held(hub.mutex);
  if (hub.stopping) return false;
  for (std::size_t i = 0; i < unnamed.size(); ++i)
    if (auto it = hub.connections.find(unnamed[i].first); it != hub.connections.end()) it->second.peer = names[i];
  std::size_t waiting = 0;
  Hub::Entry* silent_longest = nullptr;
  for (auto& [other, entry] : hub.connections) {
    if (entry.opened || entry.cut || entry.peer != peer) continue;
    ++waiting;
    // Numbers grow with every connection taken: the first silent one met
    // was accepted first, and has sent nothing since.
    if (!entry.heard && silent_longest == nullptr) silent_longest = &entry;
  }
  if (waiting >= MOST_PENDING_PER_PEER) {
    if (silent_longest == nullptr) return false;
    silent_longest->cut = true;
    silent_longest->connection->shutdown();
  }
  hub.connections[number] = Hub::Entry{connection, std::move(peer), Clock::now()};
  return true;
}

// The log sink: every line appended to daemon.log, which is moved aside to
// daemon.log.1 when it passes MOST_LOG_BYTES.
class RotatingLog {
 public:
  explicit RotatingLog(std::string path) : path_(std::move(path)) { open_(); }
  void write(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::lock_guard held(mutex_);
    if (!stream_) return;
    if (written_ + line.size() + 1 > MOST_LOG_BYTES) {
      stream_.close();
      (void)os::fs::rename(os::fs::from_utf8(path_), os::fs::from_utf8(path_ + ".1"));
      open_();
      if (!stream_) return;
    }
    stream_ << line << '\n';
    stream_.flush();
    written_ += line.size() + 1;
  }

 private:
  void open_() {
    stream_.clear();
    stream_.open(path_, std::ios::app | std::ios::binary);
    stream_.seekp(0, std::ios::end);
    auto at = stream_.tellp();
    written_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  }
  std::mutex mutex_;
  std::string path_;
  std::ofstream stream_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::string handshake_proof(std::string_view token, std::string_view nonce) {
  constexpr std::size_t BLOCK = 64;
  std::string key(token);
  if (key.size() > BLOCK) key = raw_digest(key);
  key.resize(BLOCK, '\0');
  std::string inner(BLOCK, '\0'), outer(BLOCK, '\0');
  for (std::size_t i = 0; i < BLOCK; ++i) {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  inner.append(nonce);
  outer.append(raw_digest(inner));
  return base::sha256_hex(outer);
}

std::string daemon_proof(std::string_view token, std::string_view client_nonce) {
  return handshake_proof(token, std::string("daemon:").append(client_nonce));
}

bool is_nonce(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

bool send_line(os::ipc::connection& connection, lsp::json const& value) {
  std::string text = lsp::dump(value);
  text += '\n';
  return connection.write(text).has_value();
}

std::string discovery_path(std::string_view root) {
  auto style = base::host_path_style();
  std::error_code error;
  bool present = std::filesystem::exists(os::fs::from_utf8(root), error);
  std::string text = present ? base::canonical_path(root) : base::normalize_path(root, style);
  return base::join_path(base::join_path(base::join_path(base::cache_directory(), "workspaces", style),
                                         project::workspace_key(text), style),
                         "daemon.json", style);
}

int run_daemon(DaemonOptions const& options) {
  auto style = base::host_path_style();
  std::string root = options.kernel.root.empty() ? base::current_directory() : options.kernel.root;
  std::string discovery = discovery_path(root);
  std::string folder = base::parent_path(discovery, style);
  (void)os::fs::make_private_directories(os::fs::from_utf8(folder));

  auto log = std::make_shared<RotatingLog>(base::join_path(folder, "daemon.log", style));
  base::log::set_sink([log](std::string_view line) { log->write(line); });

  orchestrator::KernelOptions kernel_options = options.kernel;
  kernel_options.root = root;
  auto kernel = orchestrator::Kernel::start(kernel_options);
  std::string const root_text = kernel->root();

  auto listener = os::net::loopback_listener::listen(0);
  if (!listener) {
    base::log::error("daemon for {}: {}", root_text, listener.error().message());
    kernel->shut_down();
    return 2;
  }
  std::uint16_t const port = listener->port();
  std::string const token = os::random::hex(16).value_or("");
  lsp::json record{{"port", port}, {"root", root_text}, {"token", token}, {"version", base::VERSION}};
  // Who wrote the file: a daemon killed before it could remove it leaves a
  // record that names a process that is gone.
  if (auto self = os::process::self()) {
    if (auto identity = orchestrator::identity_of(*self)) {
      record["pid"] = identity->pid;
      record["started"] = identity->started;
    }
  }
  (void)os::fs::make_private_directories(os::fs::from_utf8(folder));
  if (auto written = os::fs::write_atomic_private(os::fs::from_utf8(discovery), lsp::dump(record)); !written) {
    base::log::error("daemon for {}: cannot write {}: {}", root_text, discovery, written.error().message());
    kernel->shut_down();
    return 2;
  }
  base::log::info("daemon for {} on 127.0.0.1:{}", root_text, port);

  Hub hub;
  hub.kernel = kernel.get();
  hub.root_text = root_text;
  hub.kernel_status = kernel->status();
  kernel->on_status([&hub](lsp::json const& status) { hub.show_status(status); });
  base::Workers workers;

  // The acceptor: caps the connections and, per peer, the handshakes that
  // wait; starts a reader for each connection it keeps.
  auto accept_listener = std::make_shared<os::net::loopback_listener>(std::move(*listener));
  workers.start([&hub, &workers, accept_listener, token](std::stop_token stop) {
    Peers peers;
    std::uint64_t number = 1;
    while (!stop.stop_requested() && !hub.is_stopping()) {
      // Waits in slices: nothing else can wake a blocked accept for sure
      // (a connect to our own port can fail), and stopping must not hang.
      auto accepted_connection = accept_listener->accept_for(ACCEPT_SLICE);
      if (!accepted_connection) return;
      if (!*accepted_connection) continue;
      auto connection = std::make_shared<os::ipc::connection>(std::move(**accepted_connection));
      if (!admit(hub, peers, connection, number)) {
        if (hub.is_stopping()) return;
        connection->shutdown();
        continue;
      }
      std::uint64_t own = number++;
      if (workers.start([&hub, connection, own, token](std::stop_token stop) {
            read_connection(hub, connection, own, token, std::move(stop));
          })) {
        connection->shutdown();
        hub.forget(own);
      }
    }
  });
  // The watchdog: a handshake not finished in time is cut.
  auto const handshake_timeout = options.handshake_timeout;
  workers.start([&hub, handshake_timeout](std::stop_token stop) {
    std::unique_lock held(hub.mutex);
    while (!stop.stop_requested() && !hub.stopping) {
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      for (auto& [number, entry] : hub.connections) {
        if (entry.opened) continue;
        auto limit = entry.accepted + handshake_timeout;
        if (limit <= now)
          entry.connection->shutdown();
        else
          next = std::min(next, limit);
      }
      hub.changed.wait_until(held, stop, next, [] { return false; });
    }
  });

  std::map<std::uint64_t, std::unique_ptr<Session>> sessions;
  std::set<std::uint64_t> controls;
  auto last_event = Clock::now();
  auto const idle_limit =
      options.idle_limit.value_or(std::chrono::minutes(std::max<std::int64_t>(options.idle_minutes, 1)));
  std::int64_t const poll_ms = std::max<std::int64_t>(options.idle_poll.count(), 1);

  // Each mcp connection's answers leave through its own queue and writer.
  std::map<std::uint64_t, std::shared_ptr<Outbox>> outboxes;
  std::size_t const most_unread = options.most_unread_bytes;
  auto deliver = [&root_text, most_unread](std::uint64_t number, Shared const& connection, Outbox& outbox,
                                           lsp::json const& value) {
    if (outbox.push(lsp::dump(value) + "\n") != Outbox::Pushed::overflowed) return;
    base::log::warning("daemon for {}: connection {} left more than {} bytes of answers unread; closed it", root_text,
                       number, most_unread);
    // Its reader ends, and its close cleans up.
    connection->shutdown();
  };
  auto open_outbox = [&](std::uint64_t number, Shared const& connection) {
    auto outbox = std::make_shared<Outbox>(most_unread);
    auto failure = workers.start([outbox, connection](std::stop_token stop) {
      // A write blocked on a client that does not read ends with the
      // connection when the daemon stops.
      std::stop_callback cut(stop, [&connection] { connection->shutdown(); });
      outbox->run([&connection](std::string_view line) { return connection->write(line).has_value(); }, stop);
      connection->shutdown();
    });
    if (failure) {
      base::log::error("daemon for {}: cannot start the writer of connection {}: {}", root_text, number, *failure);
      return std::shared_ptr<Outbox>();
    }
    outboxes[number] = outbox;
    return outbox;
  };
  CallPool calls;
  bool running = true;
  struct Event {
    std::uint64_t number = 0;
    std::string kind;
    lsp::json const* marker = nullptr;
  };
  auto read_event = [](lsp::json const& event) {
    Event out;
    lsp::json const* found = lsp::find(event, DAEMON_ENVELOPE);
    if (found == nullptr || !found->is_object()) return out;
    out.marker = found;
    lsp::json const* number_value = lsp::find(*found, "connection");
    out.number = number_value != nullptr && number_value->is_number_unsigned() ? number_value->get<std::uint64_t>() : 0;
    out.kind = text_at(*found, "event");
    return out;
  };
  // Connections whose client has stopped sending, closed once their calls
  // have been answered.
  std::set<std::uint64_t> closing;
  auto finish = [&](std::uint64_t number, Shared const& connection) {
    sessions.erase(number);
    closing.erase(number);
    // The writer shuts the connection down once the answers queued before
    // are written.
    if (auto outbox = outboxes.find(number); outbox != outboxes.end()) {
      outbox->second->close();
      outboxes.erase(outbox);
    } else if (connection) {
      connection->shutdown();
    }
    hub.forget(number);
  };
  auto serve = [&](lsp::json const& event) {
    last_event = Clock::now();
    auto [number, kind, marker] = read_event(event);
    Shared connection = hub.find(number);
    if (kind == "message") {
      if (auto backlog = hub.backlog_of(number)) backlog->leave();
    }
    if (kind == "open" && connection) {
      if (text_at(*marker, "session") == "control") {
        controls.insert(number);
      } else if (auto outbox = open_outbox(number, connection)) {
        auto session = std::make_unique<Session>(
            *kernel, options.tool_timeout_seconds,
            [&deliver, number, connection, outbox](lsp::json const& message) {
              deliver(number, connection, *outbox, message);
            },
            options.model);
        session->bind_connection(number);
        session->on_taken([backlog = hub.backlog_of(number)] {
          if (backlog) backlog->leave();
        });
        session->ended_by(is_stop);
        session->share_pool(calls);
        sessions[number] = std::move(session);
      }
    } else if (kind == "message" && connection) {
      lsp::json const* given = lsp::find(event, "message");
      lsp::json const message = given != nullptr ? *given : lsp::json(nullptr);
      // Control connections are answered by their readers.
      if (auto it = sessions.find(number); it != sessions.end()) {
        if (is_unreadable(message)) {
          if (auto outbox = outboxes.find(number); outbox != outboxes.end())
            deliver(number, connection, *outbox->second, unreadable_answer(message));
        } else {
          it->second->handle(message);
        }
      }
    } else if (kind == STOP_EVENT) {
      running = false;
    } else if (kind == "close") {
      controls.erase(number);
      // The client may only have stopped sending: the calls it sent before
      // are still answered, and the connection closes after them.
      if (auto it = sessions.find(number); it != sessions.end() && it->second->busy())
        closing.insert(number);
      else
        finish(number, connection);
    }
  };
  // While connections wait for their last answers, the loop looks often.
  constexpr std::int64_t CLOSING_POLL_MS = 100;
  while (running && !hub.is_stop_asked()) {
    for (std::uint64_t number : std::vector<std::uint64_t>(closing.begin(), closing.end()))
      if (auto it = sessions.find(number); it == sessions.end() || !it->second->busy())
        finish(number, hub.find(number));
    auto event = kernel->next_external(closing.empty() ? poll_ms : std::min(poll_ms, CLOSING_POLL_MS));
    if (!event) {
      if (sessions.empty() && controls.empty() && Clock::now() - last_event > idle_limit) {
        base::log::info("daemon for {}: idle for {} minutes, exiting", root_text,
                        std::chrono::duration_cast<std::chrono::minutes>(idle_limit).count());
        break;
      }
      continue;
    }
    serve(*event);
  }
  // Every call ends unanswered with the daemon.
  for (auto& [number, session] : sessions) session->end_calls();
  kernel->end_jobs();

  // Shutdown: no post reaches the kernel from here on, every connection
  // ends (and with it its reader and any relay); the acceptor ends at its
  // next slice, or when the workers are stopped.
  {
    std::lock_guard held(hub.mutex);
    hub.stopping = true;
    hub.kernel = nullptr;
    for (auto& [number, entry] : hub.connections) entry.connection->shutdown();
  }
  hub.changed.notify_all();
  if (auto text = os::fs::read(os::fs::from_utf8(discovery))) {
    auto parsed = lsp::parse(*text);
    lsp::json const* written = parsed && parsed->is_object() ? lsp::find(*parsed, "token") : nullptr;
    if (written != nullptr && written->is_string() && written->get_ref<std::string const&>() == token)
      (void)os::fs::remove(os::fs::from_utf8(discovery));
  }
  sessions.clear();
  kernel->shut_down();
  kernel->on_status(nullptr);
  workers.stop_and_join();
  base::log::info("daemon for {} stopped", root_text);
  return 0;
}

}  // namespace ai::mcp
