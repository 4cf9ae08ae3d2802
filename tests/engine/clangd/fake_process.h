// A clangd process of the test's own: every message written to it is
// recorded, and the test plays clangd's part through the callbacks the
// engine gave its start (replies, log lines, the end of its output, then
// the end of its log).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/clangd/process.h"

namespace engine::clangd {

struct Wire {
  std::vector<json> sent;
  Process::OnMessage on_message;
  Process::OnClosed on_closed;
  Process::OnLine on_line;
  Process::OnEnded on_ended;
  std::vector<ProcessConfig> starts;
  std::string start_error;
  std::string send_error;  // every write fails with it
  // Written by the engine's reaper thread when it stops the process, read by
  // the test and the session thread.
  std::atomic<bool> running = false;
  os::process::exit_status exit{1, true};
  // Whether the process tells `exit` yet: a process whose pipes have closed
  // may not be reapable for a while. Stopping it waits until it is.
  std::atomic<bool> exit_told = true;
  // clangd's CPU seconds as the sampler reads them, and what each reading
  // adds (a busy clangd); no reader while negative.
  std::shared_ptr<std::atomic<double>> cpu = std::make_shared<std::atomic<double>>(-1);
  std::shared_ptr<std::atomic<double>> cpu_step = std::make_shared<std::atomic<double>>(0);
  int cpu_readers = 0;  // readers handed out, each read on a thread of its own

  // clangd's output and log were read to their end: the process is reaped
  // and tells its exit, unless it has yet to.
  void log_ends() const { on_ended(exit_told ? std::optional(exit) : std::nullopt); }

  std::vector<json> with_method(std::string_view method) const {
    std::vector<json> out;
    for (json const& m : sent)
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
};

class FakeProcess final : public Process {
 public:
  explicit FakeProcess(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  std::expected<void, base::Error> start(ProcessConfig const& config, OnMessage on_message, OnClosed on_closed,
                                         OnLine on_line, OnEnded on_ended) override {
    wire_->starts.push_back(config);
    if (!wire_->start_error.empty()) return base::fail("spawn", wire_->start_error);
    wire_->on_message = std::move(on_message);
    wire_->on_closed = std::move(on_closed);
    wire_->on_line = std::move(on_line);
    wire_->on_ended = std::move(on_ended);
    wire_->running = true;
    return {};
  }
  std::expected<void, base::Error> send(json message) override {
    if (!wire_->send_error.empty()) return base::fail("write", wire_->send_error);
    wire_->sent.push_back(std::move(message));
    return {};
  }
  bool running() const override { return wire_->running; }
  void stop(std::int64_t) override {
    wire_->running = false;
    wire_->exit_told = true;
  }
  std::optional<os::process::exit_status> exit_status() override {
    return wire_->exit_told ? std::optional(wire_->exit) : std::nullopt;
  }
  std::optional<std::uint64_t> pid() const override { return 1; }
  CpuReader cpu_reader() const override {
    if (*wire_->cpu < 0) return {};
    ++wire_->cpu_readers;
    return [cpu = wire_->cpu, step = wire_->cpu_step]() -> std::optional<double> {
      double now = *cpu;
      *cpu = now + *step;
      return now;
    };
  }

 private:
  std::shared_ptr<Wire> wire_;
};

}  // namespace engine::clangd
