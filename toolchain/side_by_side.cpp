// Probes and queries on threads of their own, joined before the answer.
#include "toolchain/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "zuvolibs/os/process.h"

namespace toolchain {

void side_by_side(std::size_t count, std::function<void(std::size_t)> const& task, std::size_t threads) {
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::exception_ptr failed;  // the first task's exception, on whichever thread
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard guard(lock);
        if (!failed) failed = std::current_exception();
      }
    }
  };
  std::size_t const helpers_wanted = std::min(std::max<std::size_t>(threads, 1), count);
  std::vector<std::jthread> helpers;
  if (helpers_wanted > 1) {
    std::stop_token const stop = os::process::scope_stop();
    helpers.reserve(helpers_wanted - 1);
    try {
      for (std::size_t i = 1; i < helpers_wanted; ++i) {
        helpers.emplace_back([&work, stop] {
          os::process::stop_scope scope(stop);
          work();
        });
      }
    } catch (std::system_error const&) {
      // Those started and this thread take the rest.
    }
  }
  work();
  helpers.clear();  // joined before a task's exception is read
  if (failed) std::rethrow_exception(failed);
}

std::vector<std::optional<ToolchainFacts>> probe_side_by_side(std::span<ProbeRequest const> requests,
                                                              FactsProbe const& probe, std::size_t threads) {
  std::vector<std::optional<ToolchainFacts>> answers(requests.size());
  side_by_side(
      requests.size(), [&](std::size_t i) { answers[i] = probe(requests[i].driver, requests[i].arguments); }, threads);
  return answers;
}

}  // namespace toolchain
