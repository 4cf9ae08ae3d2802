// The lines owed to one connection, written by a thread of the connection's
// own. The thread that owns the kernel only queues them, so a client that
// stops reading its answers fills its own queue and holds no one else:
// when the queue would pass its bound the line is refused, and the owner
// closes that connection.
//
// One line always fits an empty queue, so an answer larger than the bound
// still reaches a client that reads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace ai::mcp {

// Bytes of answers one connection may leave unread before it is closed.
inline constexpr std::size_t MOST_UNREAD_BYTES = std::size_t{64} << 20;

class Outbox {
 public:
  enum class Pushed : std::uint8_t {
    queued,
    // This line made the queue overflow: the owner closes the connection.
    overflowed,
    // The queue had overflowed or was closed before: the line is dropped.
    dropped,
  };

  explicit Outbox(std::size_t most_bytes = MOST_UNREAD_BYTES) : most_(most_bytes) {}

  Pushed push(std::string line);
  // No more lines: the writer ends once the queued ones are written.
  void close();
  // The bytes queued and not yet written.
  std::size_t waiting() const;

  // The writer: writes the lines in order until the outbox is closed and
  // written, a write fails, the queue overflows or it is asked to stop.
  void run(std::function<bool(std::string_view)> const& write, std::stop_token stop);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::size_t most_;
  bool closed_ = false;
  bool overflowed_ = false;
};

}  // namespace ai::mcp
