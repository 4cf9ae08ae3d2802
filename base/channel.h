// A blocking first-in, first-out queue that hands values between threads.
//
// Producers push from any thread; a consumer pops, waiting until a value
// arrives, the channel is closed, or (pop_until) a steady-clock deadline
// passes. A closed channel refuses pushes but still hands out what was queued
// before the close, then answers no value at once. Values are only ever
// moved. A channel lives in a shared pointer held by all its users
// (std::make_shared<Channel<T>>()); it is neither copied nor moved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base {

template <typename T>
class Channel {
 public:
  using Deadline = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

  Channel() = default;
  Channel(Channel const&) = delete;
  Channel& operator=(Channel const&) = delete;
  Channel(Channel&&) = delete;
  Channel& operator=(Channel&&) = delete;
  ~Channel() = default;

  // False when closed; the value is then left untouched.
  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Several values at once, in order: a consumer finds nothing pushed
  // meanwhile between them. False when closed; the values are then dropped.
  bool push_all(std::vector<T> values) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      for (T& value : values) queue_.push_back(std::move(value));
    }
    ready_.notify_all();
    return true;
  }

  // No value only once the channel is closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    return take_(lock);
  }

  // A value already queued is returned even when the deadline has passed.
  std::optional<T> pop_until(Deadline deadline) {
    std::unique_lock lock(mutex_);
    while (!closed_ && queue_.empty()) {
      if (ready_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    return take_(lock);
  }

  // For good: later pushes are refused and every waiter wakes.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::optional<T> take_(std::unique_lock<std::mutex>& /*held*/) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    return value;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace base
