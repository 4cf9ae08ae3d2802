// The client side of the workspace daemon (ai/mcp/daemon.h): find the
// daemon of a workspace root, start one in the background, open a
// connection with the handshake, send one control request, and relay an
// agent's standard streams to an mcp session. Errors are values; nothing
// here prints or exits. A daemon is believed only once it has proved that
// it knows the token of daemon.json (the handshake of ai/mcp/daemon.h).
//
// Every exchange is bounded in time: a daemon that accepts and then says
// nothing cannot hold a caller (the connection is shut down at the limit,
// which ends the blocked read). The threads used for that, and the relay's
// two directions, are owned and joined before the call returns.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai/mcp/daemon.h"
#include "ai/mcp/outbox.h"
#include "base/error.h"

namespace ai::mcp {

// No value unless daemon.json is the user's own, names a port 1 to 65535
// and a token, carries this server's version, and names a process that
// still runs (a file without one is taken as it is).
std::optional<DaemonInfo> find_daemon(std::string_view root);

// Starts `own_command... daemon run --root <root> <extra>` in the
// background, its standard streams on the null device, and waits until it
// has published a new daemon.json.
std::expected<DaemonInfo, base::Error> start_daemon(std::span<std::string const> own_command, std::string_view root,
                                                    std::span<std::string const> extra,
                                                    std::chrono::milliseconds limit);

// The daemon that serves the root: one that answers status, else one
// started now. The start is taken under a lock beside daemon.json, so two
// callers at once start one daemon, and the second uses it.
std::expected<DaemonInfo, base::Error> find_or_start_daemon(std::span<std::string const> own_command,
                                                            std::string_view root, std::span<std::string const> extra,
                                                            std::chrono::milliseconds limit);

struct DaemonSession {
  std::shared_ptr<os::ipc::connection> connection;
  std::string leftover;  // bytes received behind the handshake's reply
};

inline constexpr std::chrono::milliseconds HANDSHAKE_LIMIT{30000};
inline constexpr std::chrono::milliseconds CONTROL_LIMIT{30000};

// kind: "mcp" or "control".
std::expected<DaemonSession, base::Error> open_session(DaemonInfo const& info, std::string_view kind,
                                                       std::chrono::milliseconds limit = HANDSHAKE_LIMIT);
// The reply as JSON, whatever it holds.
std::expected<lsp::json, base::Error> control(DaemonInfo const& info, std::string_view method,
                                              std::chrono::milliseconds limit = CONTROL_LIMIT);

// Copies the agent's standard streams to and from an mcp session. 0 when
// the relay ran and ended; 1 when the daemon's side ended first with
// requests in flight, which the relay has then answered with DAEMON_ENDED
// (ai/mcp/in_flight.h); 2 when the session could not be opened.
// The daemon's answers wait for the agent in a queue of at most
// most_unread_bytes; an agent that leaves more unread ends the relay (1).
int relay_mcp(DaemonInfo const& info, std::size_t most_unread_bytes = MOST_UNREAD_BYTES);

}  // namespace ai::mcp
