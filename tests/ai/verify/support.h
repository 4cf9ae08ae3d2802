// A headless kernel over a temporary project for the verification tests.
// The core engine is a stand-in "compiler": whenever a document opens or
// changes it works out diagnostics from the texts the session holds, with a
// rule the test gives, and publishes them for that version through the
// session loop, as the real engine does. The project is what the test
// writes, with a compile_commands.json so that the module index knows its
// units.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/query/view.h"
#include "base/path.h"
#include "base/uri.h"
#include "tests/ai/project_kernel.h"
#include "tests/orchestrator/fake_engine.h"

namespace verify_test {

using json = lsp::json;
using namespace std::chrono_literals;

// Publishes, for every document event, the diagnostics the rule gives for the
// document's path and text, once the event comes back through the session.
class CheckingEngine final : public fake::FakeEngine {
 public:
  using Rule = std::function<json(std::string const& path, std::string_view text)>;

  explicit CheckingEngine(Rule rule) : FakeEngine("clangd", fake::core_methods()), rule_(std::move(rule)) {}

  void document(engine::DocumentEvent const& event) override {
    FakeEngine::document(event);
    if (event.change == engine::DocumentChange::close || host() == nullptr) return;
    json diagnostics = rule_(event.view.path, event.view.text);
    if (silent) return;
    host()->event_sink("clangd")(std::make_unique<fake::JsonEvent>(
        json{{"uri", event.view.uri}, {"version", event.view.version}, {"diagnostics", std::move(diagnostics)}}));
  }
  void handle_event(engine::EngineEvent& posted) override {
    FakeEngine::handle_event(posted);
    json& event = static_cast<fake::JsonEvent&>(posted).value;
    host()->publish_engine_diagnostics("clangd", event["uri"].get<std::string>(), event["diagnostics"],
                                       event["version"].get<std::int64_t>());
  }

  // Publishes nothing: an engine that never catches up.
  bool silent = false;

 private:
  Rule rule_;
};

// One LSP diagnostic on a 1-based line.
inline json diagnostic(int line, std::string message, int severity = 1) {
  return json{
      {"range", {{"start", {{"line", line - 1}, {"character", 0}}}, {"end", {{"line", line - 1}, {"character", 1}}}}},
      {"severity", severity},
      {"message", std::move(message)}};
}

// The default rule: every line holding "ERROR <message>" or "WARN <message>"
// is an error or a warning with that message.
inline json marked_lines(std::string const&, std::string_view text) {
  json out = json::array();
  int line = 1;
  for (std::string_view rest = text;; ++line) {
    std::size_t end = rest.find('\n');
    std::string_view current = rest.substr(0, end);
    for (auto [marker, severity] : {std::pair{std::string_view("ERROR "), 1}, std::pair{std::string_view("WARN "), 2}})
      if (auto at = current.find(marker); at != std::string_view::npos)
        out.push_back(diagnostic(line, std::string(current.substr(at + marker.size())), severity));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return out;
}

class VerifyTest : public project_kernel::ProjectKernelTest {
 protected:
  ai::query::View& start(bool with_core = true, bool trusted = true) {
    auto adjust = [this, trusted](orchestrator::KernelOptions& options) {
      options.session.trusted = trusted;
      options.session.zuvo = zuvo;
    };
    CoreFactory checking;
    if (with_core)
      checking = [this] {
        auto made = std::make_unique<CheckingEngine>(
            [this](std::string const& path, std::string_view text) { return rule(path, text); });
        made->claim = [this](engine::RequestView const& request) { return !refuse || !refuse(request.path); };
        core = made.get();
        return made;
      };
    auto& view = start_kernel(checking, adjust);
    view.require_authoritative(true);
    return view;
  }

  static ai::query::Deadline soon(std::chrono::milliseconds ms = 20s) { return ai::query::Clock::now() + ms; }
  // The kernel's text of a file equals its disk text.
  bool session_matches_disk(std::string const& name) {
    auto text = kernel->text(root + "/" + name);
    return text && *text == read(name) && kernel->overlays().empty();
  }

  // Runs a shell command in the root; true when it succeeded.
  bool sh(std::string const& command) const {
    std::string line = "cd '" + root + "' && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
  bool git_init() const {
    return sh(
        "git init -q -b main && git config user.email t@example.invalid && git config user.name t && "
        "git add -A && git commit -qm base");
  }

  std::string zuvo;
  CheckingEngine::Rule rule = marked_lines;
  // Paths the core engine does not take (set aside); empty takes all.
  std::function<bool(std::string_view)> refuse;
  CheckingEngine* core = nullptr;
};

}  // namespace verify_test
