// The workspace daemon: one headless kernel kept warm for one workspace
// root and shared by every agent of that workspace. It listens on a loopback
// port the system picks, publishes the port, an access token and its own
// process (id and start time, so that a client can tell a file left by a
// daemon that was killed) in daemon.json (private to the user, in the
// workspace's cache folder), logs to daemon.log beside it (rotated), and
// serves two kinds of connections over one line protocol: `mcp` connections,
// each with its own MCP session over the shared kernel, and `control`
// connections that ask `status` or `stop`. It ends on `stop`, or when it has
// had no connection and no event for its idle time.
//
// The handshake proves the token both ways without sending it: the daemon's
// first line is {"nonce", "version"}; the client answers {"nonce",
// "proof", "session"}, the proof being the HMAC-SHA-256 of the daemon's
// nonce under the token in lower-case hexadecimal (handshake_proof),
// compared in constant time, and the nonce one of its own. The daemon then
// answers {"ok": true, "proof", "version"}, its proof made over the
// client's nonce (daemon_proof), or its refusal; a client takes no daemon
// that cannot prove itself. A listener that is not the daemon thus never
// learns the token, and cannot pass for the daemon either. Both nonces are
// 32 lower-case hexadecimal digits, so neither side can be made to compute
// the other's proof. An mcp connection then carries MCP messages, a control
// connection {"method"} requests with one reply line each.
//
// Threads: the caller of run_daemon owns the kernel, the sessions and every
// MCP reply. An acceptor, one reader per connection and a handshake watchdog
// are owned by the daemon and joined before it returns; they reach the
// kernel only through one guarded channel, which refuses every post once the
// daemon stops. A control connection's reader answers its requests itself,
// from what the daemon thread publishes. Every session's calls run side by
// side as the kernel's jobs (ai/mcp/session.h); a stop ends them all, and a
// connection whose client stops sending closes once its calls are
// answered. A connection gets DaemonOptions::handshake_timeout to finish
// its handshake and HANDSHAKE_BYTES before it; at most
// MOST_PENDING_PER_PEER connections of one peer (ai/mcp/peers.h) wait for
// their handshake at once: one more takes the place of the one that has
// sent nothing for longest, never of one that has begun its handshake. The acceptor waits in slices, so that
// the daemon stops without having to wake it.
// Lines after the handshake are capped at MOST_LINE_BYTES.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/mcp/outbox.h"
#include "ai/mcp/server.h"
#include "lsp/jsonrpc.h"
#include "zuvolibs/os/ipc.h"

namespace ai::mcp {

struct DaemonOptions {
  orchestrator::KernelOptions kernel;
  std::int64_t tool_timeout_seconds = 120;
  ai::model::ModelSettings model;
  std::int64_t idle_minutes = 30;
  // For tests: the idle time and the empty wait after which it is looked
  // at, in place of idle_minutes and 15 s; the handshake's time limit.
  std::optional<std::chrono::milliseconds> idle_limit;
  std::chrono::milliseconds idle_poll{15000};
  std::chrono::milliseconds handshake_timeout{10000};
  // Bytes of answers a connection may leave unread before it is closed.
  std::size_t most_unread_bytes = MOST_UNREAD_BYTES;
};

struct DaemonInfo {
  std::int32_t port = 0;
  std::string token;
  std::string version;
  std::string root;
};

inline constexpr std::size_t HANDSHAKE_BYTES = 65536;
inline constexpr std::size_t MOST_PENDING_PER_PEER = 16;
inline constexpr std::size_t MOST_CONNECTIONS = 256;
// daemon.log is moved to daemon.log.1 when it passes this size.
inline constexpr std::uint64_t MOST_LOG_BYTES = std::uint64_t{4} << 20;

inline constexpr std::string_view REFUSAL =
    "a connection opens with the daemon's token and a session of mcp or control";

// 0 after stop or the idle exit; 2 when it cannot listen or cannot write
// daemon.json.
int run_daemon(DaemonOptions const& options);

// <cache directory>/workspaces/<workspace key>/daemon.json.
std::string discovery_path(std::string_view root);

// The value compactly with a line feed, written whole; false when the
// write failed.
bool send_line(os::ipc::connection& connection, lsp::json const& value);

// HMAC-SHA-256 of the nonce under the token, as 64 lower-case hexadecimal
// digits: the client's proof over the daemon's nonce.
std::string handshake_proof(std::string_view token, std::string_view nonce);
// The daemon's proof over the client's nonce: the same HMAC of "daemon:"
// and the nonce.
std::string daemon_proof(std::string_view token, std::string_view client_nonce);
// 32 lower-case hexadecimal digits, as os::random::hex(16) makes them.
bool is_nonce(std::string_view text);
// Equal texts, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace ai::mcp
