// A headless kernel over a temporary project for the agent-facing tests: the
// project is what the test writes, with a compile_commands.json so that the
// module index knows its units, and the core engine is whatever stand-in the
// test gives (or none at all).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/query/view.h"
#include "base/path.h"
#include "orchestrator/kernel/kernel.h"
#include "orchestrator/kernel/kernelprobe.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/env.h"

namespace project_kernel {

using json = lsp::json;

class ProjectKernelTest : public ::testing::Test {
 protected:
  using CoreFactory = std::function<orchestrator::EnginePointer()>;

  ProjectKernelTest() {
    std::filesystem::create_directories(dir.path("root"));
    std::filesystem::create_directories(dir.path("cache"));
    root = base::canonical_path(dir.path("root"));
    env = std::make_unique<os::env::detail::ScopedVariables>(
        std::initializer_list<std::pair<std::string_view, std::optional<std::string>>>{
            {"MARNEL_CACHE_DIR", base::canonical_path(dir.path("cache"))}});
  }
  ~ProjectKernelTest() override {
    if (kernel) EXPECT_TRUE(kernel->wait_until([&] { return !kernel->workspace().model_loading(); }, 60000));
    stop_kernel();
  }

  // Writes the file under the root; a compiled one is listed (once) in
  // compile_commands.json.
  std::string write(std::string const& name, std::string const& text, bool compiled = true) {
    std::string path = root + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    if (compiled && std::ranges::find(sources, name) == sources.end()) {
      sources.push_back(name);
      json database = json::array();
      for (auto const& source : sources)
        database.push_back({{"directory", root},
                            {"file", source},
                            {"arguments", {"clang++-22", "-std=c++23", "-c", source, "-o", source + ".o"}}});
      std::ofstream(root + "/compile_commands.json") << database.dump(2);
    }
    return path;
  }
  std::string read(std::string const& name) const {
    std::ifstream in(root + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Starts the kernel over the root with the given core engine (none when
  // empty), lets the project model load and opens the query view. `adjust`
  // sets what a test changes in the session's options.
  ai::query::View& start_kernel(CoreFactory core_factory,
                                std::function<void(orchestrator::KernelOptions&)> const& adjust = {}) {
    // A view unpins what it opened: it goes before the kernel it reads.
    stop_kernel();
    orchestrator::KernelOptions options;
    options.root = root;
    options.serves_one_command = true;
    options.session.engine_name = core_factory ? "clangd" : "none";
    options.session.discover_compilers = false;
    if (adjust) adjust(options);
    options.session.engine_factories = [core_factory](orchestrator::SessionOptions const&, engine::PayloadPaths const&,
                                                      bool) {
      orchestrator::EngineFactories factories;
      factories.core = core_factory;
      return factories;
    };
    kernel = orchestrator::Kernel::start(options);
    kernel->wait_settled(60000);
    // The stand-ins report no indexing progress; the queries would give them
    // five seconds to begin on every name search.
    if (core_factory) orchestrator::KernelProbe(*kernel).sink().progress_begun = 1;
    view_ = std::make_unique<ai::query::View>(*kernel);
    return *view_;
  }

  ai::query::View& view() { return *view_; }
  void stop_kernel() {
    view_.reset();
    kernel.reset();
  }

  test::TempDir dir;
  std::string root;
  std::unique_ptr<os::env::detail::ScopedVariables> env;
  std::vector<std::string> sources;
  std::unique_ptr<orchestrator::Kernel> kernel;

 private:
  std::unique_ptr<ai::query::View> view_;
};

}  // namespace project_kernel
