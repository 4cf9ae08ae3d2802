// The query view: requests bounded by a deadline, the provenance record and
// its bounds, paths and places, and the small helpers of the module.
#include "tests/ai/query/support.h"

namespace {

using namespace query_test;
using ai::query::View;

using ViewTest = QueryTest;

TEST_F(ViewTest, a_deadline_already_past_still_sends_each_request_with_a_millisecond) {
  answers["textDocument/hover"] = [](json const&) { return json("now"); };
  View& view = start();
  auto past = ai::query::Clock::now() - 1s;
  EXPECT_EQ(view.request("textDocument/hover", json{{"textDocument", view.text_document("a.cpp")}}, past), json("now"));
  EXPECT_EQ(methods().back(), "textDocument/hover");

  // An engine that holds its answer: the millisecond runs out, nothing comes.
  answers["textDocument/hover"] = [](json const&) { return std::nullopt; };
  EXPECT_FALSE(view.request("textDocument/hover", json{{"textDocument", view.text_document("a.cpp")}}, past));
  // Settling tests its condition once.
  auto before = ai::query::Clock::now();
  view.settle(past);
  EXPECT_LT(ai::query::Clock::now() - before, 1s);
}

TEST_F(ViewTest, provenance_is_bounded_and_summarised) {
  View& view = start(false);
  EXPECT_TRUE(view.take_provenance().is_null());

  for (int i = 0; i < 257; ++i) view.accept_reply(json{{"result", i}, {"provenance", {{"authoritative", true}}}});
  json full = view.take_provenance();
  EXPECT_EQ(full, (json{{"answers", 256}, {"authoritative", true}}));
  EXPECT_TRUE(view.take_provenance().is_null());

  for (int i = 0; i < 10; ++i)
    view.accept_reply(json{{"result", i}, {"provenance", {{"authoritative", false}, {"n", i}}}});
  view.accept_reply(json{{"result", 1}, {"provenance", json::object()}});   // counts as authoritative
  view.accept_reply(json{{"result", 1}, {"provenance", "not an object"}});  // not kept
  json mixed = view.take_provenance();
  EXPECT_EQ(mixed["answers"], 11);
  EXPECT_EQ(mixed["authoritative"], false);
  ASSERT_EQ(mixed["notAuthoritative"].size(), 8u);
  EXPECT_EQ(mixed["notAuthoritative"][0]["n"], 0);
  EXPECT_EQ(mixed["notAuthoritative"][7]["n"], 7);

  EXPECT_EQ(view.accept_reply(json{{"result", 3}, {"error", {{"code", 1}}}}), json());
  EXPECT_EQ(view.accept_reply(json{{"id", 1}}), json());
}

TEST_F(ViewTest, paths_places_and_modules) {
  write("m.cppm", "export module m;\n");
  write("m-p.cppm", "export module m:p;\nexport int é_x = 1; // 😀\n");
  write("plain.cpp", "int x;\n");
  View& view = start(false);

  EXPECT_EQ(view.display(root + "/sub/a.cpp"), "sub/a.cpp");
  EXPECT_EQ(view.display("/elsewhere/a.cpp"), "/elsewhere/a.cpp");
  EXPECT_EQ(view.module_of(root + "/m-p.cppm"), "m:p");
  EXPECT_EQ(view.module_of("m.cppm"), "m");
  EXPECT_EQ(view.module_of("plain.cpp"), "");
  EXPECT_EQ(view.module_of("missing.cpp"), "");
  EXPECT_EQ(view.path_of("m.cppm"), root + "/m.cppm");

  // A link's target wins over "uri"; the column counts code points.
  auto place = view.location(json{{"uri", uri("plain.cpp")},
                                  {"range", range(0, 0, 0, 1)},
                                  {"targetUri", uri("m-p.cppm")},
                                  {"targetSelectionRange", range(1, 13, 1, 14)}});
  ASSERT_TRUE(place);
  EXPECT_EQ(spec::to_json(*place), (json{{"file", "m-p.cppm"},
                                         {"line", 2},
                                         {"column", 14},
                                         {"endLine", 2},
                                         {"endColumn", 15},
                                         {"text", "export int é_x = 1; // 😀"}}));
  EXPECT_FALSE(view.location(json{{"uri", 3}}));
  EXPECT_FALSE(view.location(json{{"uri", "not a uri"}}));
  EXPECT_FALSE(view.location(json::array()));

  auto no_start = view.location("plain.cpp", json{{"end", {{"line", 0}, {"character", 2}}}});
  EXPECT_EQ(std::pair(no_start.line, no_start.column), std::pair(1, 1));
  auto half_end = view.location("plain.cpp", json{{"start", {{"line", 0}, {"character", 1}}}, {"end", {{"line", 0}}}});
  EXPECT_FALSE(half_end.end_line);
  EXPECT_EQ(view.location("plain.cpp", nullptr).line, 1);

  EXPECT_EQ(view.lsp_position("m-p.cppm", 2, 14), (json{{"line", 1}, {"character", 13}}));
  EXPECT_EQ(view.text_document("plain.cpp"), (json{{"uri", uri("plain.cpp")}}));
  EXPECT_FALSE(view.has_core_engine());
  auto before = ai::query::Clock::now();
  view.settle_index(soon());  // no core engine: at once
  EXPECT_LT(ai::query::Clock::now() - before, 1s);
}

// Two files never show alike, and the name shown reads back to its file:
// "%" is written %25 in every name, and a byte that is no UTF-8 %XX.
TEST_F(ViewTest, shown_names_are_distinct_and_read_back) {
  struct Case {
    std::string name;
    std::string shown;
  };
  std::vector<Case> const cases = {
      {"\xff.cpp", "%FF.cpp"},    {"%FF.cpp", "%25FF.cpp"},
      {"100%.cpp", "100%25.cpp"}, {"caf\xc3\xa9.cpp", "caf\xc3\xa9.cpp"},
      {"plain.cpp", "plain.cpp"},
  };
  for (Case const& c : cases) write(c.name, "int x;\n", false);
  View& view = start(false);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(view.display(root + "/" + c.name), c.shown);
    EXPECT_EQ(view.path_of(c.shown), root + "/" + c.name);
  }
  // A name typed as it stands that reads as no escaped name is the file of
  // that name.
  EXPECT_EQ(view.path_of("100%.cpp"), root + "/100%.cpp");
  EXPECT_EQ(view.display("/elsewhere/a%b.cpp"), "/elsewhere/a%25b.cpp");
  // An escaped zero byte names no file, not the one before it.
  EXPECT_EQ(view.path_of("plain.cpp%00x"), root + "/plain.cpp%00x");
}

TEST(SymbolKinds, names_of_the_editor_kinds) {
  std::pair<std::int64_t, std::string_view> const cases[] = {
      {0, "unknown"},         {1, "file"},     {2, "module"},  {12, "function"}, {22, "enum-member"},
      {26, "type-parameter"}, {27, "unknown"}, {-1, "unknown"}};
  for (auto [kind, name] : cases) EXPECT_EQ(ai::query::symbol_kind_name(kind), name) << kind;
}

TEST(Failures, json_carries_candidates_only_when_there_are_some) {
  EXPECT_EQ(ai::query::to_json(ai::query::not_found("gone")), (json{{"code", "not-found"}, {"message", "gone"}}));
  EXPECT_EQ(ai::query::to_json(ai::query::invalid_arguments("bad"))["code"], "invalid-arguments");
  EXPECT_EQ(ai::query::to_json(ai::query::timed_out("x")),
            (json{{"code", "timeout"}, {"message", "the engines did not answer x in time"}}));
  EXPECT_EQ(ai::query::to_json({"ambiguous", "two", json::array({1})})["candidates"], json::array({1}));
}

}  // namespace
