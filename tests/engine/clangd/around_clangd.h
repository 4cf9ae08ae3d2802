// The real clangd process with every call passed on to it: a test derives
// from it and overrides only the calls it watches.
#pragma once

#include <memory>

#include "engine/clangd/process.h"

namespace engine::clangd {

class AroundClangd : public Process {
 public:
  AroundClangd() : inner_(make_clangd_process()) {}
  std::expected<void, base::Error> start(ProcessConfig const& config, OnMessage on_message, OnClosed on_closed,
                                         OnLine on_line, OnEnded on_ended) override {
    return inner_->start(config, std::move(on_message), std::move(on_closed), std::move(on_line), std::move(on_ended));
  }
  std::expected<void, base::Error> send(json message) override { return inner_->send(std::move(message)); }
  bool running() const override { return inner_->running(); }
  void stop(std::int64_t wait_ms) override { inner_->stop(wait_ms); }
  std::optional<os::process::exit_status> exit_status() override { return inner_->exit_status(); }
  std::optional<std::uint64_t> pid() const override { return inner_->pid(); }
  CpuReader cpu_reader() const override { return inner_->cpu_reader(); }

 private:
  std::unique_ptr<Process> inner_;
};

}  // namespace engine::clangd
