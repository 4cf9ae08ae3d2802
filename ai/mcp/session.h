// One conversation with one Model Context Protocol client: the messages it
// has sent, already read and parsed by the session's owner, are answered
// through the owner's write function (a line on standard output, or a line
// on a daemon connection).
//
// The session knows initialize, ping, tools/list and tools/call, and serves
// only the first two before an initialize; what is no valid request it
// answers as JSON-RPC 2.0 and MCP say (an id is an integer or a string). It
// negotiates the protocol revision, remembers the client's capabilities, and
// runs each tool call to its end on the calling thread, the thread that owns
// the kernel, with one deadline. While a call runs, the client's later
// messages wait in the kernel's external queue; a notifications/cancelled
// for the running call among them ends the call's waits, and the cancelled
// call is not answered. So does a message the owner names as ending every
// call (the daemon's stop). Nothing here is shared with another thread.
//
// Calls side by side: while a call waits for the engines, its owner may
// hand the session (or another session of the same kernel) a later
// message, nested inside that wait (Kernel::between_turns), when
// takes_now says so: a request answered at once, such as ping, always (an
// initialize only while none of the session's own calls is in flight, as
// it changes what they answer with); a
// tool call within MOST_CALLS in all and MOST_CALLS_PER_CLIENT of one
// session, unless it or a call in flight changes what the kernel holds
// (an overlay of verification), which runs alone. A nested call ends
// before the wait it came in goes on, and a stop ends them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ai/mcp/tool.h"
#include "orchestrator/kernel/kernel.h"

namespace ai::mcp {

using WriteFunction = std::function<void(json const& message)>;

// The revision answered to a client that offers none the session knows.
inline constexpr std::string_view LATEST_REVISION = "2025-06-18";

// The member that marks a daemon connection's event in the kernel's queue.
inline constexpr std::string_view DAEMON_ENVELOPE = "marnel-daemon";

// The tool calls in flight on the thread that owns a kernel, across the
// sessions of one owner; the innermost runs, the others wait for it.
struct CallStack {
  std::size_t depth = 0;
  // A call that sets overlays is in flight: no other call starts.
  bool exclusive = false;
};
inline constexpr std::size_t MOST_CALLS = 8;
inline constexpr std::size_t MOST_CALLS_PER_CLIENT = 4;

json response(json const& id, json result);
json error_response(json const& id, std::int32_t code, std::string_view message);

class Session {
 public:
  Session(orchestrator::Kernel& kernel, std::int64_t tool_timeout_seconds, WriteFunction write,
          ai::model::ModelSettings settings);

  // Sends zero or one message; blocks for as long as a tool call runs.
  void handle(json const& message);
  // The model client of a source for the tools that may ask one: for
  // mcp-sampling, a client that asks this session's own client through
  // sampling/createMessage (when it declared the capability); for gateway,
  // the gateway program (the configured one, else marnel-model on the
  // search path); otherwise none.
  std::unique_ptr<ai::model::ModelClient> make_client(ai::model::SourceKind kind);

  // The daemon connection the session serves. A bound session takes as its
  // sampling answer only a message of its own connection, and ends the
  // wait at once when its connection closes; an unbound one (standard
  // streams) takes plain messages.
  void bind_connection(std::uint64_t number) { connection_ = number; }
  // Called when a sampling answer is taken out of the kernel's queue, for
  // an owner that counts what waits there.
  void on_taken(std::function<void()> taken) { taken_ = std::move(taken); }
  // An external message that, queued, ends the running call as its
  // cancellation would.
  void ended_by(std::function<bool(json const&)> ends) { ends_ = std::move(ends); }

  // The calls in flight of every session of the owner; by default the
  // session's own.
  void share_calls(CallStack& stack) { stack_ = &stack; }
  // Whether the message may be handled now, nested in the wait of a call
  // in flight (see above). What is no request waits for the owner's loop.
  bool takes_now(json const& message) const;

  std::string const& protocol_version() const { return protocol_version_; }
  json const& client_capabilities() const { return client_capabilities_; }

 private:
  json initialize_(json const& params);
  std::expected<ai::model::CompletionResult, base::Error> sample_(ai::model::CompletionRequest const& request);
  void call_(json const& id, json const& params);

  orchestrator::Kernel& kernel_;
  std::int64_t tool_timeout_seconds_;
  WriteFunction write_;
  ai::model::ModelSettings settings_;
  std::string protocol_version_;
  json client_capabilities_ = json::object();
  std::int64_t sampling_counter_ = 1;
  std::optional<std::uint64_t> connection_;
  std::function<void()> taken_;
  std::function<bool(json const&)> ends_;
  CallStack own_calls_;
  CallStack* stack_ = &own_calls_;
  std::size_t calls_ = 0;
};

// One scan of the queue, in its order, for what the sessions may take now:
// once a request of a session is held back, its later ones wait behind it,
// so that each is answered in its turn; only a ping or a tools/list, whose
// answers depend on nothing before them, still passes.
class TurnOrder {
 public:
  bool takes(Session const& session, json const& message);

 private:
  std::set<Session const*> waiting_;
};

}  // namespace ai::mcp
