// The messages readers have posted to a kernel's external queue and its
// owner has not yet taken: readers wait while there are too many (lines or
// bytes), so that a client writing faster than the tools answer is slowed
// instead of filling memory. The owner takes them in the order posted,
// except that while a call waits it takes the first later one it may answer
// meanwhile (a ping, a quick call beside a slow one).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>

#include "ai/mcp/server.h"

namespace ai::mcp {

// The lines posted to the kernel and not yet taken. A line taken frees the
// room of the oldest: the count of lines is exact, and the bytes are exact
// again once the lines posted before one taken out of order are taken too.
class Backlog {
 public:
  // Waits while the backlog is full; false when asked to stop meanwhile.
  bool enter(std::size_t bytes, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    bool room = changed_.wait(lock, stop, [&] {
      return sizes_.empty() || (sizes_.size() < MOST_QUEUED_LINES && bytes_ + bytes <= MOST_QUEUED_BYTES);
    });
    if (!room) return false;
    sizes_.push_back(bytes);
    bytes_ += bytes;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      if (sizes_.empty()) return;
      bytes_ -= sizes_.front();
      sizes_.pop_front();
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::size_t> sizes_;
  std::size_t bytes_ = 0;
};

}  // namespace ai::mcp
