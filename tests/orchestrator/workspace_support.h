// A workspace over fake engines in a private cache folder, for the tests of
// its lifecycle, its engine host and its routing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/path.h"
#include "engine/clangd/disklayout.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/fake_engine.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/env.h"

namespace fake {

struct Setup {
  bool core = true;
  bool native = true;
  // The workspace reads the fixture's clock, which stands still until the
  // test moves it; else the system's.
  bool manual_clock = false;
  // Stands in for the Dev Drive probe; none: the host's.
  std::function<std::optional<bool>(std::string const&)> dev_drive_probe{};
};

class WorkspaceFixture {
  // First: the folder outlives the workspace that works in it.
  Setup setup_;
  test::TempDir dir_;

 public:
  // Before the workspace, which reads it to the end.
  base::ManualClock clock;

 private:
  std::unique_ptr<os::env::detail::ScopedVariables> env_;

 public:
  explicit WorkspaceFixture(Setup setup = {}) : setup_(setup) {
    std::filesystem::create_directories(dir_.path("root"));
    std::filesystem::create_directories(dir_.path("cache"));
    root = base::canonical_path(dir_.path("root"));
    cache = base::canonical_path(dir_.path("cache"));
    env_ = std::make_unique<os::env::detail::ScopedVariables>(
        std::initializer_list<std::pair<std::string_view, std::optional<std::string>>>{{"MARNEL_CACHE_DIR", cache}});
    orchestrator::SessionOptions options;
    if (setup_.manual_clock) options.clock = clock.clock();
    options.dev_drive_probe = setup_.dev_drive_probe;
    options.engine_factories = [this](orchestrator::SessionOptions const&, engine::PayloadPaths const&, bool) {
      orchestrator::EngineFactories factories;
      // The core engine stands for clangd, down to what it keeps on disk.
      factories.disk = engine::clangd::disk_layout();
      if (setup_.native) {
        factories.native = [this](engine::native::index::ModuleIndex const&) {
          auto engine = std::make_unique<FakeEngine>("marnel", native_methods());
          native = engine.get();
          return engine;
        };
      }
      if (setup_.core) {
        factories.core = [this] {
          auto engine = std::make_unique<FakeEngine>("clangd", core_methods());
          core = engine.get();
          return engine;
        };
      }
      return factories;
    };
    options_copy = options;
    make_(std::move(options));
  }

  // Shuts the workspace down and makes it again over the same root and
  // cache, as the next session would.
  void remake() {
    workspace->shut_down();
    workspace.reset();
    make_(options_copy);
  }

  void make_(orchestrator::SessionOptions options) {
    workspace = std::make_unique<orchestrator::Workspace>(root, root, std::move(options), engine::PayloadPaths{}, false,
                                                          true, "", channel, sink);
    // No compiler is probed: the project is an empty one scanned from its
    // sources, unless a test loads it for real.
    orchestrator::WorkspaceProbe(*workspace).set_loader([](std::string const& at, project::LoadOptions const&) {
      project::ProjectModel model;
      model.root = at;
      return model;
    });
  }

  // The next event of this kind within the time, passing over the others
  // (the model load a workspace posts for itself at start, for one).
  std::optional<orchestrator::Event> next_event(orchestrator::Event::Kind kind, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (auto event = channel->pop_until(deadline)) {
      if (event->kind == kind) return event;
    }
    return std::nullopt;
  }

  void start(lsp::json params = lsp::json::object()) {
    workspace->start(std::move(params), false, false, [this](lsp::json merged) {
      capabilities = std::move(merged);
      ++capability_calls;
    });
  }

  std::string path(std::string const& relative) const { return root + "/" + relative; }
  std::string uri(std::string const& relative) const { return "file://" + path(relative); }

  void open(std::string const& relative, std::string const& text) {
    workspace->did_open(
        lsp::json{{"textDocument", {{"uri", uri(relative)}, {"languageId", "cpp"}, {"version", 1}, {"text", text}}}});
  }

  // A request with params {textDocument, position}.
  lsp::json request(lsp::json id, std::string const& method, std::string const& relative, int line, int character,
                    lsp::json extra = lsp::json::object()) {
    lsp::json params{{"textDocument", {{"uri", uri(relative)}}},
                     {"position", {{"line", line}, {"character", character}}}};
    params.update(extra);
    return lsp::make_request(id, method, params);
  }

  std::string root;
  std::string cache;
  RecordingSink sink;
  std::shared_ptr<orchestrator::EventChannel> channel = std::make_shared<orchestrator::EventChannel>();
  FakeEngine* core = nullptr;
  FakeEngine* native = nullptr;
  lsp::json capabilities;
  int capability_calls = 0;
  orchestrator::SessionOptions options_copy;
  std::unique_ptr<orchestrator::Workspace> workspace;
};

}  // namespace fake
