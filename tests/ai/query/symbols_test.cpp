// Symbol lookup over a stand-in core engine: the routes and their failure
// texts, the name filters, merging by id, totals and truncation, the
// registry of known ids, the exported-name places when workspace/symbol
// knows nothing, and the choice of one symbol.
#include "ai/query/symbols.h"

#include <set>

#include "ai/context/interface.h"
#include "ai/query/search.h"
#include "tests/ai/query/support.h"

namespace {

using namespace query_test;
using ai::query::SymbolTarget;

constexpr char const* SHAPES =
    "export module shapes;\n"  // 0
    "export namespace ui {\n"  // 1
    "/// The area.\n"          // 2
    "int area(int w);\n"       // 3
    "}\n";

class SymbolsTest : public QueryTest {
 protected:
  // A workspace symbol entry.
  json entry(std::string const& name, std::string const& container, int kind, std::string const& file, int line,
             int character) const {
    return json{{"name", name},
                {"containerName", container},
                {"kind", kind},
                {"location", location(file, line, character, character + static_cast<int>(name.size()))}};
  }
  // symbolInfo answers by line of a file: {uri, line} -> entry.
  void symbol_infos(std::map<std::pair<std::string, int>, json> infos) {
    answers["textDocument/symbolInfo"] = [this, infos = std::move(infos)](json const& params) -> std::optional<json> {
      std::string file = params["textDocument"]["uri"];
      int line = params["position"]["line"];
      for (auto const& [key, value] : infos)
        if (uri(key.first) == file && key.second == line) return json::array({value});
      return json::array();
    };
  }
  json info(std::string const& usr, std::string const& name, std::string const& container, std::string const& file,
            int line, int character) const {
    return json{{"usr", usr},
                {"name", name},
                {"containerName", container},
                {"declarationRange", location(file, line, character, character + static_cast<int>(name.size()))}};
  }
  ai::query::Result<ai::query::Symbols> find(SymbolTarget target, ai::query::Limit limit = 20, bool describe = false) {
    return ai::query::find_symbols(view(), target, limit, describe, soon());
  }
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (auto const& [method, params] : asked)
      if (method == "workspace/symbol") out.push_back(params["query"]);
    return out;
  }
};

TEST_F(SymbolsTest, failure_texts_of_every_route) {
  write("a.cpp", "int a;\n");
  start();
  answers["textDocument/symbolInfo"] = [](json const&) { return json::array(); };
  struct Case {
    SymbolTarget target;
    std::string code, message;
  };
  std::string const a = root + "/a.cpp";
  Case const cases[] = {
      {{.file = a, .line = 1}, "not-found", "no symbol at a.cpp:1:1"},
      {{.file = a, .line = 1, .column = -4}, "not-found", "no symbol at a.cpp:1:1"},
      {{.file = "missing.cpp", .line = 2}, "invalid-arguments", "no such file: missing.cpp"},
      {{.file = a}, "invalid-arguments", "name a symbol by id, by name, or by file, line and column"},
      {{.column = 3}, "invalid-arguments", "name a symbol by id, by name, or by file, line and column"},
      {{.name = "ui::"}, "invalid-arguments", "a symbol name is empty"},
      {{.id = "#only"}, "not-found", "no symbol with identifier #only"},
      {{.id = "c:@F@gone#"}, "not-found", "no symbol with identifier c:@F@gone#"},
  };
  for (auto const& c : cases) {
    auto found = find(c.target);
    ASSERT_FALSE(found) << c.message;
    EXPECT_EQ(found.error().code, c.code);
    EXPECT_EQ(found.error().message, c.message);
  }
  // A name nothing answers is no failure; resolving it is.
  auto none = find({.name = "nothing"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 0u);
  auto resolved = ai::query::resolve_symbol(view(), {.name = "nothing"}, soon());
  EXPECT_EQ(resolved.error().message, "no symbol named nothing");

  answers["workspace/symbol"] = [](json const&) { return std::nullopt; };
  auto late = ai::query::find_symbols(view(), {.name = "held"}, 20, false, soon(300ms));
  EXPECT_EQ(ai::query::to_json(late.error()),
            (json{{"code", "timeout"}, {"message", "the engines did not answer workspace/symbol in time"}}));
}

// While clangd waits out a crash loop, an empty answer at a position is no
// proof that nothing is there: the failure says the engine is down.
TEST_F(SymbolsTest, a_position_while_the_engine_is_down_is_an_incomplete_answer) {
  write("a.cpp", "int a;\n");
  start();
  answers["textDocument/symbolInfo"] = [](json const&) { return json::array(); };
  std::string const a = root + "/a.cpp";
  struct Case {
    std::vector<engine::Issue> issues;
    std::string why;
  };
  Case const cases[] = {
      {{{"engine-crashed", "clangd exited unexpectedly", "", "engine"},
        {"engine-crash-loop", "clangd exited 3 times in five minutes", "marnel.restartClangd", "engine"}},
       "clangd exited 3 times in five minutes"},
      {{}, "clangd is not running"},
  };
  for (Case const& c : cases) {
    core->accepting = false;
    core->issues = c.issues;
    auto found = find({.file = a, .line = 1});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, "unavailable");
    EXPECT_EQ(found.error().message, "no symbol found at a.cpp:1:1, and the answer is incomplete: " + c.why);
  }
  // Serving again, the same empty answer means there is nothing there.
  core->accepting = true;
  core->issues.clear();
  EXPECT_EQ(find({.file = a, .line = 1}).error().code, "not-found");
}

TEST_F(SymbolsTest, without_a_core_engine_positions_and_ids_are_unavailable) {
  write("a.cpp", "int a;\n");
  write("shapes.cppm", SHAPES);
  start(false);
  for (SymbolTarget target : {SymbolTarget{.file = root + "/a.cpp", .line = 1}, SymbolTarget{.id = "c:@F@a#"}}) {
    auto found = find(target);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, "unavailable");
    EXPECT_EQ(found.error().message,
              "this needs the core semantic engine, and the workspace runs without one (engine none)");
  }
  // The agents' lookup answers a plain name from the module index instead.
  auto located = ai::context::locate_symbols(view(), {.name = "area"}, 20, true, soon());
  ASSERT_TRUE(located);
  ASSERT_EQ(located->symbols.size(), 1u);
  EXPECT_EQ(ai::query::to_json(located->symbols[0]), (json{{"declaration",
                                                            {{"file", "shapes.cppm"},
                                                             {"line", 4},
                                                             {"column", 5},
                                                             {"endLine", 4},
                                                             {"endColumn", 9},
                                                             {"text", "int area(int w);"}}},
                                                           {"documentation", "The area."},
                                                           {"kind", "function"},
                                                           {"module", "shapes"},
                                                           {"name", "area"},
                                                           {"qualifiedName", "ui::area"},
                                                           {"signature", "int area(int w)"}}));
}

TEST_F(SymbolsTest, names_are_filtered_by_qualifier_kind_and_module) {
  write("m.cppm", "export module m;\nexport import :p;\n");
  write("m-p.cppm", "export module m:p;\n");
  write("mx.cppm", "export module m.x;\n");
  write("o.cpp", "int f;\n");
  answers["workspace/symbol"] = [this](json const&) {
    return json::array({entry("f", "ns::inner", 12, "m.cppm", 0, 0), entry("f", "other::ns", 12, "m-p.cppm", 0, 0),
                        entry("f", "ns", 13, "mx.cppm", 0, 0), entry("f", "", 12, "o.cpp", 0, 4),
                        entry("fa", "ns", 12, "o.cpp", 0, 0), entry("m.x", "", 2, "mx.cppm", 0, 7)});
  };
  start();
  struct Case {
    SymbolTarget target;
    std::vector<std::string> files;
  };
  Case const cases[] = {
      {{.name = "f"}, {"m-p.cppm", "m.cppm", "mx.cppm", "o.cpp"}},
      {{.name = "ns::f"}, {"m-p.cppm", "mx.cppm"}},  // container is ns, or ends in ::ns
      {{.name = "inner::f"}, {"m.cppm"}},
      {{.name = "::f"}, {"m-p.cppm", "m.cppm", "mx.cppm", "o.cpp"}},
      {{.name = "f", .kind = "variable"}, {"mx.cppm"}},
      {{.name = "f", .module = "m"}, {"m-p.cppm", "m.cppm"}},  // the module and its partitions, not m.x
      {{.name = "m.x"}, {"mx.cppm"}},                          // a module only by its whole name
      {{.name = "x"}, {}},
  };
  for (auto const& c : cases) {
    auto found = find(c.target);
    ASSERT_TRUE(found) << c.target.name;
    std::vector<std::string> files;
    for (auto const& symbol : found->symbols) files.push_back(symbol.look_from()->file);
    std::ranges::sort(files);
    EXPECT_EQ(files, c.files) << c.target.name << " " << c.target.kind << " " << c.target.module;
    EXPECT_EQ(found->total, c.files.size());
  }
  // A module symbol gets no engine request of its own.
  asked.clear();
  auto module = find({.name = "m.x"});
  EXPECT_EQ(module->symbols[0].module, "m.x");
  EXPECT_EQ(methods(), (std::vector<std::string>{"workspace/symbol"}));
}

TEST_F(SymbolsTest, one_id_is_one_symbol_and_the_limit_counts_the_rest) {
  write("a.cpp", "int f();\nint f() { return 1; }\nint g;\n");
  answers["workspace/symbol"] = [this](json const&) {
    return json::array(
        {entry("f", "", 12, "a.cpp", 0, 4), entry("f", "", 12, "a.cpp", 1, 4), entry("f", "", 12, "a.cpp", 2, 4)});
  };
  symbol_infos({{{"a.cpp", 0}, info("c:@F@f#", "f", "", "a.cpp", 0, 4)},
                {{"a.cpp", 1}, info("c:@F@f#", "f", "", "a.cpp", 1, 4)},
                {{"a.cpp", 2}, info("c:@g", "f", "", "a.cpp", 2, 4)}});
  start();
  auto all = find({.name = "f"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 2u);
  ASSERT_EQ(all->symbols.size(), 2u);
  EXPECT_FALSE(all->truncated);

  asked.clear();
  auto one = find({.name = "f"}, 1);
  EXPECT_EQ(one->total, 3u);
  EXPECT_TRUE(one->truncated);
  ASSERT_EQ(one->symbols.size(), 1u);
  auto infos = std::ranges::count(methods(), std::string("textDocument/symbolInfo"));
  EXPECT_EQ(infos, 1);  // only the kept candidate is asked about

  auto ambiguous = ai::query::resolve_symbol(view(), {.name = "f"}, soon());
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().code, "ambiguous");
  EXPECT_EQ(ambiguous.error().message,
            "2 symbols are named f; name one by its id:\n"
            "  c:@F@f# function a.cpp:1\n"
            "  c:@g function a.cpp:3");
  EXPECT_EQ(ambiguous.error().candidates.size(), 2u);
}

TEST_F(SymbolsTest, the_qualified_text_is_asked_first) {
  write("a.cpp", "namespace ns { int f(); }\n");
  answers["workspace/symbol"] = [this](json const& params) {
    // A leaf alone crowds the wanted symbol out of a capped answer.
    if (params["query"] == "f") return json::array({entry("f", "zz", 12, "a.cpp", 0, 0)});
    return json::array({entry("f", "ns", 12, "a.cpp", 0, 19)});
  };
  start();
  auto found = find({.name = "ns::f"});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->symbols.size(), 1u);
  EXPECT_EQ(found->symbols[0].qualified_name, "ns::f");
  EXPECT_EQ(queries(), (std::vector<std::string>{"ns::f"}));

  asked.clear();
  (void)find({.name = "zz::f"});
  EXPECT_EQ(queries(), (std::vector<std::string>{"zz::f", "f"}));  // nothing for the whole text: the leaf
}

TEST_F(SymbolsTest, exported_names_stand_in_when_workspace_symbols_know_nothing) {
  write("shapes.cppm", SHAPES);
  answers["workspace/symbol"] = [](json const&) { return json::array(); };
  symbol_infos({{{"shapes.cppm", 3}, info("c:@N@ui@F@area#I#", "area", "ui::", "shapes.cppm", 3, 4)}});
  start();
  auto resolved = ai::query::resolve_symbol(view(), {.name = "ui::area"}, soon());
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->id, "c:@N@ui@F@area#I#");
  EXPECT_EQ(resolved->qualified_name, "ui::area");
  EXPECT_EQ(resolved->module, "shapes");

  // The registry now knows the id: a lookup by id asks at its place first.
  asked.clear();
  auto by_id = find({.id = "c:@N@ui@F@area#I#"});
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->symbols[0].declaration->line, 4);
  EXPECT_EQ(queries(), std::vector<std::string>{});

  // A name whose qualifier does not match is not taken from the exports.
  auto other = find({.name = "geo::area"});
  EXPECT_EQ(other->total, 0u);
}

// A name the module index knows is asked of the engine while its index is
// still being built, with the rest of the time, and the exports the engine
// does not know yet are added; the snapshot says the index was not done.
TEST_F(SymbolsTest, an_exported_name_is_asked_at_once_while_the_index_is_built) {
  write("shapes.cppm", SHAPES);
  write("shapes.cpp", "module shapes;\nnamespace ui {\nint area(int w) { return w; }\n}\n");
  write("legacy.cpp", "int area(int w);\n");
  struct Case {
    char const* known;  // where the engine's index has an area so far
    std::string container;
    std::vector<std::string> files;  // of the candidates found, declaration or definition
  };
  Case const cases[] = {
      // The definition in the module's own unit is the exported declaration.
      {"shapes.cpp", "ui", {"shapes.cpp"}},
      // Another symbol of that name: the export is added after it.
      {"legacy.cpp", "", {"legacy.cpp", "shapes.cppm"}},
  };
  start();
  // Begun and never ended.
  orchestrator::KernelProbe(*kernel).sink().progress.insert("index");
  for (Case const& c : cases) {
    int line = std::string(c.known) == "legacy.cpp" ? 0 : 2;
    answers["workspace/symbol"] = [](json const&) { return std::nullopt; };
    // The engine answers in a later turn of the kernel, as clangd does.
    core->on_timers = [&, c, line] {
      core->release(engine::Answer::result(json::array({entry("area", c.container, 12, c.known, line, 4)})));
    };
    // Waiting for the index would take all of this.
    auto found = ai::query::find_symbols(view(), {.name = "area"}, 20, false, soon(10min));
    ASSERT_TRUE(found) << found.error().message;
    std::vector<std::string> files;
    for (auto const& symbol : found->symbols) files.push_back(symbol.look_from()->file);
    std::ranges::sort(files);
    EXPECT_EQ(files, c.files) << c.known;
    EXPECT_EQ(found->total, c.files.size()) << c.known;
    EXPECT_TRUE(found->snapshot.indexing);
  }
}

TEST_F(SymbolsTest, a_position_is_described_and_given_its_definition) {
  write("m.cppm", "export module m;\nexport int f();\n");
  write("m.cpp", "module m;\nint f() { return 1; }\n");
  symbol_infos({{{"m.cppm", 1}, info("c:@F@f#", "f", "", "m.cppm", 1, 11)}});
  answers["textDocument/definition"] = [this](json const&) { return json::array({location("m.cpp", 1, 4, 5)}); };
  answers["textDocument/hover"] = [](json const&) {
    return json{{"contents",
                 {{"kind", "markdown"},
                  {"value", "### function `f`\n\n---\n\u2192 `int`\n\nOne.\n\n---\n```cpp\nint f()\n```"}}}};
  };
  start();
  auto found = find({.file = root + "/m.cppm", .line = 2, .column = 12});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(ai::query::to_json(found->symbols[0]), (json{{"declaration",
                                                          {{"file", "m.cppm"},
                                                           {"line", 2},
                                                           {"column", 12},
                                                           {"endLine", 2},
                                                           {"endColumn", 13},
                                                           {"text", "export int f();"}}},
                                                         {"definition",
                                                          {{"file", "m.cpp"},
                                                           {"line", 2},
                                                           {"column", 5},
                                                           {"endLine", 2},
                                                           {"endColumn", 6},
                                                           {"text", "int f() { return 1; }"}}},
                                                         {"documentation", "One."},
                                                         {"id", "c:@F@f#"},
                                                         {"kind", "function"},
                                                         {"module", "m"},
                                                         {"name", "f"},
                                                         {"qualifiedName", "f"},
                                                         {"signature", "int f()"},
                                                         {"type", "int"}}));
}

// A header read alone can be read wrongly (a concept taken for a variable):
// such an answer says it is not the compiler's own. And the engine's index
// takes a header's function for a module's of the same signature: a
// module's symbol keeps no definition outside its module.
TEST_F(SymbolsTest, a_misread_symbol_is_not_authoritative_and_a_definition_stays_in_its_module) {
  write("q.h", "template <class T>\nconcept QuantityOf = true;\n");
  write("a.cppm", "export module a;\nexport int f(int v) { return v; }\n");
  write("h.h", "inline int f(int v) { return v; }\n");
  symbol_infos({{{"q.h", 1}, info("c:@CT@QuantityOf", "QuantityOf", "", "q.h", 1, 8)},
                {{"a.cppm", 1}, info("c:@F@f#I#", "f", "", "a.cppm", 1, 11)}});
  answers["textDocument/definition"] = [this](json const&) { return json::array({location("h.h", 0, 11, 12)}); };
  answers["textDocument/hover"] = [this](json const& params) {
    bool header = params["textDocument"]["uri"] == uri("q.h");
    std::string code = header ? "int QuantityOf = <recovery-expr>" : "int f(int v)";
    return json{{"contents", {{"kind", "markdown"}, {"value", "### variable\n\n---\n```cpp\n" + code + "\n```"}}}};
  };
  start();
  auto misread = find({.file = root + "/q.h", .line = 2, .column = 9});
  ASSERT_TRUE(misread) << misread.error().message;
  EXPECT_TRUE(misread->symbols[0].misread);
  json provenance = view().take_provenance();
  EXPECT_EQ(provenance["authoritative"], false) << provenance;
  ASSERT_EQ(provenance["notAuthoritative"].size(), 1u) << provenance;
  EXPECT_EQ(provenance["notAuthoritative"][0]["note"],
            "The compiler read QuantityOf in q.h without making sense of it (int QuantityOf = <recovery-expr>); what "
            "it says of the symbol may be wrong.");

  auto exported = find({.file = root + "/a.cppm", .line = 2, .column = 12});
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_FALSE(exported->symbols[0].misread);
  EXPECT_FALSE(exported->symbols[0].definition) << exported->symbols[0].definition->file;
  EXPECT_EQ(view().take_provenance()["authoritative"], true);
}

// A unit can hold a definition of a name only where the name is one of its
// identifiers, unless the lexer cannot see all of its code.
TEST(MayDefine, a_unit_is_kept_when_it_can_spell_the_name) {
  struct Case {
    char const* text;
    char const* name;
    bool kept;
  };
  Case const cases[] = {
      {"module m;\nint area(int w) { return w; }\n", "area", true},
      {"module m;\nint total_area(int w);\n", "area", false},
      {"module m;\n// area\nchar const* s = \"area\";\n", "area", false},
      // A macro's body spells it.
      {"module m;\n#define DEFINE int area(int w) { return w; }\nDEFINE\n", "area", true},
      // Code the lexer cannot follow.
      {"module m;\n#include \"area.inc\"\n", "area", true},
      {"module m;\n#  include <parts.h>\n", "area", true},
      {"module m;\n#define NAME(a, b) a##b\nint NAME(ar, ea)(int w);\n", "area", true},
      // A stringized argument pastes nothing.
      {"module m;\n#define TEXT(a) #a\n", "area", false},
      // Names that are no plain identifier are never ruled out.
      {"module m;\n", "operator+", true},
      {"module m;\n", "~Shape", true},
      {"module m;\n", "", true},
  };
  for (Case const& c : cases)
    EXPECT_EQ(ai::query::detail::may_define(c.text, c.name), c.kept) << c.name << " in\n" << c.text;
}

// Looking up an exported name opens the units of its module that may define
// it with the declaring file, before the engine is asked, so that they are
// built side by side; a unit that cannot define it is never opened.
TEST_F(SymbolsTest, the_units_that_may_define_a_name_are_opened_with_its_declaration) {
  write("shapes.cppm", "export module shapes;\nexport import :parts;\nexport int area(int w);\n");
  write("shapes-parts.cppm", "export module shapes:parts;\n// not the area\nexport struct Box {};\n");
  write("shapes.cpp", "module shapes;\nint area(int w) { return w; }\n");
  write("shapes-more.cpp", "module shapes;\n#include \"more.inc\"\n");
  write("other.cppm", "export module other;\nexport int area2();\n");
  symbol_infos({{{"shapes.cppm", 2}, info("c:@F@area#I#", "area", "", "shapes.cppm", 2, 11)}});
  answers["workspace/symbol"] = [](json const&) { return json::array(); };
  answers["textDocument/definition"] = [this](json const&) { return json::array({location("shapes.cpp", 1, 4, 8)}); };
  std::set<std::string> open_when_asked;
  start();
  auto const symbol_info = answers["textDocument/symbolInfo"];
  answers["textDocument/symbolInfo"] = [&](json const& params) {
    for (auto const& seen : core->documents)
      if (seen.change == engine::DocumentChange::open) open_when_asked.insert(seen.uri);
    return symbol_info(params);
  };
  auto found = find({.name = "area"});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->symbols.size(), 1u);
  ASSERT_TRUE(found->symbols[0].definition);
  EXPECT_EQ(found->symbols[0].definition->file, "shapes.cpp");
  EXPECT_EQ(open_when_asked, (std::set<std::string>{uri("shapes.cppm"), uri("shapes.cpp"), uri("shapes-more.cpp")}));
  for (auto const& seen : core->documents) EXPECT_NE(seen.uri, uri("shapes-parts.cppm"));
}

}  // namespace
