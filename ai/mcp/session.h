// One conversation with one Model Context Protocol client: the messages it
// has sent, already read and parsed by the session's owner, are answered
// through the owner's write function (a line on standard output, or a line
// on a daemon connection).
//
// The session knows initialize, ping, tools/list and tools/call; it
// negotiates the protocol revision, remembers the client's capabilities, and
// runs each tool call to its end on the calling thread, the thread that owns
// the kernel, with one deadline. While a call runs, the client's later
// messages wait in the kernel's external queue; a notifications/cancelled
// for the running call among them ends the call's waits, and the cancelled
// call is not answered. Nothing here is shared with another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai/mcp/tool.h"
#include "orchestrator/kernel/kernel.h"

namespace ai::mcp {

using WriteFunction = std::function<void(const json& message)>;

// The revision answered to a client that offers none the session knows.
inline constexpr std::string_view LATEST_REVISION = "2025-06-18";

json response(const json& id, json result);
json error_response(const json& id, std::int32_t code, std::string_view message);

class Session {
 public:
  Session(orchestrator::Kernel& kernel, std::int64_t tool_timeout_seconds, WriteFunction write,
          ai::model::ModelSettings settings);

  // Sends zero or one message; blocks for as long as a tool call runs.
  void handle(const json& message);
  // The model client of a source for the tools that may ask one; no route
  // reaches a model from the session yet, so always none.
  std::unique_ptr<ai::model::ModelClient> make_client(ai::model::SourceKind kind);

  const std::string& protocol_version() const { return protocol_version_; }
  const json& client_capabilities() const { return client_capabilities_; }

 private:
  json initialize_(const json& params);
  void call_(const json& id, const json& params);

  orchestrator::Kernel& kernel_;
  std::int64_t tool_timeout_seconds_;
  WriteFunction write_;
  ai::model::ModelSettings settings_;
  std::string protocol_version_;
  json client_capabilities_ = json::object();
};

}  // namespace ai::mcp
