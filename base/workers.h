// Threads that work for one owner and are joined before the owner goes.
//
// Every thread the program starts belongs to the object that started it. A
// thread left to run on its own outlives whatever it reads: the owner's
// state, or the static objects that are destroyed after main returns. Two
// shapes cover the program's background work:
//
// - Workers runs each job on a thread of its own. The owner's destructor asks
//   every job to stop (through the std::stop_token the job is handed) and
//   joins them all. A thread whose job has returned is joined at the next
//   start, which takes no time: the owner's thread never waits on a job that
//   is still working.
// - SerialWorker runs jobs one after another, in the order they were posted,
//   on one thread. Results that the owner takes in order (a queue of reads
//   whose events arrive one by one) need that order; post never waits.
//
// Jobs report back only by posting to a channel. A job that takes long looks
// at its stop token (or the token's callback ends what it waits on), so that
// an owner's destruction ends in bounded time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace base {

class Workers {
 public:
  using Job = std::function<void(std::stop_token)>;

  Workers() = default;
  Workers(Workers const&) = delete;
  Workers& operator=(Workers const&) = delete;
  ~Workers();

  // The reason when the system cannot start a thread; the job is then not
  // run and the caller answers for it.
  std::optional<std::string> start(Job job);
  // Asks every job to stop and joins them all; later starts still work.
  void stop_and_join();
  // Jobs started and not yet returned.
  std::size_t running() const;

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void join_finished_(std::unique_lock<std::mutex>& held);

  mutable std::mutex mutex_;
  std::list<Worker> workers_;
};

class SerialWorker {
 public:
  using Job = std::function<void(std::stop_token)>;

  SerialWorker() = default;
  SerialWorker(SerialWorker const&) = delete;
  SerialWorker& operator=(SerialWorker const&) = delete;
  // Jobs not yet begun are dropped; the running one is asked to stop.
  ~SerialWorker();

  // The reason when its thread cannot start; the job is then not run.
  std::optional<std::string> post(Job job);
  // Drops what has not begun, asks the running job to stop and joins.
  void stop_and_join();
  // Runs every job posted so far to its end, then joins: for jobs that must
  // not be dropped, such as stopping a program.
  void finish();

 private:
  void loop_(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Job> jobs_;
  bool finishing_ = false;
  std::jthread thread_;
};

}  // namespace base
