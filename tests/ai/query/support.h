// A headless kernel over a temporary project for the query tests: the core
// engine is a stand-in whose answers the test gives per method (or none at
// all), and the project is what the test writes, with a compile_commands.json
// so that the module index knows its units.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/query/view.h"
#include "base/path.h"
#include "base/uri.h"
#include "orchestrator/kernel/kernel.h"
#include "orchestrator/kernel/kernel_impl.h"
#include "tests/orchestrator/fake_engine.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/env.h"

namespace query_test {

using json = lsp::json;
using namespace std::chrono_literals;

class QueryTest : public ::testing::Test {
 protected:
  // The params of a request; no value holds the request unanswered.
  using Answer = std::function<std::optional<json>(const json& params)>;

  QueryTest() {
    std::filesystem::create_directories(dir.path("root"));
    std::filesystem::create_directories(dir.path("cache"));
    root = base::canonical_path(dir.path("root"));
    env = std::make_unique<os::env::detail::ScopedVariables>(
        std::initializer_list<std::pair<std::string_view, std::optional<std::string>>>{
            {"MARNEL_CACHE_DIR", base::canonical_path(dir.path("cache"))}});
  }
  ~QueryTest() override {
    if (kernel) EXPECT_TRUE(kernel->wait_until([&] { return !kernel->workspace().model_loading(); }, 60000));
    view_.reset();
    kernel.reset();
  }

  // Writes the file under the root and lists it in compile_commands.json.
  std::string write(const std::string& name, const std::string& text, bool compiled = true) {
    std::string path = root + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    if (compiled) {
      sources.push_back(name);
      json database = json::array();
      for (const auto& source : sources)
        database.push_back({{"directory", root},
                            {"file", source},
                            {"arguments", {"clang++-22", "-std=c++23", "-c", source, "-o", source + ".o"}}});
      std::ofstream(root + "/compile_commands.json") << database.dump(2);
    }
    return path;
  }

  // Starts the kernel and lets its project model load.
  ai::query::View& start(bool with_core = true) {
    orchestrator::KernelOptions options;
    options.root = root;
    options.serves_one_command = true;
    options.session.engine_name = with_core ? "clangd" : "none";
    options.session.discover_compilers = false;
    options.session.engine_factories = [this, with_core](orchestrator::SessionOptions const&,
                                                         engine::PayloadPaths const&, bool) {
      orchestrator::EngineFactories factories;
      if (with_core) {
        factories.core = [this] {
          auto engine = std::make_unique<fake::FakeEngine>("clangd", fake::core_methods());
          // Diagnostics are not awaited unless the test publishes them.
          engine->claim = [this](engine::RequestView const& request) {
            return serves_diagnostics || request.method != "textDocument/diagnostic";
          };
          engine->answer = [this](engine::RequestView const& request, json const&) -> std::optional<engine::Answer> {
            std::string method(request.method);
            asked.push_back({method, *request.params});
            auto it = answers.find(method);
            if (it == answers.end()) return engine::Answer::result(nullptr);
            auto given = it->second(*request.params);
            if (!given) return std::nullopt;
            return engine::Answer::result(std::move(*given));
          };
          core = engine.get();
          return engine;
        };
      }
      return factories;
    };
    kernel = orchestrator::Kernel::start(options);
    kernel->wait_settled(60000);
    // The stand-in reports no indexing progress; the queries would give it
    // five seconds to begin on every name search.
    if (with_core) kernel->impl().sink.progress_begun = 1;
    view_ = std::make_unique<ai::query::View>(*kernel);
    return *view_;
  }

  ai::query::View& view() { return *view_; }
  static ai::query::Deadline soon(std::chrono::milliseconds ms = 10s) { return ai::query::Clock::now() + ms; }
  std::string uri(const std::string& name) const {
    return base::path_to_uri(name.starts_with("/") ? name : root + "/" + name, base::host_path_style());
  }
  // The methods the stand-in was asked, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& [method, params] : asked) out.push_back(method);
    return out;
  }

  static json range(int line, int character, int end_line, int end_character) {
    return json{{"start", {{"line", line}, {"character", character}}},
                {"end", {{"line", end_line}, {"character", end_character}}}};
  }
  json location(const std::string& name, int line, int character, int end_character) const {
    return json{{"uri", uri(name)}, {"range", range(line, character, line, end_character)}};
  }

  test::TempDir dir;
  std::string root;
  std::unique_ptr<os::env::detail::ScopedVariables> env;
  std::vector<std::string> sources;
  std::map<std::string, Answer> answers;
  std::vector<std::pair<std::string, json>> asked;
  bool serves_diagnostics = false;
  fake::FakeEngine* core = nullptr;
  std::unique_ptr<orchestrator::Kernel> kernel;

 private:
  std::unique_ptr<ai::query::View> view_;
};

}  // namespace query_test
