// A child program that speaks JSON-RPC over its standard streams, turned into
// a message connection.
//
// Messages queued by send() are written to the child's standard input by a
// writer thread; the child's standard output is cut into messages by a reader
// thread and handed to on_message; the child's standard error can be handed
// over line by line, each cut at a small bound, by a third thread. The clangd engine speaks Content-Length
// frames; the model gateway speaks one compact JSON value per line.
//
// Stopping is bounded in time and always ends with the child reaped and every
// thread joined, so stop() and the destructor must not run on one of the
// connection's own threads (that is, not inside a callback).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "lsp/jsonrpc.h"
#include "zuvolibs/os/process.h"

namespace lsp {

enum class Framing : std::uint8_t { content_length = 0, newline = 1 };

// What one misbehaving child may make this program hold in memory.
struct ConnectionLimits {
  // Longest output line, without its "\n", in newline framing. A longer one
  // is dropped with a warning (it cannot be parsed in pieces).
  std::size_t max_line = 268435456;
  // Longest line of standard error handed on whole. A longer one is cut
  // there with its length said, its rest skipped as it arrives, and told of
  // in a warning at most once a second while it lasts (lsp/errorlines.h).
  std::size_t max_error_line = 8192;
  // Encoded bytes queued for a newline-framed child and not yet written; a
  // send that would pass it is refused with "connection-full". A gateway
  // that stops reading its input thus cannot make the queue grow without end.
  std::size_t max_queued = 268435456;
};

class Connection {
 public:
  // result_text: a response's result as the child wrote it, when it could be
  // read so (lsp::result_text_of; Content-Length frames only); else empty.
  using OnMessage = std::function<void(json message, std::string result_text)>;
  using OnClosed = std::function<void()>;
  using OnLine = std::function<void(std::string)>;
  // How the child ended; none when it could not be waited for.
  using OnEnded = std::function<void(std::optional<os::process::exit_status>)>;

  // Starts the child with its input and output as pipes, and its error as a
  // pipe when on_line is given (otherwise straight into this program's
  // standard error). on_message and on_closed run on the reader thread, in
  // the order the messages arrived; on_line runs on the error-line thread.
  // on_ended runs once, after every message and line was handed on: both
  // streams were read to their end and the child was reaped. The output can
  // end before the last lines of error are read, so what the child said
  // last is known only then. A program the child started that holds a
  // stream open delays it until stop().
  // They must not block for long: a blocked on_message stops all reading.
  static std::expected<std::unique_ptr<Connection>, base::Error> start(os::process::spawn_options options,
                                                                       OnMessage on_message, OnClosed on_closed,
                                                                       OnLine on_line, Framing framing,
                                                                       ConnectionLimits limits = {},
                                                                       OnEnded on_ended = {});

  Connection(Connection const&) = delete;
  Connection& operator=(Connection const&) = delete;
  ~Connection();

  // Queues the message; success means queued, not written. A write failure
  // surfaces on the next send. May be called from any thread; never blocks
  // on the child.
  std::expected<void, base::Error> send(json message);

  // Lets the writer write what is queued, waits up to wait_ms for the child,
  // asks it to end, waits 2000 ms more, then ends it; reaps it, ends its unit
  // (whatever it started that is still running), and joins the threads. A
  // pipe still held open past wait_ms (by a program that left the unit) is
  // no longer read, so the stop is bounded in every case.
  void stop(std::int64_t wait_ms);

  // No value while the child runs; -1 for an abnormal end.
  std::optional<std::int32_t> exit_code();
  std::optional<os::process::exit_status> exit_status();
  // True once the child's standard output has ended.
  bool closed() const { return output_ended_.load(); }
  std::optional<std::uint64_t> native_pid() const;

 private:
  Connection(os::process::process child, Framing framing, ConnectionLimits limits);

  void read_loop_(OnMessage on_message, OnClosed on_closed);
  void read_frames_(OnMessage const& on_message);
  void read_lines_(OnMessage const& on_message);
  void write_loop_();
  void error_loop_(OnLine on_line);
  void reader_ended_(bool& flag);
  // On the reader that ended last: waits for the child to be reapable,
  // which it is a moment after its streams closed, and tells on_ended.
  void tell_ended_();

  os::process::process process_;
  std::thread reader_;
  std::thread error_reader_;
  std::thread writer_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // encoded messages
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;
  // Set by the output and error readers as they finish, under lock_.
  std::condition_variable readers_ended_;
  bool output_reader_ended_ = false;
  bool error_ended_ = false;
  std::atomic<bool> write_failed_{false};
  std::atomic<bool> output_ended_{false};
  Framing framing_;
  ConnectionLimits limits_;
  OnEnded on_ended_;
};

}  // namespace lsp
