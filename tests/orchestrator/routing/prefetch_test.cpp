// Places asked ahead of the user: which one comes next, and which are
// passed over (outside function bodies, in comments, already answered,
// found empty since the last change).
#include <gtest/gtest.h>

#include "orchestrator/routing/answering.h"

namespace {

using orchestrator::answering::Layer;
using orchestrator::answering::Settings;
using json = lsp::json;

Layer memory_layer() {
  Settings settings;
  settings.cache = "memory";
  return Layer(settings, "", "", {});
}

std::optional<base::Position> place(Layer const& layer, std::string const& text, std::int32_t line = 0) {
  return layer.prefetch_place("file:///a.cpp", text, {line, 0}, "fp");
}

TEST(PrefetchPlaces, member_and_qualified_places_inside_function_bodies_only) {
  struct Case {
    std::string text;
    std::optional<base::Position> expected;
  };
  std::vector<Case> cases{
      {"", std::nullopt},
      {".", std::nullopt},
      {"void f() { a.b; }", base::Position{0, 13}},
      {"void f() { p->q; }", base::Position{0, 14}},
      {"void f() { ns::g(); }", base::Position{0, 15}},
      {"void f() { g(x...y); }", std::nullopt},
      {"void f() { double d = 1.5; }", std::nullopt},
      {"class Foo {\n  Bar b = a.b;\n};\n", std::nullopt},
      {"class Foo {\n  void m() { a.b; }\n};\n", base::Position{1, 15}},
      {"void f() {\n  // a.b\n}\n", std::nullopt},
      {"void f() {\n#if A.b\n}\n", std::nullopt},
  };
  Layer layer = memory_layer();
  for (auto const& c : cases) EXPECT_EQ(place(layer, c.text), c.expected) << c.text;
}

TEST(PrefetchPlaces, nearest_line_first_and_text_order_between_equals) {
  // Candidates at distances 5, 0 and 5 from line 5.
  std::string text = "void f() {\n a.x;\n\n\n\n b.y;\n\n\n\n\n c.z;\n}\n";
  Layer layer = memory_layer();
  EXPECT_EQ(place(layer, text, 5), (base::Position{5, 3}));
  // Once the nearest is found empty the first of the two equals follows,
  // then the second.
  auto asked_at = [&](base::Position p) {
    json params{{"position", {{"line", p.line}, {"character", p.character}}}};
    return *layer.read("textDocument/completion", "file:///a.cpp", "/a.cpp", text, params, "fp");
  };
  layer.prefetch_came_back_empty(asked_at({5, 3}));
  EXPECT_EQ(place(layer, text, 5), (base::Position{1, 3}));
  layer.prefetch_came_back_empty(asked_at({1, 3}));
  EXPECT_EQ(place(layer, text, 5), (base::Position{10, 3}));
}

TEST(PrefetchPlaces, an_empty_record_lasts_until_any_change_and_the_map_is_bounded) {
  std::string text = "void f() { a.b; }";
  Layer layer = memory_layer();
  json params{{"position", {{"line", 0}, {"character", 13}}}};
  auto asked = *layer.read("textDocument/completion", "file:///a.cpp", "/a.cpp", text, params, "fp");
  layer.prefetch_came_back_empty(asked);
  EXPECT_FALSE(place(layer, text));
  layer.changed("/other.cpp");
  EXPECT_EQ(place(layer, text), (base::Position{0, 13}));

  // An answered place is passed over too.
  layer.keep(asked, json::array({json{{"label", "b"}}}), std::nullopt, 1);
  EXPECT_FALSE(place(layer, text));

  // The 4,097th record empties the map before it is added.
  Layer bounded = memory_layer();
  auto empty_one = bounded.read("textDocument/completion", "file:///a.cpp", "/a.cpp", text, params, "fp");
  bounded.prefetch_came_back_empty(*empty_one);
  for (std::size_t i = 1; i < Layer::MOST_EMPTY_PREFETCHES; ++i) {
    auto other = *empty_one;
    other.k1 = std::format("k{}", i);
    bounded.prefetch_came_back_empty(other);
  }
  EXPECT_FALSE(place(bounded, text));
  auto last = *empty_one;
  last.k1 = "last";
  bounded.prefetch_came_back_empty(last);
  EXPECT_EQ(place(bounded, text), (base::Position{0, 13}));
}

}  // namespace
