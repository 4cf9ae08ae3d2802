// The open documents' diagnostics: what every source says of a document is
// merged and sent when it changed; an engine's word on a file not open is
// sent and not kept; a closed document keeps nothing; a file the plan does
// not compile as it is gets marnel's word on why.
#include "orchestrator/documents/diagnostics.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/uri.h"
#include "tests/orchestrator/fake_engine.h"
#include "tests/orchestrator/workspace_place.h"

namespace orchestrator {
namespace {

// The workspace as the diagnostics see it: the model, the plan, the build
// programs' and the review's lists are the test's to set; what it is told
// is recorded.
struct FakePeer final : fake::WorkspacePlace, Diagnostics::Peer {
  FakePeer() { core_engine = &clangd; }

  ClientSink& client() override { return sink; }
  bool fold() const override { return false; }
  project::ProjectModel const* model() const override { return has_model ? &project : nullptr; }
  normalize::EnginePlan const& plan() const override { return engine_plan; }
  bool planned(std::string_view path) const override { return planned_paths.contains(std::string(path)); }
  json const* build_program_diagnostics(std::string_view path) const override {
    auto it = programs.find(std::string(path));
    return it == programs.end() ? nullptr : &it->second;
  }
  json const* review_findings(std::string_view uri) const override {
    auto it = findings.find(std::string(uri));
    return it == findings.end() ? nullptr : &it->second;
  }
  void note_core_diagnostics() override { ++core_lists; }
  void core_spoke_about(std::string const& path) override { spoken_about.push_back(path); }

  fake::FakeEngine clangd{"clangd", {}};
  fake::RecordingSink sink;
  bool has_model = true;
  project::ProjectModel project;
  normalize::EnginePlan engine_plan;
  std::set<std::string> planned_paths;
  std::map<std::string, json> programs;
  std::map<std::string, json> findings;
  int core_lists = 0;
  std::vector<std::string> spoken_about;
};

json diagnostic(std::string const& message, int line = 0, char const* source = nullptr) {
  json position{{"line", line}, {"character", 0}};
  json out{{"range", {{"start", position}, {"end", position}}}, {"severity", 1}, {"message", message}};
  if (source != nullptr) out["source"] = source;
  return out;
}

struct DocumentDiagnostics : testing::Test {
  std::string path(std::string const& name) const { return base::join_path(peer.root, name, base::host_path_style()); }
  std::string uri(std::string const& name) const { return base::path_to_uri(path(name), base::host_path_style()); }
  void open(std::string const& name) { peer.documents.open(uri(name), path(name), "cpp", 3, "int x;\n"); }
  std::vector<json> sent() const { return peer.sink.notifications("textDocument/publishDiagnostics"); }
  // The messages of the last list sent, in order.
  std::vector<std::string> last_messages() const {
    std::vector<std::string> out;
    for (json const& d : sent().back()["params"]["diagnostics"]) out.push_back(d["message"]);
    return out;
  }

  FakePeer peer;
  Diagnostics diagnostics{peer, peer.stores, peer.engine_diagnostics};
};

TEST_F(DocumentDiagnostics, a_document_shows_every_sources_word_and_is_sent_again_only_when_it_changed) {
  open("a.cpp");
  peer.project.compiler = "clang++-22";
  peer.programs[path("a.cpp")] = json::array({diagnostic("from the build program", 4)});
  peer.findings[uri("a.cpp")] = json::array({diagnostic("from the review", 5)});
  diagnostics.publish_engine_diagnostics("clangd", uri("a.cpp"), json::array({diagnostic("from clangd", 1)}), 3);
  diagnostics.publish_engine_diagnostics("native", uri("a.cpp"), json::array({diagnostic("from native", 2)}),
                                         std::nullopt);
  ASSERT_EQ(sent().size(), 2u) << "each engine's word is sent at once";
  EXPECT_EQ(sent().back()["params"]["uri"], uri("a.cpp"));
  EXPECT_EQ(last_messages(),
            (std::vector<std::string>{"from the build program", "from clangd", "from native", "from the review"}));
  EXPECT_EQ(sent().back()["params"]["diagnostics"][1]["source"], "clangd \u00b7 clang++-22")
      << "the engines' word names the compiler it was read for";

  diagnostics.publish(uri("a.cpp"), false);
  EXPECT_EQ(sent().size(), 2u) << "nothing changed: nothing sent";
  diagnostics.publish(uri("a.cpp"), true);
  EXPECT_EQ(sent().size(), 3u) << "unless forced";
  peer.findings.erase(uri("a.cpp"));
  diagnostics.publish(uri("a.cpp"), false);
  ASSERT_EQ(sent().size(), 4u);
  EXPECT_EQ(last_messages(), (std::vector<std::string>{"from the build program", "from clangd", "from native"}));

  // The same range said by the build program hides the engine's.
  peer.programs[path("a.cpp")] = json::array({diagnostic("from the build program", 1)});
  diagnostics.publish(uri("a.cpp"), false);
  EXPECT_EQ(last_messages(), (std::vector<std::string>{"from the build program", "from native"}));
}

TEST_F(DocumentDiagnostics, an_engines_word_on_a_file_not_open_is_sent_and_not_kept) {
  open("open.cpp");
  diagnostics.publish_engine_diagnostics("clangd", uri("closed.cpp"), json::array({diagnostic("e")}), 7);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0]["params"]["uri"], uri("closed.cpp"));
  EXPECT_EQ(sent()[0]["params"]["diagnostics"], json::array()) << "a file not open shows its review or nothing";
  EXPECT_EQ(peer.engine_diagnostics.said_of(uri("closed.cpp")), json::array());
  EXPECT_FALSE(peer.engine_diagnostics.core_version_of(uri("closed.cpp")));
  EXPECT_TRUE(peer.spoken_about.empty());

  diagnostics.publish_engine_diagnostics("clangd", uri("open.cpp"), json::array({diagnostic("e")}), 3);
  EXPECT_EQ(peer.engine_diagnostics.core_version_of(uri("open.cpp")), 3);
  EXPECT_EQ(peer.spoken_about, std::vector<std::string>{path("open.cpp")})
      << "a held build-program change is looked at";
  EXPECT_EQ(peer.core_lists, 2) << "every list of the core engine goes to the startup record";

  diagnostics.publish_engine_diagnostics("native", uri("open.cpp"), json::array({diagnostic("n", 1)}), 4);
  EXPECT_EQ(peer.engine_diagnostics.core_version_of(uri("open.cpp")), 3)
      << "another engine's version is not the core's";
  EXPECT_EQ(peer.spoken_about.size(), 1u);
  EXPECT_EQ(peer.core_lists, 2);
  EXPECT_EQ(peer.engine_diagnostics.said_of(uri("open.cpp")).size(), 2u);
}

TEST_F(DocumentDiagnostics, a_closed_document_keeps_nothing_and_shows_only_its_review) {
  open("a.cpp");
  diagnostics.publish_engine_diagnostics("clangd", uri("a.cpp"), json::array({diagnostic("e")}), 3);
  peer.findings[uri("a.cpp")] = json::array({diagnostic("from the review", 5)});
  peer.documents.close(uri("a.cpp"));
  diagnostics.closed(uri("a.cpp"));
  auto shown = sent();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1]["params"]["diagnostics"], json::array()) << "the editor's list is emptied";
  EXPECT_EQ(last_messages(), std::vector<std::string>{"from the review"});
  EXPECT_EQ(peer.engine_diagnostics.said_of(uri("a.cpp")), json::array());
  EXPECT_FALSE(peer.engine_diagnostics.core_version_of(uri("a.cpp")));

  // Opened again, the same list is sent afresh.
  peer.findings.clear();
  open("a.cpp");
  diagnostics.publish(uri("a.cpp"), false);
  EXPECT_EQ(sent().size(), 4u);
  peer.documents.close(uri("a.cpp"));
  diagnostics.closed(uri("a.cpp"));
  EXPECT_EQ(sent().size(), 5u) << "no review: only the empty list";
  open("a.cpp");
  diagnostics.publish(uri("a.cpp"), false);
  EXPECT_EQ(sent().size(), 6u) << "nothing is remembered of what was sent before the close";
}

TEST_F(DocumentDiagnostics, an_engine_gone_is_forgotten_and_with_the_core_engine_its_versions) {
  open("a.cpp");
  diagnostics.publish_engine_diagnostics("clangd", uri("a.cpp"), json::array({diagnostic("c")}), 3);
  diagnostics.publish_engine_diagnostics("native", uri("a.cpp"), json::array({diagnostic("n", 1)}), 3);
  diagnostics.forget_engine_diagnostics("native");
  EXPECT_EQ(peer.engine_diagnostics.count_of("native"), 0u);
  EXPECT_EQ(peer.engine_diagnostics.core_version_of(uri("a.cpp")), 3);
  diagnostics.forget_engine_diagnostics("clangd");
  EXPECT_EQ(peer.engine_diagnostics.count_of("clangd"), 0u);
  EXPECT_FALSE(peer.engine_diagnostics.core_version_of(uri("a.cpp")));
  std::size_t const before = sent().size();
  diagnostics.publish(uri("a.cpp"), false);
  EXPECT_EQ(sent().size(), before + 1);
  EXPECT_TRUE(sent().back()["params"]["diagnostics"].empty());
}

TEST_F(DocumentDiagnostics, a_file_the_plan_does_not_compile_as_it_is_says_why) {
  struct Case {
    char const* name;
    char const* file;
    bool model = true;
    bool planned = false;
    bool zuvo = false;
    char const* version = "";
    char const* code = nullptr;  // none: no word
    char const* says = "";
  };
  std::vector<Case> const cases = {
      {.name = "no model yet", .file = "old.cpp", .model = false},
      {.name = "shadowed, even when planned",
       .file = "old.cpp",
       .planned = true,
       .code = "shadowed-source",
       .says = "old.cpp is not part of the build"},
      {.name = "planned", .file = "a.cpp", .planned = true},
      {.name = "a build program's source",
       .file = "tool.cpp",
       .code = "build-program-context",
       .says = "tool.cpp is compiled for the build programs, with gcc, which this context does not read; the context "
               "programs does"},
      {.name = "not a build program, not planned", .file = "b.cpp"},
      {.name = "a build program of an old zuvo",
       .file = "build.zuvo",
       .zuvo = true,
       .version = "2026.1.1",
       .code = "build-program-context",
       .says = "build.zuvo is not read: zuvo 2026.1.1 describes the targets only"},
      {.name = "a build program of a zuvo of unknown version",
       .file = "build.zuvo",
       .zuvo = true,
       .code = "build-program-context",
       .says = "build.zuvo is not read: this zuvo describes the targets only"},
      {.name = "a build program zuvo leaves out",
       .file = "build.zuvo",
       .zuvo = true,
       .version = "2026.10.11.1",
       .code = "build-program-context",
       .says = "build.zuvo is not read: zuvo's build database does not describe it"},
      {.name = "a build program zuvo describes", .file = "lib/build.zuvo", .zuvo = true, .version = "2026.10.11.1"},
      {.name = "a build program of another source", .file = "build.zuvo", .version = "2026.1.1"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer one;
    Diagnostics made{one, one.stores, one.engine_diagnostics};
    std::string const file = base::join_path(one.root, c.file, base::host_path_style());
    one.has_model = c.model;
    if (c.planned) one.planned_paths.insert(file);
    one.engine_plan.shadowed.push_back({.file = base::join_path(one.root, "old.cpp", base::host_path_style()),
                                        .module = "m",
                                        .provider = "m.cppm",
                                        .kind = "outside-build"});
    one.engine_plan.build_program_sources.emplace_back(base::join_path(one.root, "tool.cpp", base::host_path_style()),
                                                       "programs");
    spec::Set programs;
    programs.name = "programs";
    programs.toolchain = "gcc";
    spec::TranslationUnit described;
    described.source = "lib/build.zuvo";
    described.work_directory = one.root;
    programs.translation_units.push_back(described);
    one.project.database.sets.push_back(programs);
    if (c.zuvo) one.project.source = project::SourceKind::zuvo;
    one.project.producer_version = c.version;

    std::optional<json> said = made.configuration_diagnostic(file);
    ASSERT_EQ(said.has_value(), c.code != nullptr);
    if (!said) continue;
    EXPECT_EQ((*said)["code"], c.code);
    EXPECT_EQ((*said)["source"], "marnel");
    EXPECT_TRUE(lsp::string_at(*said, "message").value_or("").starts_with(c.says)) << (*said)["message"];
  }
}

TEST_F(DocumentDiagnostics, a_build_program_the_plan_leaves_undescribed_shows_only_why) {
  std::string const file = path("build.zuvo");
  peer.documents.open(uri("build.zuvo"), file, "zuvo", 3, "fn main() {}\n");
  peer.project.source = project::SourceKind::zuvo;
  peer.programs[file] = json::array({diagnostic("from the build program", 4)});
  diagnostics.publish(uri("build.zuvo"), false);
  EXPECT_EQ(last_messages().size(), 2u) << "the build program's word beside marnel's";
  peer.engine_plan.undescribed_build_programs.push_back(file);
  diagnostics.publish(uri("build.zuvo"), false);
  ASSERT_EQ(last_messages().size(), 1u);
  EXPECT_EQ(sent().back()["params"]["diagnostics"][0]["code"], "build-program-context");
}

}  // namespace
}  // namespace orchestrator
