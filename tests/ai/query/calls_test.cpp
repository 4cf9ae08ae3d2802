// References and calls over a stand-in core engine: the sites sorted,
// without repeats, capped and grouped; callers placed in the innermost
// function of their file's outline; callees from the outgoing calls, named
// once when the engine already qualifies them; the failure texts; and the
// files an engine that cannot see uses across modules leaves unsearched.
#include "ai/query/symbols.h"
#include "tests/ai/query/support.h"

namespace {

using namespace query_test;
using ai::query::CallDirection;
using ai::query::SymbolTarget;

// f is declared on line 0 and called three times in g and once at file scope.
constexpr char const* SOURCE =
    "int f();\n"                             // 0
    "namespace ui { struct W { int g() {\n"  // 1
    "  return f() + f() +\n"                 // 2
    "         f(); } }; }\n"                 // 3
    "int x = f();\n";                        // 4

class CallsTest : public QueryTest {
 protected:
  void SetUp() override {
    write("a.cpp", SOURCE);
    answers["workspace/symbol"] = [this](json const&) {
      return json::array(
          {{{"name", "f"}, {"containerName", ""}, {"kind", 12}, {"location", location("a.cpp", 0, 4, 5)}}});
    };
    answers["textDocument/symbolInfo"] = [this](json const&) {
      return json::array({{{"usr", "c:@F@f#"}, {"name", "f"}, {"declarationRange", location("a.cpp", 0, 4, 5)}}});
    };
    // g's range ends exactly where its last call starts.
    answers["textDocument/documentSymbol"] = [](json const&) {
      json g{{"name", "g"},
             {"kind", 6},
             {"range", range(1, 26, 3, 9)},
             {"selectionRange", range(1, 30, 1, 31)},
             {"children", json::array({{{"name", "tmp"}, {"kind", 13}, {"range", range(2, 0, 2, 20)}}})}};
      json w{{"name", "W"}, {"kind", 23}, {"range", range(1, 15, 3, 17)}, {"children", json::array({g})}};
      return json::array({{{"name", "ui"}, {"kind", 3}, {"range", range(1, 0, 3, 19)}, {"children", json::array({w})}},
                          {{"name", "x"}, {"kind", 13}, {"range", range(4, 0, 4, 12)}}});
    };
    answers["textDocument/references"] = [this](json const& params) {
      json sites = json::array({location("a.cpp", 3, 9, 10), location("a.cpp", 2, 9, 10), location("a.cpp", 2, 9, 10),
                                location("a.cpp", 4, 8, 9), location("a.cpp", 2, 15, 16),
                                json{{"uri", "https://elsewhere/a.cpp"}, {"range", range(0, 0, 0, 1)}}});
      if (params["context"]["includeDeclaration"] == true) sites.push_back(location("a.cpp", 0, 4, 5));
      return sites;
    };
    start();
  }
};

TEST_F(CallsTest, references_are_sorted_without_repeats_capped_and_grouped) {
  auto all = ai::query::find_references(view(), {.name = "f"}, true, 200, soon());
  ASSERT_TRUE(all) << all.error().message;
  json out = ai::query::to_json(*all);
  EXPECT_EQ(out["total"], 5);
  EXPECT_EQ(out["truncated"], false);
  ASSERT_EQ(out["groups"].size(), 1u);
  EXPECT_FALSE(out["groups"][0].contains("module"));
  std::vector<std::pair<int, int>> sites;
  for (auto const& site : out["groups"][0]["references"]) sites.emplace_back(site["line"], site["column"]);
  EXPECT_EQ(sites, (std::vector<std::pair<int, int>>{{1, 5}, {3, 10}, {3, 16}, {4, 10}, {5, 9}}));
  EXPECT_EQ(out["scope"], (json{{"searchedFiles", 1}, {"complete", true}, {"unsearched", json::array()}}));

  auto capped = ai::query::find_references(view(), {.name = "f"}, false, 2, soon());
  EXPECT_EQ(capped->total, 4u);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->groups[0].references.size(), 2u);
  EXPECT_EQ(capped->groups[0].references[0].line, 3);

  answers["textDocument/references"] = [](json const&) { return std::nullopt; };
  auto late = ai::query::find_references(view(), {.name = "f"}, false, 2, soon(1500ms));
  EXPECT_EQ(late.error().message, "the engines did not answer textDocument/references in time");
}

// While clangd waits out a crash loop it answers no references however long
// it is waited for: the answer comes without asking it, found nothing, and
// says it is incomplete and why.
TEST_F(CallsTest, references_while_the_engine_is_down_are_an_incomplete_answer_at_once) {
  answers["textDocument/references"] = [](json const&) { return std::nullopt; };
  core->accepting = false;
  core->issues = {{"engine-crash-loop", "clangd exited 3 times in five minutes", "marnel.restartClangd", "engine"}};
  auto found = ai::query::find_references(view(), {.name = "f"}, true, 200, soon(3s));
  ASSERT_TRUE(found) << found.error().message;
  json out = ai::query::to_json(*found);
  EXPECT_EQ(out["total"], 0);
  EXPECT_EQ(out["scope"], (json{{"searchedFiles", 0},
                                {"complete", false},
                                {"unsearched", {"a.cpp"}},
                                {"reason", "the answer is incomplete: clangd exited 3 times in five minutes"}}));
  EXPECT_EQ(std::ranges::count(methods(), "textDocument/references"), 0);
}

TEST_F(CallsTest, callers_are_the_innermost_functions_around_the_references) {
  auto calls = ai::query::find_calls(view(), {.name = "f"}, CallDirection::callers, 100, soon());
  ASSERT_TRUE(calls) << calls.error().message;
  json out = ai::query::to_json(*calls);
  EXPECT_EQ(out["direction"], "callers");
  EXPECT_EQ(out["total"], 1);  // the file-scope call has no caller
  ASSERT_EQ(out["calls"].size(), 1u);
  json const& caller = out["calls"][0];
  EXPECT_EQ(caller["symbol"], (json{{"name", "g"},
                                    {"qualifiedName", "ui::W::g"},
                                    {"kind", "method"},
                                    {"definition",
                                     {{"file", "a.cpp"},
                                      {"line", 2},
                                      {"column", 31},
                                      {"endLine", 2},
                                      {"endColumn", 32},
                                      {"text", "namespace ui { struct W { int g() {"}}}}));
  ASSERT_EQ(caller["sites"].size(), 3u);  // the one at the range's end included
  EXPECT_EQ(caller["sites"][2]["line"], 4);
  // One outline per file, however many references it holds.
  EXPECT_EQ(std::ranges::count(methods(), std::string("textDocument/documentSymbol")), 1);
}

TEST_F(CallsTest, callees_come_from_the_outgoing_calls) {
  answers["textDocument/prepareCallHierarchy"] = [this](json const&) {
    return json::array({{{"name", "f"},
                         {"kind", 12},
                         {"uri", uri("a.cpp")},
                         {"range", range(0, 0, 0, 8)},
                         {"selectionRange", range(0, 4, 0, 5)}}});
  };
  answers["callHierarchy/outgoingCalls"] = [this](json const&) {
    auto to = [&](char const* name, char const* detail, int line) {
      return json{{"name", name},
                  {"kind", 6},
                  {"detail", detail},
                  {"uri", uri("a.cpp")},
                  {"selectionRange", range(line, 0, line, 1)}};
    };
    return json::array({{{"to", to("f", "ui::Widget::f", 0)}, {"fromRanges", json::array({range(2, 9, 2, 10)})}},
                        {{"to", to("g", "ns::", 1)}, {"fromRanges", json::array()}},
                        {{"to", to("h", "", 2)}, {"fromRanges", json::array()}},
                        {{"to", {{"name", "lost"}}}, {"fromRanges", json::array()}}});
  };
  auto calls = ai::query::find_calls(view(), {.name = "f"}, CallDirection::callees, 2, soon());
  ASSERT_TRUE(calls) << calls.error().message;
  EXPECT_EQ(calls->total, 3u);
  EXPECT_TRUE(calls->truncated);
  std::vector<std::string> names;
  for (auto const& call : calls->calls) names.push_back(call.symbol.qualified_name);
  EXPECT_EQ(names, (std::vector<std::string>{"ui::Widget::f", "ns::g"}));
  EXPECT_EQ(calls->calls[0].sites.at(0).line, 3);
  EXPECT_EQ(ai::query::to_json(*calls)["scope"]["searchedFiles"], 1);

  struct Case {
    std::optional<json> prepared;
    std::optional<json> outgoing;
    std::string message;
  };
  Case const failures[] = {
      {json::array(), json::array(), "f is not something that calls"},
      {json(), json::array(), "f is not something that calls"},
      {std::nullopt, json::array(), "the engines did not answer textDocument/prepareCallHierarchy in time"},
      {json::array({{{"name", "f"}}}), std::nullopt, "the engines did not answer the call hierarchy in time"},
  };
  for (auto const& c : failures) {
    answers["textDocument/prepareCallHierarchy"] = [&](json const&) { return c.prepared; };
    answers["callHierarchy/outgoingCalls"] = [&](json const&) { return c.outgoing; };
    auto failed = ai::query::find_calls(view(), {.name = "f"}, CallDirection::callees, 2, soon(1500ms));
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().message, c.message);
  }
}

}  // namespace

// f is exported by module m, defined in its implementation unit and used in
// a file that imports it.
class ModuleUsesTest : public QueryTest {
 protected:
  void SetUp() override {
    write("m.cppm", "export module m;\nexport int f();\n");
    write("m.cpp", "module m;\nint f() { return 1; }\n");
    write("use.cpp", "import m;\nint g() { return f(); }\n");
    answers["workspace/symbol"] = [this](json const&) {
      return json::array(
          {{{"name", "f"}, {"containerName", ""}, {"kind", 12}, {"location", location("m.cppm", 1, 11, 12)}}});
    };
    answers["textDocument/symbolInfo"] = [this](json const&) {
      return json::array({{{"usr", "c:@F@f#"}, {"name", "f"}, {"declarationRange", location("m.cppm", 1, 11, 12)}}});
    };
    answers["textDocument/references"] = [this](json const&) {
      return json::array({location("m.cppm", 1, 11, 12), location("m.cpp", 1, 4, 5), location("use.cpp", 1, 17, 18)});
    };
    start();
  }
};

// Files the compiler has not built when the search's share of the time is
// up are not searched, and the answer says so instead of running out of time.
TEST_F(ModuleUsesTest, files_not_built_in_time_are_named_and_the_engine_is_still_asked) {
  serves_diagnostics = true;
  core->given_traits.finds_uses_across_modules = true;
  auto found = ai::query::find_references(view(), {.name = "f"}, true, 200, soon(1s));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->total, 3u);
  EXPECT_EQ(ai::query::to_json(*found)["scope"], (json{{"searchedFiles", 0},
                                                       {"complete", false},
                                                       {"unsearched", {"m.cppm", "m.cpp", "use.cpp"}},
                                                       {"reason", "3 of 3 files were not built in time"}}));

  core->given_traits.finds_uses_across_modules = false;
  auto blind = ai::query::find_references(view(), {.name = "f"}, true, 200, soon(1s));
  ASSERT_TRUE(blind) << blind.error().message;
  EXPECT_EQ(ai::query::to_json(*blind)["scope"],
            (json{{"searchedFiles", 0},
                  {"complete", false},
                  {"unsearched", {"m.cpp", "use.cpp", "m.cppm"}},
                  {"reason", "clangd does not find every use across modules; 3 of 3 files were not built in time"}}));
}

// A file the engine does not take now (set aside on a warm start, say) has
// no fresh diagnostics to wait for, and nothing in it is searched: the
// answer names it rather than pass for complete.
TEST_F(ModuleUsesTest, a_file_the_engine_does_not_take_is_named_unsearched) {
  core->given_traits.finds_uses_across_modules = true;
  core->claim = [](engine::RequestView const& request) {
    return request.method != "textDocument/diagnostic" && !request.path.ends_with("use.cpp");
  };
  auto found = ai::query::find_references(view(), {.name = "f"}, true, 200, soon());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(ai::query::to_json(*found)["scope"], (json{{"searchedFiles", 2},
                                                       {"complete", false},
                                                       {"unsearched", {"use.cpp"}},
                                                       {"reason", "1 of 3 files are kept from the engine now"}}));
}

TEST_F(ModuleUsesTest, an_engine_blind_across_modules_names_the_files_it_cannot_search) {
  auto blind = ai::query::find_references(view(), {.name = "f"}, true, 200, soon());
  ASSERT_TRUE(blind) << blind.error().message;
  EXPECT_EQ(blind->total, 3u);  // what the engine did find is kept
  json const incomplete{{"searchedFiles", 1},
                        {"complete", false},
                        {"unsearched", {"m.cpp", "use.cpp"}},
                        {"reason", "clangd does not find every use across modules"}};
  EXPECT_EQ(ai::query::to_json(*blind)["scope"], incomplete);
  auto callers = ai::query::find_calls(view(), {.name = "f"}, CallDirection::callers, 100, soon());
  ASSERT_TRUE(callers) << callers.error().message;
  EXPECT_EQ(ai::query::to_json(*callers)["scope"], incomplete);

  core->given_traits.finds_uses_across_modules = true;
  auto seeing = ai::query::find_references(view(), {.name = "f"}, true, 200, soon());
  ASSERT_TRUE(seeing) << seeing.error().message;
  EXPECT_EQ(ai::query::to_json(*seeing)["scope"],
            (json{{"searchedFiles", 3}, {"complete", true}, {"unsearched", json::array()}}));
}

namespace {

// A header that 65 sources include: its includers share the bound of the
// module neighbourhood, so the search opens 48 of them beside the header
// itself, names the others unsearched, and the header stays open for the
// engine to be asked in.
TEST_F(QueryTest, a_headers_includers_keep_the_bound_of_the_search) {
  write("h.h", "int f();\n", false);
  for (int i = 0; i < 65; ++i)
    write(std::format("u{:02}.cpp", i), std::format("#include \"h.h\"\nint g{}() {{ return f(); }}\n", i));
  answers["workspace/symbol"] = [this](json const&) {
    return json::array({{{"name", "f"}, {"containerName", ""}, {"kind", 12}, {"location", location("h.h", 0, 4, 5)}}});
  };
  answers["textDocument/symbolInfo"] = [this](json const&) {
    return json::array({{{"usr", "c:@F@f#"}, {"name", "f"}, {"declarationRange", location("h.h", 0, 4, 5)}}});
  };
  bool header_open = false;
  answers["textDocument/references"] = [&](json const&) {
    header_open = kernel->is_open(root + "/h.h");
    return json::array({location("h.h", 0, 4, 5), location("u00.cpp", 1, 18, 19)});
  };
  start();
  auto found = ai::query::find_references(view(), {.name = "f"}, true, 200, soon());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(header_open);
  EXPECT_EQ(found->total, 2u);
  EXPECT_EQ(found->scope.searched_files, ai::query::MOST_SEARCHED_FILES + 1);
  EXPECT_EQ(found->scope.unsearched.size(), 65 - ai::query::MOST_SEARCHED_FILES);
  EXPECT_FALSE(found->scope.complete());
}

}  // namespace
