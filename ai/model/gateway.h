// The model client that runs the model gateway program (by default
// marnel-model on the program search path) as a child process and speaks a
// small request protocol to it on its standard streams, one compact JSON
// object per line, without a jsonrpc member: initialize once per started
// process, one complete per model call, a cancel notification for a request
// that timed out. Requests are {id, method, params}; replies {id, result} or
// {id, error: {code, message}}.
//
// The gateway starts on the first request and again on the next request
// after it exited. Replies arrive on the connection's reader thread and are
// routed by their integer id to the channel of the request that waits for
// them; when the child's output ends every waiting request ends at once.
// complete may be called from several threads; starting is serialised, so
// two first requests never start two gateways.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/model/client.h"
#include "base/channel.h"
#include "lsp/connection.h"

namespace ai::model {

struct GatewayOptions {
  std::string program;
  std::vector<std::string> arguments;
  std::string working_directory;
  std::int64_t request_timeout_ms = 60000;
  std::int64_t stop_grace_ms = 500;
  std::optional<std::int64_t> initialize_timeout_ms;
  // How the caller waits for the gateway's reply: until the test holds or
  // the time is up. Empty: the calling thread blocks. A caller that must
  // not block its thread (a tool call beside others) waits its own way.
  std::function<bool(std::function<bool()> const& ready, std::int64_t timeout_ms)> wait;
};

class GatewayClient final : public ModelClient {
 public:
  explicit GatewayClient(GatewayOptions options);
  ~GatewayClient() override;
  GatewayClient(GatewayClient const&) = delete;
  GatewayClient& operator=(GatewayClient const&) = delete;

  // A gateway runs and has answered initialize.
  std::expected<void, base::Error> start();
  std::expected<CompletionResult, base::Error> complete(CompletionRequest const& request) override;
  Usage usage() const override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ai::model
