// The definition finder, driven alone with a fake peer and a manual clock:
// clangd's answer that leads only to a module interface's declaration is
// held while the unit that defines it is opened and built, then clangd is
// asked again, and what it still does not know the text tells; the wait is
// bounded, and every held reply is given once clangd goes.
#include "engine/clangd/definitionfinder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lsp/jsonrpc.h"
#include "tests/engine/clangd/fake_host.h"

namespace engine::clangd {
namespace {

using namespace std::chrono_literals;
using Time = DefinitionFinder::Time;

struct FakePeer final : DefinitionFinder::Peer {
  bool open_unit(std::string const& path, std::string const&, Time) override {
    opened.push_back(path);
    return true;
  }
  void ask_again(json const&, Reply reply, Time) override { asked.push_back(std::move(reply)); }

  std::vector<std::string> opened;
  std::vector<Reply> asked;
};

struct FinderRig {
  FinderRig() {
    root = host.root_directory();
    std::ofstream(root + "/m.cppm") << "export module m;\nexport int add(int a, int b);\n";
    std::ofstream(root + "/m_impl.cpp") << "module m;\nint add(int a, int b) { return a + b; }\n";
    state.plan_tables.interface_modules[root + "/m.cppm"] = "m";
    state.plan_tables.module_sources["m"] = root + "/m.cppm";
    state.plan_tables.units_by_module["m"] = {{root + "/m_impl.cpp", false}};
    state.lifecycle.up(clock.now(), false);
    state.lifecycle.open();
    finder.start(host);
    main = &host.open("main.cpp", "import m;\nint x = add(1, 2);\n");
  }
  std::string uri(std::string const& name) const {
    return base::path_to_uri(root + "/" + name, base::host_path_style());
  }
  json location(std::string const& name, int line, int start, int end) const {
    return json::array(
        {{{"uri", uri(name)},
          {"range",
           {{"start", {{"line", line}, {"character", start}}}, {"end", {{"line", line}, {"character", end}}}}}}});
  }
  json declaration() const { return location("m.cppm", 1, 11, 14); }
  json definition() const { return location("m_impl.cpp", 1, 4, 7); }
  // clangd's first answer to a definition request from main.cpp; the reply
  // it gets, once it is given.
  std::shared_ptr<std::optional<Answer>> search(json first) {
    auto answer = std::make_shared<std::optional<Answer>>();
    json request =
        lsp::make_request(1, "textDocument/definition",
                          {{"textDocument", {{"uri", main->uri}}}, {"position", {{"line", 1}, {"character", 9}}}});
    finder.search(
        request, Answer::result(std::move(first)), [answer](Answer a) { *answer = std::move(a); }, clock.now() + 60s);
    return answer;
  }

  base::ManualClock clock;
  FakeHost host;
  FakePeer peer;
  EngineState state;
  BackgroundUnitSet background;
  DefinitionFinder finder{peer, state, background, clock.clock()};
  std::string root;
  DocumentView const* main = nullptr;
};

TEST(DefinitionFinder, a_declaration_is_held_until_the_unit_is_built_and_clangd_asked_again) {
  FinderRig rig;
  auto direct = rig.search(rig.definition());
  ASSERT_TRUE(*direct);
  EXPECT_EQ((*direct)->payload, rig.definition());
  EXPECT_TRUE(rig.peer.opened.empty());

  auto held = rig.search(rig.declaration());
  EXPECT_FALSE(*held);
  EXPECT_EQ(rig.peer.opened, std::vector<std::string>{rig.root + "/m_impl.cpp"});
  EXPECT_TRUE(rig.finder.waits_on(rig.root + "/m_impl.cpp"));
  rig.finder.unit_built(rig.root + "/m_impl.cpp");
  ASSERT_EQ(rig.peer.asked.size(), 1u);
  // clangd still knows only the declaration: the text tells the definition.
  rig.peer.asked[0](Answer::result(rig.declaration()));
  ASSERT_TRUE(*held);
  EXPECT_EQ((*held)->payload, rig.definition());
  EXPECT_TRUE(rig.finder.empty());
}

TEST(DefinitionFinder, the_wait_is_bounded_and_clangd_going_answers_what_waits) {
  FinderRig rig;
  auto timed = rig.search(rig.declaration());
  EXPECT_EQ(rig.finder.next_due(), rig.clock.now() + DefinitionFinder::SEARCH_WAIT);
  rig.clock.advance(DefinitionFinder::SEARCH_WAIT);
  rig.finder.timers(rig.clock.now());
  ASSERT_EQ(rig.peer.asked.size(), 1u);
  rig.peer.asked[0](Answer::result(rig.definition()));  // clangd found it meanwhile
  ASSERT_TRUE(*timed);
  EXPECT_EQ((*timed)->payload, rig.definition());

  // The unit is open already and not built yet: waited on, not opened again.
  rig.background.opened(rig.root + "/m_impl.cpp").name = rig.root + "/m_impl.cpp";
  auto gone = rig.search(rig.declaration());
  EXPECT_EQ(rig.peer.opened.size(), 1u);
  rig.finder.answer_all();
  ASSERT_TRUE(*gone);
  EXPECT_EQ((*gone)->payload, rig.declaration());
}

}  // namespace
}  // namespace engine::clangd
