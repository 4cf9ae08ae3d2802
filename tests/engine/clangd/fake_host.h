// A Host for one clangd engine: temporary root and cache folders, the
// editor documents a test opens, and a record of what the engine told it.
// Events the engine posts are kept until the test pumps them back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "base/clock.h"
#include "base/path.h"
#include "base/uri.h"
#include "engine/engine.h"

namespace engine::clangd {

// A new folder's path under the test folder, unique across test processes.
inline std::string unique_directory(std::string_view prefix) {
  std::string pattern = testing::TempDir() + "/" + std::string(prefix) + "XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

// The whole text of a file; empty when it cannot be read.
inline std::string read_text(std::string const& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FakeHost final : public Host {
 public:
  FakeHost() {
    root_ = base::normalize_path(unique_directory("clangd-root-"), base::host_path_style());
    cache_ = root_ + "-cache";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(cache_);
  }
  ~FakeHost() override {
    std::error_code e;
    std::filesystem::remove_all(root_, e);
    std::filesystem::remove_all(cache_, e);
  }
  std::string const& root_directory() const override { return root_; }
  std::string const& cache_directory() const override { return cache_; }
  std::string const& shared_directory() const override { return shared.empty() ? cache_ : shared; }
  json const& client_initialize_params() const override { return params_; }
  engine::EventSink event_sink(std::string_view) override {
    return [this](std::unique_ptr<engine::EngineEvent> event) {
      std::lock_guard guard(lock_);
      events_.push_back(std::move(event));
    };
  }
  void send_to_client(json const& message) override { to_client.push_back(message); }
  std::string client_request_id(std::string_view, std::int32_t generation, json const& id) const override {
    return std::format("clangd:{}:{}", generation, id.dump());
  }
  void publish_engine_diagnostics(std::string_view, std::string const& uri, json diagnostics,
                                  std::optional<std::int64_t> version) override {
    published.push_back({{"uri", uri}, {"diagnostics", std::move(diagnostics)}, {"version", version.value_or(-1)}});
  }
  void forget_engine_diagnostics(std::string_view) override {}
  void engine_settled(std::string_view, json const& capabilities) override { settled.push_back(capabilities); }
  void status_changed() override { ++status_changes; }
  void request_replan() override { ++replans; }
  void semantic_tokens_changed() override {}
  std::vector<DocumentView> documents() const override { return docs; }
  bool has_document(std::string_view uri) const override {
    return std::ranges::any_of(docs, [&](DocumentView const& d) { return d.uri == uri; });
  }
  std::string engine_uri(std::string_view uri) const override {
    auto it = engine_uris.find(uri);
    return it == engine_uris.end() ? std::string(uri) : it->second;
  }
  // URIs clangd is given in another spelling than the editor's.
  std::map<std::string, std::string, std::less<>> engine_uris;
  std::string client_uri(std::string_view uri) const override { return std::string(uri); }
  // Whether client_view says it respelled a URI.
  bool respells = false;
  bool client_view(json&) const override { return respells; }
  std::string path_of_uri(std::string_view uri) const override {
    return base::uri_to_path(uri, base::host_path_style()).value_or("");
  }
  std::vector<std::string> imports_of(std::string_view path) const override {
    auto it = imports.find(std::string(path));
    return it == imports.end() ? std::vector<std::string>() : it->second;
  }
  void record_event(std::string_view kind, json detail) override {
    recorded.push_back({{"kind", kind}, {"detail", detail}});
  }
  void cache_sweep_due(std::int64_t) override {}
  void record_incident(std::string_view kind, json detail, std::vector<IncidentFile> files,
                       std::optional<std::int64_t>) override {
    incidents.push_back({{"kind", kind}, {"detail", std::move(detail)}, {"files", files.size()}});
  }

  // Events of these kinds stay posted, in order, until the test lets them
  // go: what a worker reports is then not known yet, however fast it was.
  std::set<std::string> held_kinds;

  // Hands every posted event back to the engine, as the workspace does.
  void pump(Engine& engine) {
    for (;;) {
      std::unique_ptr<engine::EngineEvent> event;
      {
        std::lock_guard guard(lock_);
        auto next =
            std::ranges::find_if(events_, [&](auto const& e) { return !held_kinds.contains(std::string(e->kind())); });
        if (next == events_.end()) return;
        event = std::move(*next);
        events_.erase(next);
      }
      ++handed_[std::string(event->kind())];
      engine.handle_event(*event);
    }
  }

  // How many events of `kind` were handed back to the engine.
  int handed(std::string const& kind) const {
    auto it = handed_.find(kind);
    return it == handed_.end() ? 0 : it->second;
  }

  // Pumps until the test holds or the time is up; true when it held.
  template <typename Test>
  bool pump_until(Engine& engine, Test test, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto const end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump(engine);
      if (test()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Runs the session loop as the workspace does (events pumped, timers run
  // when the engine's deadline has come) until the test holds or the time
  // is up; true when it held.
  template <typename Test>
  bool run_until(Engine& engine, Test test, std::chrono::milliseconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!test()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pump(engine);
      auto deadline = engine.next_deadline();
      auto wake = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      if (deadline && *deadline < wake) wake = *deadline;
      std::this_thread::sleep_until(wake);
      if (deadline && *deadline <= std::chrono::steady_clock::now()) engine.handle_timers();
    }
    return true;
  }

  // As run_until, for an engine that reads the time from clock: when no
  // event is waiting, the clock jumps to the engine's next deadline, so the
  // engine's own timers decide the order of things however slow the machine
  // is. Real time bounds only the wait for what other threads post.
  template <typename Test>
  bool run_until_moving(Engine& engine, base::ManualClock& clock, Test test, std::chrono::milliseconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!test()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pump(engine);
      if (test()) return true;
      bool waiting = false;
      {
        std::lock_guard guard(lock_);
        waiting = !events_.empty();
      }
      if (waiting) continue;
      if (auto deadline = engine.next_deadline()) {
        auto const now = clock.now();
        if (*deadline > now) clock.advance(*deadline - now);
        engine.handle_timers();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  DocumentView& open(std::string name, std::string text) {
    std::string path = base::join_path(root_, name, base::host_path_style());
    texts_.push_back(std::make_unique<std::string>(std::move(text)));
    docs.push_back(
        {base::path_to_uri(path, base::host_path_style()), path, "cpp", 1, *texts_.back(), false, std::nullopt});
    return docs.back();
  }
  void edit(DocumentView& view, std::string text) {
    texts_.push_back(std::make_unique<std::string>(std::move(text)));
    view.text = *texts_.back();
    ++view.version;
  }

  // The diagnostics last published for `uri`; null before any.
  json last_published(std::string const& uri) const {
    for (auto it = published.rbegin(); it != published.rend(); ++it)
      if ((*it)["uri"] == uri) return (*it)["diagnostics"];
    return nullptr;
  }

  // The workspace folder another instance works in; empty: this one's own.
  std::string shared;
  std::vector<json> to_client, published, settled, recorded, incidents;
  int status_changes = 0;
  int replans = 0;  // how often the engine asked for a new plan
  std::vector<DocumentView> docs;
  std::map<std::string, std::vector<std::string>> imports;  // by path

 private:
  std::string root_, cache_;
  json params_ = {{"capabilities", {{"general", {{"positionEncodings", {"utf-16"}}}}}}};
  std::mutex lock_;
  std::deque<std::unique_ptr<engine::EngineEvent>> events_;
  std::map<std::string, int> handed_;  // touched only on the thread that pumps
  std::vector<std::unique_ptr<std::string>> texts_;
};

}  // namespace engine::clangd
