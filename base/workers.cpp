#include "base/workers.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace base {

Workers::~Workers() { stop_and_join(); }

void Workers::join_finished_(std::unique_lock<std::mutex>& /*held*/) {
  // A done flag is set as the job's last step, so these joins only wait for
  // the thread to leave its function.
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.done->load(std::memory_order_acquire)) return false;
    worker.thread.join();
    return true;
  });
}

std::optional<std::string> Workers::start(Job job) {
  std::unique_lock lock(mutex_);
  join_finished_(lock);
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([job = std::move(job), done](std::stop_token stop) mutable {
      job(std::move(stop));
      // Nothing the job captured is destroyed after the flag: the joiner may
      // not wait for it.
      job = nullptr;
      done->store(true, std::memory_order_release);
    });
    workers_.push_back(Worker{std::move(done), std::move(thread)});
  } catch (std::system_error const& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

void Workers::stop_and_join() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    all = std::move(workers_);
    workers_.clear();
  }
  for (Worker& worker : all) worker.thread.request_stop();
  for (Worker& worker : all) worker.thread.join();
}

std::size_t Workers::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (Worker const& worker : workers_) count += worker.done->load(std::memory_order_acquire) ? 0 : 1;
  return count;
}

SerialWorker::~SerialWorker() { stop_and_join(); }

std::optional<std::string> SerialWorker::post(Job job) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { loop_(std::move(stop)); });
    } catch (std::system_error const& error) {
      return std::string(error.what());
    }
  }
  jobs_.push_back(std::move(job));
  ready_.notify_one();
  return std::nullopt;
}

void SerialWorker::loop_(std::stop_token stop) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [this] { return !jobs_.empty() || finishing_; })) return;
      if (jobs_.empty()) return;  // finishing, and nothing is left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(stop);
  }
}

void SerialWorker::stop_and_join() {
  std::jthread thread;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
    dropped = std::move(jobs_);
    jobs_.clear();
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

void SerialWorker::finish() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
    finishing_ = true;
  }
  ready_.notify_one();
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  finishing_ = false;
}

}  // namespace base
