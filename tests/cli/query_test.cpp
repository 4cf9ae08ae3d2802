// The query command through the built program: the printed forms of every
// child on the queries fixture with clangd-22 (and the changed clangd when it
// is built), what answers of stock clangd say of uses across modules, and the
// runner's formats, failures and exit codes.
#include <algorithm>
#include <filesystem>
#include <format>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/query_run.h"
#include "tests/cli/project.h"

namespace {

using nlohmann::json;

class QueryFixture : public ::testing::Test {
 protected:
  QueryFixture() : project("queries") { project.write_database("queries"); }

  Ran query(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "query");
    return project.in_session(std::move(arguments));
  }
  // The text form of a query with the engine given.
  std::string text(std::string const& engine, std::vector<std::string> arguments) const {
    for (std::string const& option : {std::string("--format"), std::string("text"), std::string("--clangd"), engine})
      arguments.push_back(option);
    Ran ran = query(std::move(arguments));
    EXPECT_EQ(ran.code, 0) << ran.err;
    // At the default level an orderly session leaves the terminal alone,
    // however early it ends clangd: standard error holds at most the notes
    // of an answer that is not complete, which the module-uses tests read.
    std::string err;
    for (std::size_t at = 0; at < ran.err.size();) {
      std::size_t end = ran.err.find('\n', at);
      end = end == std::string::npos ? ran.err.size() : end + 1;
      if (ran.err.compare(at, 6, "note: ") != 0) err.append(ran.err, at, end - at);
      at = end;
    }
    EXPECT_EQ(err, "");
    return ran.out;
  }

  void expect_answers(std::string const& engine) const {
    EXPECT_EQ(text(engine, {"symbol", "geo::area"}),
              "function geo::area  [geo]\n"
              "  int area(const ui::Widget &widget)\n"
              "  declared at geo.cppm:7:5\n"
              "  defined at  geo.cpp:6:5\n"
              "  The area of a widget, in square units.\n");
    // By id in a fresh process: the template's name comes from its id.
    EXPECT_EQ(text(engine, {"symbol", "--id", "c:@N@ui@ST>1#T@Box"}),
              "struct ui::Box  [geo:shapes]\n"
              "  template <typename T> struct Box {}\n"
              "  declared at geo-shapes.cppm:18:8\n"
              "  defined at  geo-shapes.cppm:18:8\n"
              "  Holds one value.\n");
    EXPECT_EQ(text(engine, {"refs", "geo::area"}),
              "4 references to geo::area\n"
              "main.cpp\n"
              "  6:23  return run() + geo::area(widget);\n"
              "app.cppm  [app]\n"
              "  6:25  ui::Box<int> box{geo::area(widget)};\n"
              "geo.cpp  [geo]\n"
              "  6:5  int area(const ui::Widget& widget) { return widget.f(); }\n"
              "geo.cppm  [geo]\n"
              "  7:5  int area(const ui::Widget& widget);\n");
    EXPECT_EQ(text(engine, {"calls", "geo::area"}),
              "callers of geo::area\n"
              "  function main  main.cpp:4:5\n"
              "    main.cpp:6:23  return run() + geo::area(widget);\n"
              "  function run  app.cppm:4:12\n"
              "    app.cppm:6:25  ui::Box<int> box{geo::area(widget)};\n");
    EXPECT_EQ(text(engine, {"calls", "geo::area", "--callees"}),
              "callees of geo::area\n"
              "  method ui::Widget::f  geo.cpp:3:17\n"
              "    geo.cpp:6:52  int area(const ui::Widget& widget) { return widget.f(); }\n");
  }

  Project project;
};

TEST_F(QueryFixture, answers_with_clangd_22) {
  if (!has_clangd_22()) GTEST_SKIP() << "clang++-22 or clangd-22 is not installed";
  expect_answers(clangd_22());

  // What needs no engine reads the same with any.
  EXPECT_EQ(text(clangd_22(), {"module", "geo"}),
            "module geo\n"
            "  module-implementation geo geo.cpp\n"
            "  module-interface geo geo.cppm\n"
            "  module-partition-interface geo:shapes geo-shapes.cppm\n"
            "  exports: geo:shapes\n"
            "  imported by: app\n"
            "  imported by files: main.cpp\n");
  EXPECT_EQ(text(clangd_22(), {"module", "--graph"}),
            "app\ngeo\ngeo:shapes\n  app -> geo\n  geo -> geo:shapes\n  main.cpp -> app\n  main.cpp -> geo\n");
  EXPECT_EQ(text(clangd_22(), {"outline", "geo-shapes.cppm"}),
            "geo-shapes.cppm  [geo:shapes]\n"
            "  1: module geo:shapes\n"
            "  3: namespace ui\n"
            "    5: class Widget\n"
            "      7: constructor Widget\n"
            "      9: method f\n"
            "      12: field width_\n"
            "      13: field height_\n"
            "    18: struct Box\n"
            "      19: field value\n"
            "    24: function twice\n");

  Ran interface = query({"module", "geo", "--interface", "--max-tokens", "5", "--clangd", clangd_22()});
  ASSERT_EQ(interface.code, 0) << interface.err;
  json summary = json::parse(interface.out)["interface"];
  EXPECT_FALSE(summary.contains("snapshot"));
  EXPECT_EQ(summary["files"], (json{"geo.cppm", "geo-shapes.cppm"}));
  EXPECT_EQ(summary["total"], 4);
  EXPECT_EQ(summary["truncated"], false);  // 100 tokens at least: 400 bytes
  EXPECT_EQ(summary["documentationOmitted"], false);

  Ran context = query({"context", "geo.cpp", "--clangd", clangd_22(), "--format", "text"});
  ASSERT_EQ(context.code, 0) << context.err;
  json built = json::parse(context.out);
  EXPECT_EQ(built["inModel"], true);
  EXPECT_EQ(built["module"], "geo");
  EXPECT_EQ(built["sets"][0]["role"], "module-implementation");
  EXPECT_EQ(built["projectSource"], "compile-commands");
  EXPECT_TRUE(built["engine"].get<std::string>().starts_with("clangd 22.")) << built["engine"];
  EXPECT_EQ(built["issues"], json::array());

  Ran symbol = query({"symbol", "ui::twice", "--clangd", clangd_22()});
  json found = json::parse(symbol.out);
  EXPECT_EQ(found["symbols"][0]["id"], "c:@N@ui@FT@>1#Ttwice#t0.0#S0_#");
  EXPECT_EQ(found["symbols"][0]["type"], "T");
  EXPECT_EQ(found["provenance"]["authoritative"], true);
}

TEST_F(QueryFixture, answers_with_the_changed_clangd) {
  if (!has_clangd_22() || !fs::exists(CHANGED_CLANGD)) GTEST_SKIP() << "the changed clangd is not built";
  expect_answers(CHANGED_CLANGD);
  // It finds uses across modules, so its search of every file is complete.
  Ran refs = query({"refs", "geo::area", "--clangd", CHANGED_CLANGD});
  ASSERT_EQ(refs.code, 0) << refs.err;
  EXPECT_EQ(json::parse(refs.out)["scope"]["complete"], true);
}

// Two shapes that lists of uses got wrong: a function of a header a module
// includes in its global module fragment and hands on with a using-declaration,
// used in the module and in an importer; and a function of a namespace beside
// one of the same name and signature in a namespace nested in it, which is
// another symbol. The changed clangd finds every use, of that symbol only.
TEST(ModuleNames, uses_of_a_global_fragments_header_and_of_a_nested_namespaces_namesake) {
  if (!has_clangd_22() || !fs::exists(CHANGED_CLANGD)) GTEST_SKIP() << "the changed clangd is not built";
  Project project("module-names");
  project.write_database("module-names");
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> const cases = {
      {"twice",
       "4 references to twice\n"
       "use.cpp\n"
       "  6:34  return a + b + foo::bar::x() + twice(3) + four();\n"
       "util.h\n"
       "  3:12  inline int twice(int value) { return 2 * value; }\n"
       "m.cppm  [m]\n"
       "  7:16  export using ::twice;\n"
       "  17:28  export int four() { return twice(2); }\n"},
      {"foo::x",
       "2 references to foo::x\n"
       "use.cpp\n"
       "  4:16  int a = foo::x();\n"
       "m.cppm  [m]\n"
       "  10:5  int x() { return 1; }\n"},
      {"foo::bar::x",
       "3 references to foo::bar::x\n"
       "use.cpp\n"
       "  5:21  int b = foo::bar::x();\n"
       "  6:28  return a + b + foo::bar::x() + twice(3) + four();\n"
       "m.cppm  [m]\n"
       "  13:5  int x() { return 2; }\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Ran text = project.in_session({"query", "refs", c.name, "--clangd", CHANGED_CLANGD, "--format", "text"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, c.text);
    Ran answer = project.in_session({"query", "refs", c.name, "--clangd", CHANGED_CLANGD});
    ASSERT_EQ(answer.code, 0) << answer.err;
    EXPECT_EQ(json::parse(answer.out)["scope"]["complete"], true) << answer.out;
  }
}

// A function of a module and a header's of the same name and signature are
// two symbols, though clang spells both with one id: each one's uses are its
// own, and what is said of the module's where it is imported (its comment)
// is not the header's. A class template of the module keeps its members'
// uses in the importer.
TEST(ModuleNames, a_modules_function_is_not_a_headers_namesake) {
  if (!has_clangd_22() || !fs::exists(CHANGED_CLANGD)) GTEST_SKIP() << "the changed clangd is not built";
  Project project("module-namesakes");
  project.write_database("module-namesakes");
  struct Case {
    std::vector<std::string> query;
    std::string text;
  };
  std::vector<Case> const cases = {
      {{"refs", "--at", "use.cpp:5:10"},
       "3 references to helper\n"
       "use.cpp\n"
       "  5:10  return helper(3) + twice_helper() + box.get();\n"
       "m.cppm  [m]\n"
       "  4:12  export int helper(int value) { return value * 2; }\n"
       "  6:36  export int twice_helper() { return helper(2); }\n"},
      {{"refs", "--at", "legacy.h:4:12"},
       "2 references to helper\n"
       "legacy.cpp\n"
       "  3:27  int legacy_use() { return helper(1); }\n"
       "legacy.h\n"
       "  4:12  inline int helper(int value) { return value + 1; }\n"},
      {{"refs", "--at", "use.cpp:5:43"},
       "2 references to Box::get\n"
       "use.cpp\n"
       "  5:43  return helper(3) + twice_helper() + box.get();\n"
       "m.cppm  [m]\n"
       "  10:5  T get() const { return value; }\n"},
      {{"symbol", "--at", "legacy.cpp:3:27"},
       "function helper\n"
       "  inline int helper(int value)\n"
       "  declared at legacy.h:4:12\n"
       "  defined at  legacy.h:4:12\n"
       "  Counts one more.\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.query.back());
    std::vector<std::string> arguments{"query"};
    arguments.insert(arguments.end(), c.query.begin(), c.query.end());
    for (char const* option : {"--clangd", CHANGED_CLANGD, "--format", "text"}) arguments.emplace_back(option);
    Ran text = project.in_session(arguments);
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, c.text);
  }
  // Where the module is imported its comment may not be known yet; the
  // header's is never said of it.
  Ran imported =
      project.in_session({"query", "symbol", "--at", "use.cpp:5:10", "--clangd", CHANGED_CLANGD, "--format", "text"});
  EXPECT_EQ(imported.code, 0) << imported.err;
  EXPECT_TRUE(imported.out.starts_with("function helper  [m]\n  int helper(int value)\n  declared at m.cppm:4:12\n"))
      << imported.out;
  EXPECT_EQ(imported.out.find("Counts one more."), std::string::npos) << imported.out;
}

// A module hands on a header's function template and function from a
// namespace with using-declarations: asked in the importer, in the header or
// in a file that includes it, the list holds every use, the importer's own
// among them.
TEST(ModuleNames, the_uses_of_what_a_module_hands_on_from_its_namespace) {
  if (!has_clangd_22() || !fs::exists(CHANGED_CLANGD)) GTEST_SKIP() << "the changed clangd is not built";
  Project project("module-using");
  project.write_database("module-using");
  std::string const size_of =
      "5 references to lib::size_of\n"
      "lib.h\n"
      "  5:15  constexpr int size_of(T) { return sizeof(T); }\n"
      "plain.cpp\n"
      "  3:27  int plain() { return lib::size_of(2.0) + lib::twice(3); }\n"
      "use.cpp\n"
      "  3:26  int main() { return lib::size_of(1) + lib::size_of('c') + lib::twice(2); }\n"
      "  3:44  int main() { return lib::size_of(1) + lib::size_of('c') + lib::twice(2); }\n"
      "m.cppm  [m]\n"
      "  8:12  using lib::size_of;\n";
  std::string const twice =
      "4 references to lib::twice\n"
      "lib.h\n"
      "  6:12  inline int twice(int value) { return 2 * value; }\n"
      "plain.cpp\n"
      "  3:47  int plain() { return lib::size_of(2.0) + lib::twice(3); }\n"
      "use.cpp\n"
      "  3:64  int main() { return lib::size_of(1) + lib::size_of('c') + lib::twice(2); }\n"
      "m.cppm  [m]\n"
      "  9:12  using lib::twice;\n";
  struct Case {
    std::string at;
    std::string const& text;
  };
  Case const cases[] = {
      {"use.cpp:3:26", size_of},   {"use.cpp:3:44", size_of}, {"lib.h:5:15", size_of},
      {"plain.cpp:3:27", size_of}, {"use.cpp:3:64", twice},   {"plain.cpp:3:47", twice},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.at);
    Ran text = project.in_session({"query", "refs", "--at", c.at, "--clangd", CHANGED_CLANGD, "--format", "text"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, c.text);
  }
}

// A source the build database leaves out (a test only another configuration
// builds, say) still includes the header: its uses are searched too, or the
// list would say it is complete without them.
TEST(ModuleNames, a_source_outside_the_database_that_includes_the_header_is_searched) {
  if (!has_clangd_22() || !fs::exists(CHANGED_CLANGD)) GTEST_SKIP() << "the changed clangd is not built";
  Project project("module-names");
  project.write_database("module-names");
  fs::create_directories(project.root() / "extra");
  std::ofstream(project.root() / "extra" / "loose.cpp") << "#include \"../util.h\"\nint loose() { return twice(5); }\n";
  Ran text = project.in_session({"query", "refs", "twice", "--clangd", CHANGED_CLANGD, "--format", "text"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "5 references to twice\n"
            "extra/loose.cpp\n"
            "  2:22  int loose() { return twice(5); }\n"
            "use.cpp\n"
            "  6:34  return a + b + foo::bar::x() + twice(3) + four();\n"
            "util.h\n"
            "  3:12  inline int twice(int value) { return 2 * value; }\n"
            "m.cppm  [m]\n"
            "  7:16  export using ::twice;\n"
            "  17:28  export int four() { return twice(2); }\n");
  Ran answer = project.in_session({"query", "refs", "twice", "--clangd", CHANGED_CLANGD});
  ASSERT_EQ(answer.code, 0) << answer.err;
  EXPECT_EQ(json::parse(answer.out)["scope"]["complete"], true) << answer.out;
}

// The includers of a header are traced through a bounded number of files:
// past the bound, one among the rest may include it, so the list of uses
// says it is not complete, and why.
TEST(ModuleNames, a_trace_of_includers_cut_at_its_bound_is_not_complete) {
  if (!has_clangd_22() || !fs::exists(CHANGED_CLANGD)) GTEST_SKIP() << "the changed clangd is not built";
  Project project("module-names");
  project.write_database("module-names");
  fs::create_directories(project.root() / "many");
  for (int i = 0; i <= 8192; ++i)
    std::ofstream(project.root() / "many" / std::format("h{}.h", i)) << "#include \"x.h\"\n";
  Ran answer = project.in_session({"query", "refs", "twice", "--clangd", CHANGED_CLANGD});
  ASSERT_EQ(answer.code, 0) << answer.err;
  json const scope = json::parse(answer.out)["scope"];
  EXPECT_EQ(scope["complete"], false) << answer.out;
  EXPECT_EQ(scope["unsearched"], json::array());
  EXPECT_NE(scope.value("reason", "").find("more than 8192 sources and headers"), std::string::npos) << answer.out;
  Ran text = project.in_session({"query", "refs", "twice", "--clangd", CHANGED_CLANGD, "--format", "text"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.err.find("note: not every file that can see twice is known: the project has more than 8192"),
            std::string::npos)
      << text.err;
}

// A function of the global namespace exported from a module: stock clangd
// finds its uses in no other file, so the answers name the files that can
// see it as not searched, with the reason, rather than claim to be complete.
TEST(ModuleUses, stock_clangd_answers_name_the_files_they_could_not_search) {
  if (!has_clangd_22()) GTEST_SKIP() << "clang++-22 or clangd-22 is not installed";
  Project project("module-uses");
  project.write_database("module-uses");
  std::string reason;
  for (char const* child : {"refs", "calls"}) {
    SCOPED_TRACE(child);
    Ran ran = project.in_session({"query", child, "twice", "--clangd", clangd_22()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    json scope = json::parse(ran.out)["scope"];
    EXPECT_EQ(scope["complete"], false);
    EXPECT_EQ(scope["searchedFiles"], 1);
    EXPECT_EQ(scope["unsearched"], (json{"numbers.cpp", "four.cppm", "main.cpp"}));
    reason = scope.value("reason", "");
    EXPECT_TRUE(reason.starts_with("clangd 22.") && reason.ends_with(" does not find every use across modules"))
        << reason;
  }
  // The text lines show no scope; the note on standard error does.
  Ran text = project.in_session({"query", "calls", "twice", "--format", "text", "--clangd", clangd_22()});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.err.find("note: 3 of the files that can see twice were not searched, because " + reason +
                          ": numbers.cpp, four.cppm, main.cpp\n"),
            std::string::npos)
      << text.err;
}

// Functions of a header that a module hands on to its importers: the files
// that include the header see them, the importers see them through the
// module. Stock clangd finds no use through an import, so every answer names
// the importers as not searched; one asked from a file holds that file's
// uses, the very site asked from among them, and only those of the overload
// asked about, never those of the other module's function of the same
// signature. A name of two overloads is ambiguous: a negative answer (exit
// 1, as for a name that matches nothing), with the ids.
TEST(HeaderUses, answers_search_the_file_asked_from_and_name_the_importers) {
  if (!has_clangd_22()) GTEST_SKIP() << "clang++-22 or clangd-22 is not installed";
  Project project("header-uses");
  project.write_database("header-uses");
  auto refs = [&](std::vector<std::string> target) {
    std::vector<std::string> arguments{"query", "refs"};
    arguments.insert(arguments.end(), target.begin(), target.end());
    arguments.insert(arguments.end(), {"--clangd", clangd_22()});
    return project.in_session(arguments);
  };

  Ran ambiguous = refs({"scale"});
  EXPECT_EQ(ambiguous.code, 1) << ambiguous.err;
  json failure = json::parse(ambiguous.out)["error"];
  EXPECT_EQ(failure["code"], "ambiguous");
  ASSERT_EQ(failure["candidates"].size(), 2u) << failure;
  for (json const& candidate : failure["candidates"])
    EXPECT_NE(failure["message"].get<std::string>().find(candidate["id"].get<std::string>()), std::string::npos);

  struct Case {
    std::vector<std::string> target;
    std::vector<std::string> sites;  // "file:line:column" that must be found
    std::vector<std::string> not_sites;
    json unsearched;
  };
  // The module other has a measure(int) of its own, used in third.cpp.
  std::vector<std::string> const others{"other.cppm:4:12", "third.cpp:3:22"};
  auto with_others = [&](std::vector<std::string> sites) {
    sites.insert(sites.end(), others.begin(), others.end());
    return sites;
  };
  Case const cases[] = {
      {{"--at", "measure.h:6:12"},
       {"measure.h:6:12", "measure.h:7:46", "measure.h:7:54"},
       with_others({"measure.h:8:15"}),
       json{"left.cpp", "measure.cppm", "right.cpp"}},
      {{"--at", "left.cpp:3:21"},
       {"left.cpp:3:21"},
       with_others({"measure.h:8:15", "plain.cpp:4:24"}),
       json{"measure.cppm", "right.cpp"}},
      {{"--at", "right.cpp:3:37"},
       {"right.cpp:3:22", "right.cpp:3:35"},
       with_others({"plain.cpp:4:24"}),
       json{"left.cpp", "measure.cppm"}},
      {{"--at", "plain.cpp:3:22"},
       {"plain.cpp:3:22"},
       with_others({"plain.cpp:4:24"}),
       json{"left.cpp", "measure.cppm", "right.cpp"}},
      {{"--at", "plain.cpp:4:24"},
       {"plain.cpp:4:24"},
       with_others({"plain.cpp:3:22", "measure.h:6:12"}),
       json{"left.cpp", "measure.cppm", "right.cpp"}},
      // The other module's own: its interface, which stock clangd does not
      // index, is not searched.
      {{"--at", "third.cpp:3:22"},
       {"third.cpp:3:22"},
       {"measure.h:6:12", "plain.cpp:3:22", "left.cpp:3:21"},
       json{"other.cppm"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.target.back());
    Ran ran = refs(c.target);
    ASSERT_EQ(ran.code, 0) << ran.err;
    json out = json::parse(ran.out);
    std::vector<std::string> found;
    for (json const& group : out["groups"])
      for (json const& site : group["references"])
        found.push_back(std::format("{}:{}:{}", group["file"].get<std::string>(), site["line"].get<int>(),
                                    site["column"].get<int>()));
    for (std::string const& site : c.sites)
      EXPECT_NE(std::ranges::find(found, site), found.end()) << site << " missing from " << out["groups"];
    for (std::string const& site : c.not_sites)
      EXPECT_EQ(std::ranges::find(found, site), found.end()) << site << " listed in " << out["groups"];
    EXPECT_EQ(out["scope"]["complete"], false) << out["scope"];
    json unsearched = out["scope"]["unsearched"];
    std::sort(unsearched.begin(), unsearched.end());
    EXPECT_EQ(unsearched, c.unsearched) << out["scope"];
    EXPECT_EQ(out["symbol"].value("signature", "").find("<recovery-expr>"), std::string::npos) << out["symbol"];
  }
}

TEST_F(QueryFixture, formats_failures_and_exit_codes) {
  Ran bare = project.marnel({"query"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(last_line(bare.err),
            "query: name what to query: symbol, refs, calls, outline or module (marnel query --help)\n");

  Ran capital = query({"symbol", "f", "--format", "TEXT", "--engine", "none"});
  EXPECT_EQ(capital.code, 2);
  EXPECT_EQ(capital.err, "unknown format TEXT; use json or text (review: also sarif, markdown or lsp)\n");

  // Without a core engine a name is looked up in the module index.
  Ran index = query({"symbol", "ui::Widget", "--engine", "none", "--format", "text"});
  EXPECT_EQ(index.code, 0) << index.err;
  EXPECT_EQ(index.out,
            "class ui::Widget  [geo:shapes]\n  class Widget\n  declared at geo-shapes.cppm:5:7\n"
            "  A rectangle on screen.\n");

  Ran json_failure = query({"symbol", "nothing", "--engine", "none"});
  EXPECT_EQ(json_failure.code, 1);
  EXPECT_EQ(json_failure.out,
            "{\n  \"error\": {\n    \"code\": \"not-found\",\n    \"message\": \"no symbol named nothing\"\n  }\n}\n");
  Ran text_failure = query({"symbol", "nothing", "--engine", "none", "--format", "text"});
  EXPECT_EQ(text_failure.code, 1);
  EXPECT_EQ(text_failure.out, "");
  EXPECT_EQ(last_line(text_failure.err), "not-found: no symbol named nothing\n");

  Ran unavailable = query({"refs", "geo::area", "--engine", "none", "--format", "sarif"});
  EXPECT_EQ(unavailable.code, 2);
  EXPECT_EQ(last_line(unavailable.err),
            "unavailable: this needs the core semantic engine, and the workspace runs without one (engine none)\n");

  Ran markdown = query({"module", "geo", "--engine", "none", "--format", "markdown"});
  EXPECT_EQ(markdown.code, 0);
  EXPECT_EQ(markdown.out, "");
  Ran sarif = query({"module", "app", "--engine", "none", "--format", "sarif"});
  EXPECT_EQ(json::parse(sarif.out)["importingFiles"], json{"main.cpp"});

  Ran missing = query({"context", "gone.cpp", "--engine", "none", "--format", "text"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(last_line(missing.err),
            "invalid-arguments: no such file: " + (project.root() / "gone.cpp").string() + "\n");
}

// The scriptable stand-in clangd in a folder of its own, with its script.
// It writes beside itself, where a clangd held to its grants may not: the
// queries that start it run it unconfined.
fs::path fake_clangd(Project const& project, std::string const& script) {
  fs::path const folder = project.path("fake-clangd");
  fs::create_directories(folder);
  fs::copy_file(FAKE_CLANGD, folder / "clangd", fs::copy_options::overwrite_existing);
  fs::permissions(folder / "clangd", fs::perms::owner_all, fs::perm_options::add);
  std::ofstream(folder / "fake-clangd.json") << script;
  return folder / "clangd";
}

// An engine that does not answer in time (a clangd building the modules a
// file imports on a cold start, as a stand-in that withholds its answers)
// proves nothing absent: the query says it was not answered, with the exit
// status of a query that could not be answered, not that there is nothing.
TEST(QueryTimeouts, an_engine_that_does_not_answer_in_time_is_no_proof_of_absence) {
  if (!os::env::find_executable("node")) GTEST_SKIP() << "node is not installed";
  Project project("queries");
  project.write_database("queries");
  std::string const engine =
      fake_clangd(
          project,
          R"({"version": "clangd version 22.1.8\n", "publishOnOpen": true, "withhold": ["textDocument/symbolInfo"]})")
          .string();
  Ran symbol = project.marnel({"query", "symbol", "--at", "main.cpp:6:23", "--clangd", engine, "--engine-confine",
                               "off", "--timeout", "5", "--format", "text"});
  EXPECT_EQ(symbol.code, 2) << symbol.out << symbol.err;
  EXPECT_EQ(symbol.out, "");
  EXPECT_EQ(last_line(symbol.err), "timeout: the engines did not answer what is at main.cpp:6:23 in time\n")
      << symbol.err;

  // Nor does one that does not answer which symbols have a name.
  std::string const silent = fake_clangd(project, R"({"version": "clangd version 22.1.8\n", "publishOnOpen": true,
    "withhold": ["textDocument/symbolInfo", "workspace/symbol"]})")
                                 .string();
  Ran named = project.marnel({"query", "symbol", "nothing", "--clangd", silent, "--engine-confine", "off", "--timeout",
                              "5", "--format", "text"});
  EXPECT_EQ(named.code, 2) << named.out << named.err;
  EXPECT_EQ(last_line(named.err), "timeout: the engines did not answer workspace/symbol in time\n") << named.err;

  // An engine that answers, and finds nothing there, is believed.
  std::string const answering =
      fake_clangd(project, R"({"version": "clangd version 22.1.8\n", "publishOnOpen": true})").string();
  Ran nothing = project.marnel({"query", "symbol", "--at", "main.cpp:6:23", "--clangd", answering, "--engine-confine",
                                "off", "--timeout", "20", "--format", "text"});
  EXPECT_EQ(nothing.code, 1) << nothing.out << nothing.err;
  EXPECT_EQ(last_line(nothing.err), "not-found: no symbol at main.cpp:6:23\n") << nothing.err;
  Ran none = project.marnel({"query", "symbol", "nothing", "--clangd", answering, "--engine-confine", "off",
                             "--timeout", "20", "--format", "text"});
  EXPECT_EQ(none.code, 1) << none.out << none.err;
  EXPECT_EQ(last_line(none.err), "not-found: no symbol named nothing\n") << none.err;
}

// A file the engine built without a module it imports was read only in
// part: a list of uses from such a build is not complete, and says why.
// A stand-in clangd's script that finds `main` of the queries project at
// main.cpp:4:5 and its one use there, with the script's other members.
std::string main_and_its_use(Project const& project, std::string const& members) {
  std::string const uri = "file://" + (project.root() / "main.cpp").string();
  std::string const range = R"({"start": {"line": 3, "character": 4}, "end": {"line": 3, "character": 8}})";
  return std::format(R"({{"version": "clangd version 22.1.8\n", {},
      "results": {{"textDocument/symbolInfo": [[{{"name": "main", "containerName": "", "usr": "c:@F@main#",
        "declarationRange": {{"uri": "{}", "range": {}}}}}]],
      "textDocument/references": [[{{"uri": "{}", "range": {}}}]]}}}})",
                     members, uri, range, uri, range);
}

TEST(QueryTimeouts, uses_from_a_file_built_without_its_modules_are_not_complete) {
  if (!os::env::find_executable("node")) GTEST_SKIP() << "node is not installed";
  Project project("queries");
  project.write_database("queries");
  auto script = [&](std::string const& diagnostics) {
    return main_and_its_use(project, std::format(R"("openDiagnosticsVersion": 1, "openDiagnostics": {})", diagnostics));
  };
  struct Case {
    std::string diagnostics;
    bool complete;
  };
  std::vector<Case> const cases = {
      {"[]", true},
      {R"([{"range": {"start": {"line": 1, "character": 7}, "end": {"line": 1, "character": 10}}, "severity": 1,
          "message": "module 'geo' not found"}])",
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.diagnostics);
    std::string const engine = fake_clangd(project, script(c.diagnostics)).string();
    Ran refs = project.marnel(
        {"query", "refs", "--at", "main.cpp:4:5", "--clangd", engine, "--engine-confine", "off", "--timeout", "20"});
    ASSERT_EQ(refs.code, 0) << refs.out << refs.err;
    json const scope = json::parse(refs.out)["scope"];
    EXPECT_EQ(scope["complete"], c.complete) << refs.out;
    if (!c.complete) {
      EXPECT_EQ(scope["unsearched"], json{"main.cpp"});
      EXPECT_NE(scope.value("reason", "").find("1 of 1 files were built without a module they import"),
                std::string::npos)
          << refs.out;
    }
  }
}

// A cold query on a clangd that waits on a slow module worker: clangd
// itself is idle while the worker builds, which the stall watch must count
// as work, so the query waits for the answer instead of clangd being
// restarted as stuck under it.
TEST(QueryTimeouts, a_query_waits_out_a_slow_module_worker_and_answers) {
  if (!os::env::find_executable("node")) GTEST_SKIP() << "node is not installed";
  Project project("queries");
  project.write_database("queries");
  // Past the watch's first look and its window, so a watch that reads only
  // clangd's own processor time would call it stuck.
  std::string const engine = fake_clangd(project, main_and_its_use(project, R"("publishOnOpen": true,
      "workerOn": {"textDocument/references": 10000})"))
                                 .string();
  Ran refs = project.marnel(
      {"query", "refs", "--at", "main.cpp:4:5", "--clangd", engine, "--engine-confine", "off", "--timeout", "60"});
  ASSERT_EQ(refs.code, 0) << refs.out << refs.err;
  std::size_t found = 0;
  for (json const& group : json::parse(refs.out)["groups"]) found += group["references"].size();
  EXPECT_EQ(found, 1u) << refs.out;
  EXPECT_EQ(refs.err.find("stuck"), std::string::npos) << refs.err;
}

TEST(ParsePosition, reads_from_the_right) {
  struct Case {
    std::string_view text;
    std::optional<cli::Position> expected;
  };
  Case const cases[] = {
      {"src/a.cpp:12:5", cli::Position{"src/a.cpp", 12, 5}},
      {"src/a.cpp:12", cli::Position{"src/a.cpp", 12, 1}},
      {"C:\\src\\a.cpp:7", cli::Position{"C:\\src\\a.cpp", 7, 1}},
      {"C:\\src\\a.cpp:3:4", cli::Position{"C:\\src\\a.cpp", 3, 4}},
      {"a.cpp:x:5", cli::Position{"a.cpp:x", 5, 1}},
      {"a.cpp:0:0", cli::Position{"a.cpp", 0, 0}},
      {"a.cpp", std::nullopt},
      {":5", std::nullopt},
      {"a.cpp:", std::nullopt},
      {"a.cpp:5x", std::nullopt},
      {"a.cpp:99999999999", std::nullopt},
  };
  for (auto const& c : cases) {
    auto position = cli::parse_position(c.text);
    ASSERT_EQ(position.has_value(), c.expected.has_value()) << c.text;
    if (!position) continue;
    EXPECT_EQ(position->file, c.expected->file) << c.text;
    EXPECT_EQ(std::pair(position->line, position->column), std::pair(c.expected->line, c.expected->column)) << c.text;
  }
}

}  // namespace
