#include "ai/mcp/outbox.h"

namespace ai::mcp {

Outbox::Pushed Outbox::push(std::string line) {
  {
    std::lock_guard held(mutex_);
    if (closed_ || overflowed_) return Pushed::dropped;
    if (!lines_.empty() && bytes_ + line.size() > most_) {
      // What waits is dropped too: the client is closed without it.
      overflowed_ = true;
      lines_.clear();
      bytes_ = 0;
      changed_.notify_all();
      return Pushed::overflowed;
    }
    bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
  return Pushed::queued;
}

void Outbox::close() {
  {
    std::lock_guard held(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t Outbox::waiting() const {
  std::lock_guard held(mutex_);
  return bytes_;
}

void Outbox::run(std::function<bool(std::string_view)> const& write, std::stop_token stop) {
  std::unique_lock held(mutex_);
  while (true) {
    if (!changed_.wait(held, stop, [&] { return !lines_.empty() || closed_ || overflowed_; })) return;
    if (overflowed_ || lines_.empty()) return;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    held.unlock();
    bool const written = write(line);
    held.lock();
    bytes_ -= std::min(bytes_, line.size());
    if (!written) {
      closed_ = true;
      lines_.clear();
      bytes_ = 0;
      return;
    }
  }
}

}  // namespace ai::mcp
