#include "ai/mcp/server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <format>
#include <memory>
#include <mutex>
#include <stop_token>

#include "ai/mcp/backlog.h"
#include "ai/mcp/lines.h"
#include "ai/mcp/session.h"
#include "base/log.h"
#include "base/workers.h"
#include "lsp/jsonrpc.h"
#include "zuvolibs/os/stdio.h"

namespace ai::mcp {

namespace {

constexpr std::uint64_t READ_SIZE = 65536;
// How often a reader waiting on input looks whether it is asked to stop.
constexpr std::chrono::milliseconds STOP_STEP{200};
constexpr std::int64_t TURN_MS = 3600000;
constexpr std::size_t KEPT_OF_BAD_LINE = 200;

void read_input(orchestrator::Kernel& kernel, Backlog& backlog, std::stop_token stop) {
  LineReader reader(MOST_LINE_BYTES, KEPT_OF_BAD_LINE);
  while (!stop.stop_requested()) {
    auto bytes = os::stdio::read_input_for(READ_SIZE, STOP_STEP);
    // A read error counts as the end of input.
    if (!bytes) break;
    if (!*bytes) continue;
    if ((*bytes)->empty()) break;
    for (Line& line : reader.feed(**bytes)) {
      json message = read_line(line);
      // A line holding only null is nothing to answer.
      if (message.is_null()) continue;
      if (!backlog.enter(line.text.size(), stop)) break;
      kernel.post_external(std::move(message));
    }
  }
  // A last line without a line feed is dropped with the reader.
  kernel.close_external();
}

void write_message(json const& message) {
  if (auto written = os::stdio::write_output(lsp::dump(message) + "\n"); !written)
    base::log::error("cannot write to the MCP client: {}", written.error().message());
}

}  // namespace

json read_line(Line const& line) {
  if (!line.too_long) {
    if (auto parsed = lsp::parse(line.text)) return std::move(*parsed);
  }
  json marker{{std::string(PARSE_ERROR_MARKER), line.text.substr(0, KEPT_OF_BAD_LINE)}};
  if (line.too_long) marker[std::string(TOO_LONG_MARKER)] = MOST_LINE_BYTES;
  return marker;
}

bool is_unreadable(json const& message) {
  return message.is_object() && lsp::find(message, PARSE_ERROR_MARKER) != nullptr;
}

json unreadable_answer(json const& marker) {
  // A line too long to read is no request one could answer by its id, yet
  // the client must learn why it will get no answer to it.
  if (json const* limit = lsp::find(marker, TOO_LONG_MARKER); limit != nullptr && limit->is_number_unsigned())
    return error_response(nullptr, lsp::INVALID_REQUEST,
                          std::format("the line is longer than the limit of {} bytes", limit->get<std::uint64_t>()));
  return error_response(nullptr, lsp::PARSE_ERROR, "a line is not JSON");
}

int run_server(ServerOptions const& options) {
  auto kernel = orchestrator::Kernel::start(options.kernel);
  auto backlog = std::make_shared<Backlog>();
  {
    base::Workers reader;
    if (auto failure =
            reader.start([&kernel = *kernel, backlog](std::stop_token stop) { read_input(kernel, *backlog, stop); })) {
      base::log::error("cannot start the thread that reads the MCP client: {}", *failure);
      kernel->shut_down();
      return 1;
    }
    Session session(*kernel, options.tool_timeout_seconds, write_message, options.model);
    // A sampling answer leaves the queue inside a tool call.
    session.on_taken([backlog] { backlog->leave(); });
    while (true) {
      if (auto message = kernel->next_external(TURN_MS)) {
        backlog->leave();
        if (is_unreadable(*message)) {
          write_message(unreadable_answer(*message));
        } else {
          session.handle(*message);
        }
        continue;
      }
      if (kernel->input_closed()) break;
    }
    // The reader has ended: its last act was closing the input.
    reader.stop_and_join();
  }
  kernel->shut_down();
  return 0;
}

}  // namespace ai::mcp
