// One conversation with one Model Context Protocol client: the messages it
// has sent, already read and parsed by the session's owner, are answered
// through the owner's write function (a line on standard output, or a line
// on a daemon connection).
//
// The session knows initialize, ping, tools/list and tools/call, and serves
// only the first two before an initialize; what is no valid request it
// answers as JSON-RPC 2.0 and MCP say (an id is an integer or a string). It
// negotiates the protocol revision and remembers the client's capabilities.
//
// Each tool call is a job of the kernel (Kernel::start_job) with its own
// deadline: handle() starts it and returns, and the job answers when its
// result is ready, whatever was sent after it; answers leave in the order
// they are ready. A notifications/cancelled ends the job it names at once,
// and the cancelled call is not answered; a call still waiting to start is
// dropped. So does a message the owner names as ending every call (the
// daemon's stop). A call starts within MOST_CALLS_PER_CLIENT of this
// session and MOST_CALLS of every session sharing the pool, and a call
// that overlays edits (verification, impact, review) only while no other
// does; past a bound it waits its turn in the order sent (a lookup passes
// a call that waits only for another's overlays to go), up to
// MOST_WAITING_CALLS, beyond which it is refused with an error naming the
// bounds. While calls are running or waiting, a ping, a tools/list and
// what is answered with an error at once are answered at once; an
// initialize, which changes what the calls answer with, is answered in its
// turn: after the calls sent before it, and before any sent after it.
// Nothing here is shared with another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/mcp/tool.h"
#include "orchestrator/kernel/kernel.h"

namespace ai::mcp {

using WriteFunction = std::function<void(json const& message)>;

// The revision answered to a client that offers none the session knows.
inline constexpr std::string_view LATEST_REVISION = "2025-06-18";

// The member that marks a daemon connection's event in the kernel's queue.
inline constexpr std::string_view DAEMON_ENVELOPE = "marnel-daemon";

class Session;

// The calls running across the sessions of one owner, and the sessions
// with a call waiting for room, in the order they came to wait.
struct CallPool {
  std::size_t running = 0;
  // A call that overlays edits runs: no other such call starts.
  bool overlaying = false;
  std::deque<Session*> waiting;
};
inline constexpr std::size_t MOST_CALLS = 8;
inline constexpr std::size_t MOST_CALLS_PER_CLIENT = 4;
inline constexpr std::size_t MOST_WAITING_CALLS = 64;

json response(json const& id, json result);
json error_response(json const& id, std::int32_t code, std::string_view message);

class Session {
 public:
  Session(orchestrator::Kernel& kernel, std::int64_t tool_timeout_seconds, WriteFunction write,
          ai::model::ModelSettings settings);

  ~Session();
  Session(Session const&) = delete;
  Session& operator=(Session const&) = delete;

  // Sends zero or one message now, or starts or queues a call that
  // answers later; never waits for a call.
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

  // The pool of every session of the owner; by default the session's own.
  void share_pool(CallPool& pool) { pool_ = &pool; }
  // Calls running or waiting to start.
  bool busy() const { return !running_.empty() || !waiting_.empty(); }
  // Ends every running call (unanswered) and drops the waiting ones: the
  // owner lets the kernel finish the jobs before it destroys the session.
  void end_calls();

  std::string const& protocol_version() const { return protocol_version_; }
  json const& client_capabilities() const { return client_capabilities_; }

 private:
  json initialize_(json const& params);
  std::expected<ai::model::CompletionResult, base::Error> sample_(ai::model::CompletionRequest const& request);
  void call_(json const& id, json const& params);
  // The body of a call's job: the tool, then its answer.
  void run_(json const& id, std::string const& name, json const& arguments);
  // Starts what waits, in its order, while the bounds leave room.
  void start_waiting_();
  // Within the bounds of running calls, this session's and the pool's.
  bool has_room_() const;
  bool may_start_(json const& call) const;
  void finish_(std::uint64_t serial, bool overlays);
  void enlist_();
  // A queued external message as this session's client sent it: itself for
  // an unbound session, the message of its own connection's envelope for a
  // bound one; none when it is another's.
  json const* own_message_(json const& queued) const;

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
  CallPool own_pool_;
  CallPool* pool_ = &own_pool_;
  struct Running {
    std::uint64_t serial = 0;
    std::uint64_t job = 0;
  };
  std::vector<Running> running_;
  std::uint64_t next_serial_ = 1;
  bool ending_ = false;
  // Requests held for their turn: calls past a bound, and what came after
  // them or must wait for the calls before it.
  std::deque<json> waiting_;
};

}  // namespace ai::mcp
