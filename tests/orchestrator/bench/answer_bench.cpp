// Server time of a kept answer: a workspace whose core engine is slow gives
// completion, hover and definition answers it kept before, on a document of
// about 2,000 lines with a 500-item completion list. Prints the median and
// 99th percentile of the time spent in the server (routing the request,
// reading the question, looking it up and composing the reply), the engine's
// wait left out. "--quick" runs a few rounds only, as the test suite does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "orchestrator/workspaceprobe.h"
#include "tests/orchestrator/workspace_support.h"

namespace {

using json = lsp::json;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

struct Case {
  char const* name;
  char const* method;
  int line, character;
  json answer;
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  base::log::set_level(base::log::Level::error);
  int rounds = quick ? 20 : 2000;

  std::string text;
  for (int i = 0; i < 2000; ++i) text += "int value_" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  text += "void use(Widget& widget) {\n  widget.\n  value_7;\n}\n";
  json items = json::array();
  for (int i = 0; i < 500; ++i)
    items.push_back(json{{"label", "member_" + std::to_string(i)},
                         {"kind", 2},
                         {"detail", "int ()"},
                         {"sortText", std::to_string(100000 + i)}});

  fake::WorkspaceFixture f({.core = true, .native = false, .manual_clock = true});
  f.start();
  f.open("a.cpp", text);
  std::vector<Case> cases = {
      {"completion", "textDocument/completion", 2001, 9, json{{"isIncomplete", false}, {"items", items}}},
      {"hover", "textDocument/hover", 2002, 4, json{{"contents", {{"kind", "markdown"}, {"value", "int value_7"}}}}},
      {"definition", "textDocument/definition", 2002, 4,
       json::array(
           {json{{"uri", f.uri("a.cpp")},
                 {"range", {{"start", {{"line", 7}, {"character", 4}}}, {"end", {{"line", 7}, {"character", 11}}}}}}})},
  };
  orchestrator::WorkspaceProbe probe(*f.workspace);
  int id = 1;
  std::printf("kept answers, server time, %d rounds\n", rounds);
  for (Case const& c : cases) {
    json answer = c.answer;
    f.core->answer = [&](engine::RequestView const&, json const&) {
      return std::optional<engine::Answer>(engine::Answer::result(answer));
    };
    f.workspace->route_client_request(f.request(id++, c.method, "a.cpp", c.line, c.character));
    f.core->answer = [](engine::RequestView const&, json const&) { return std::optional<engine::Answer>(); };
    std::vector<double> micros;
    for (int r = 0; r < rounds; ++r) {
      int asked = id++;
      auto start = Clock::now();
      f.workspace->route_client_request(f.request(asked, c.method, "a.cpp", c.line, c.character));
      if (probe.jobs() != 0) {
        f.clock.advance_to(*probe.job_deadline(0));
        auto before_wait = Clock::now();
        auto routed = before_wait - start;
        f.workspace->handle_timers();
        micros.push_back(std::chrono::duration<double, std::micro>(routed + (Clock::now() - before_wait)).count());
      } else {
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      if (f.sink.replies_to(asked).empty()) {
        std::fprintf(stderr, "%s: no kept answer was given\n", c.name);
        return 1;
      }
      while (f.core->release(engine::Answer::result(answer))) {
      }
      f.sink.messages.clear();
    }
    std::printf("  %-10s median %8.1f us   p99 %8.1f us\n", c.name, percentile(micros, 0.5), percentile(micros, 0.99));
  }
  return 0;
}
