// Engine selection, budgets, merging and the announced capabilities.
#include <gtest/gtest.h>

#include "orchestrator/routing/routing.h"
#include "tests/orchestrator/fake_engine.h"

namespace {

using namespace orchestrator;
using fake::FakeEngine;

// Views made below keep the address of this value, so it has to outlive them; at namespace scope
// it lives as long as the program.
json const NO_PARAMS;

// Path and text are fixed because the selection tests vary the method alone. The view refers to
// the caller's characters, which is fine for the string literals passed here.
engine::RequestView view(std::string_view method) { return {method, &NO_PARAMS, "/w/a.cpp", ""}; }

TEST(SelectEngines, orders_chains_and_fans_out_by_role) {
  FakeEngine native("marnel", fake::native_methods());
  FakeEngine core("clangd", fake::core_methods());
  // The null entry stands for an engine that isn't there. Selection has to skip it and still keep
  // the order of the others.
  std::vector<engine::Engine*> engines{&native, nullptr, &core};

  // A selection has two lists, and for these methods one of them is filled: `chain` for
  // definition, `merged` for documentSymbol, where both engines contribute to one answer.
  auto definition = select_engines(engines, view("textDocument/definition"));
  EXPECT_EQ(definition.chain, (std::vector<engine::Engine*>{&native, &core}));
  EXPECT_TRUE(definition.merged.empty());

  auto symbols = select_engines(engines, view("textDocument/documentSymbol"));
  EXPECT_EQ(symbols.merged, (std::vector<engine::Engine*>{&native, &core}));
  EXPECT_TRUE(symbols.chain.empty());

  auto references = select_engines(engines, view("textDocument/references"));
  EXPECT_EQ(references.chain, std::vector<engine::Engine*>{&core});

  // `claim` lets an engine refuse a single request although its method table lists the method.
  // From here on the native engine refuses everything, so the core is left alone in the chain.
  native.claim = [](engine::RequestView const&) { return false; };
  EXPECT_EQ(select_engines(engines, view("textDocument/definition")).chain, std::vector<engine::Engine*>{&core});
  EXPECT_TRUE(select_engines({}, view("textDocument/definition")).chain.empty());

  // Covered is whether any engine lists the method, claimed now or not: a
  // method nobody lists is unknown, one whose engine is away is not.
  EXPECT_TRUE(select_engines(engines, view("textDocument/definition")).covered);
  EXPECT_FALSE(select_engines({}, view("textDocument/definition")).covered);
  std::vector<engine::Engine*> native_only{&native};
  EXPECT_FALSE(select_engines(native_only, view("marnel/unknown")).covered);
  // Now both engines refuse. The chain is empty, yet `covered` stays true, which lets a caller
  // tell an engine that is away from a method that doesn't exist.
  core.claim = [](engine::RequestView const&) { return false; };
  auto away = select_engines(engines, view("textDocument/references"));
  EXPECT_TRUE(away.chain.empty());
  EXPECT_TRUE(away.covered);
}

TEST(SelectEngines, an_exact_entry_beats_a_star_and_fallbacks_come_last) {
  // An entry is method, role and priority. Engine "a" has two that fit hover, its exact one and
  // the star, and the star alone for other methods.
  FakeEngine star_first("a", {{"*", engine::Role::merge, 5}, {"textDocument/hover", engine::Role::fallback, 50}});
  FakeEngine plain("b", {{"*", engine::Role::primary, 1}});
  FakeEngine same("c", {{"*", engine::Role::primary, 1}});
  std::vector<engine::Engine*> engines{&star_first, &plain, &same};
  // The exact fallback entry of "a" wins over its "*" merge entry, so there
  // is no fan-out; its priority does not put it before the primaries.
  EXPECT_EQ(select_engines(engines, view("textDocument/hover")).chain,
            (std::vector<engine::Engine*>{&plain, &same, &star_first}));
  // For definition "a" has its "*" merge entry, and one merging engine is enough to turn the whole
  // selection into a fan-out: the two primaries join `merged` and `chain` is not used. Priority 5
  // goes before 1, and "b" and "c", equal at 1, keep their order in the engine list.
  EXPECT_EQ(select_engines(engines, view("textDocument/definition")).merged,
            (std::vector<engine::Engine*>{&star_first, &plain, &same}));
}

TEST(SelectEngines, an_entry_covers_its_methods_row_and_only_a_name_without_one_is_compared) {
  FakeEngine merging("a", {{"textDocument/hover", engine::Role::merge, 0},
                           {"textDocument/symbolInfo", engine::Role::merge, 0},
                           {"*", engine::Role::primary, 0}});
  FakeEngine plain("b", {{"*", engine::Role::primary, 0}});
  std::vector<engine::Engine*> engines{&merging, &plain};
  std::vector<engine::Engine*> const both{&merging, &plain};
  // The row the request came with decides, whatever its name is spelled as.
  engine::RequestView const hover(lsp::traits_of(lsp::Method::hover), "hover", &NO_PARAMS, "/w/a.cpp", "");
  // The view carries the hover row but the name "hover", which equals no entry as text. It still
  // finds the "textDocument/hover" merge entry, so the match was made by row.
  EXPECT_EQ(select_engines(engines, hover).merged, both);
  // symbolInfo has no row, so its name is compared with the entry's text and finds the merge
  // entry. otherInfo matches neither way and falls to "*", where both engines are primary, so the
  // result is a chain.
  EXPECT_EQ(select_engines(engines, view("textDocument/symbolInfo")).merged, both);
  EXPECT_EQ(select_engines(engines, view("textDocument/otherInfo")).chain, both);
}

TEST(AnswerBudget, is_a_fixed_table_compared_exactly) {
  EXPECT_EQ(answer_budget("textDocument/completion"), std::chrono::milliseconds(1000));
  EXPECT_EQ(answer_budget("textDocument/hover"), std::chrono::milliseconds(2000));
  EXPECT_EQ(answer_budget("textDocument/implementation"), std::chrono::milliseconds(10000));
  // A method outside the table gets no budget at all, not a default one. The capital C below shows
  // that the comparison respects case.
  EXPECT_EQ(answer_budget("textDocument/references"), std::nullopt);
  EXPECT_EQ(answer_budget("textDocument/Completion"), std::nullopt);
}

TEST(RepeatedLocations, each_uri_and_range_is_kept_once_in_first_seen_order) {
  // Every location spans columns 4 to 7 of one line, so two of them are equal exactly when uri and
  // line are.
  auto at = [](char const* uri, int line) {
    return json{
        {"uri", uri},
        {"range", {{"start", {{"line", line}, {"character", 4}}}, {"end", {{"line", line}, {"character", 7}}}}}};
  };
  json list = json::array({at("file:///a.cpp", 1), at("file:///b.cpp", 1), at("file:///a.cpp", 1),
                           at("file:///a.cpp", 2), "odd", at("file:///b.cpp", 1)});
  EXPECT_TRUE(drop_repeated_locations(list));
  EXPECT_EQ(list, json::array({at("file:///a.cpp", 1), at("file:///b.cpp", 1), at("file:///a.cpp", 2), "odd"}));
  // The return value says whether something was dropped, so a second pass over the same list gives
  // false.
  EXPECT_FALSE(drop_repeated_locations(list));
  // A single location is an object, not a list, and must come back unchanged.
  json other = json{{"uri", "file:///a.cpp"}};
  EXPECT_FALSE(drop_repeated_locations(other));
  EXPECT_EQ(other, json({{"uri", "file:///a.cpp"}}));
}

TEST(MergeResults, joins_by_method) {
  using Answers = std::vector<std::pair<std::string, json>>;
  EXPECT_EQ(merge_results("textDocument/hover", Answers{{"marnel", "n"}}), "n");
  // A null answer is passed over, so the first engine with something to say provides the hover.
  EXPECT_EQ(merge_results("textDocument/hover", Answers{{"clangd", nullptr}, {"marnel", "n"}}), "n");
  // Arrays are joined in the order of the answers. On the next line the first answer is an object,
  // which can't be joined with a list, so it is returned as it is and the second answer is left
  // out.
  EXPECT_EQ(merge_results("x", Answers{{"a", {1}}, {"b", {2, 3}}}), json({1, 2, 3}));
  EXPECT_EQ(merge_results("x", Answers{{"a", {{"k", 1}}}, {"b", {2}}}), json({{"k", 1}}));
  // Workspace symbols put marnel's entries first even though clangd's answer is first in the list.
  // With nothing but null the result is an empty array, not null.
  EXPECT_EQ(merge_results("workspace/symbol", Answers{{"clangd", {"c"}}, {"marnel", {"n"}}}), json({"n", "c"}));
  EXPECT_EQ(merge_results("workspace/symbol", Answers{{"clangd", nullptr}}), json::array());

  // An entry with "location" belongs to the flat symbol form, which can't be mixed with the nested
  // one, so the module symbols are left out. Without "location" the second argument's symbols go
  // in front of the first's.
  json flat = json::array({{{"name", "f"}, {"location", json::object()}}});
  EXPECT_EQ(merge_document_symbols(flat, json::array({{{"name", "m"}}})), flat);
  EXPECT_EQ(merge_document_symbols(json::array({{{"name", "f"}}}), json::array({{{"name", "m"}}})),
            json::array({{{"name", "m"}}, {{"name", "f"}}}));
  EXPECT_EQ(merge_document_symbols(nullptr, json::array()), json::array());
}

TEST(MergeResults, semantic_tokens_come_out_as_one_ordered_list) {
  // Native: a token at line 0 col 0; engine: line 0 col 4 and line 2 col 1.
  json native{{"data", {0, 0, 3, 1, 0}}};
  // Each token is five numbers: line and start column relative to the token before, length, type
  // and modifiers. Merging must therefore decode to absolute positions, sort and encode again.
  // Here the native token at column 0 comes first, so the engine's first token keeps its column
  // step of 4 - 0 and its second its line step of 2.
  json engine{{"data", {0, 4, 2, 5, 0, 2, 1, 1, 5, 0}}};
  json merged = merge_results("textDocument/semanticTokens/full", {{{"clangd", engine}, {"marnel", native}}});
  EXPECT_EQ(merged, json({{"data", {0, 0, 3, 1, 0, 0, 4, 2, 5, 0, 2, 1, 1, 5, 0}}}));
  EXPECT_EQ(merge_results("textDocument/semanticTokens/full", {}), nullptr);
}

TEST(MergeDiagnostics, module_diagnostics_hide_engine_ones_at_the_same_range) {
  json range{{"start", {{"line", 1}, {"character", 0}}}, {"end", {{"line", 1}, {"character", 2}}}};
  // The first diagnostic shares its range with the module's and is hidden by it. The second has no
  // range to compare, so it survives, goes after the module's, and gets the label added to its
  // source.
  json first = json::array({{{"range", range}, {"message", "engine"}}, {{"message", "no range"}, {"source", "s"}}});
  json second = json::array({{{"range", range}, {"message", "module"}}});
  json merged = merge_diagnostics(first, second, "modules");
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["message"], "module");
  EXPECT_EQ(merged[1]["source"], "s \u00b7 modules");
  // A diagnostic without a source is given "clangd" before the label is added.
  EXPECT_EQ(merge_diagnostics(json::array({{{"message", "x"}}}), nullptr, "L")[0]["source"], "clangd \u00b7 L");
  EXPECT_FALSE(merge_diagnostics(json::array({{{"message", "x"}}}), nullptr, "")[0].contains("source"));
}

TEST(MergeCapabilities, adds_the_servers_own_without_repeating_or_overriding) {
  // With null from the engine, what remains are the server's own capabilities, which gives the
  // baseline of 10 commands for the count below.
  json from_null = merge_capabilities(nullptr);
  EXPECT_EQ(from_null["executeCommandProvider"]["commands"].size(), 10u);
  EXPECT_EQ(from_null["experimental"]["cxxModules"], json({{"version", 1}, {"databaseSpec", ">=0.2 <1"}}));
  EXPECT_EQ(from_null["hoverProvider"], true);
  EXPECT_EQ(from_null["completionProvider"]["triggerCharacters"], json({".", ":"}));
  EXPECT_EQ(from_null["semanticTokensProvider"]["range"], true);
  EXPECT_EQ(from_null["workspace"]["workspaceFolders"]["changeNotifications"], true);

  // Each field tests another conflict: a false that must not be overridden, an "experimental" that
  // is not an object and has to make way for one, and a command the server also announces. The
  // commands come to 2 + 10 - 1 = 11.
  json engine{{"hoverProvider", false},
              {"experimental", "x"},
              {"executeCommandProvider", {{"commands", {"clangd.apply", "marnel.review.run"}}}}};
  json merged = merge_capabilities(engine);
  EXPECT_EQ(merged["hoverProvider"], false);
  auto const& commands = merged["executeCommandProvider"]["commands"];
  EXPECT_EQ(commands.size(), 11u);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), json("marnel.review.run")), 1);
  EXPECT_EQ(merged["experimental"]["cxxModules"]["version"], 1);
}

TEST(ClientSupports, wants_a_boolean_true) {
  EXPECT_TRUE(client_supports(json{{"experimental", {{"cxxModules", {{"status", true}}}}}}, "status"));
  // A value of another type counts as no, even a string that reads like a yes, and null
  // capabilities give false instead of an error.
  EXPECT_FALSE(client_supports(json{{"experimental", {{"cxxModules", {{"status", "yes"}}}}}}, "status"));
  EXPECT_FALSE(client_supports(nullptr, "status"));
}

}  // namespace
