// The session's pure pieces: the choice of workspace roots, how a slow turn
// names its event, the file-name part of automatic bundles, and the
// registrations sent when the engine settles after initialize was answered.
#include "server/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/path.h"
#include "base/uri.h"

#include "tests/zuvolibs/os/temp_dir.h"

namespace {

using server::json;

class TempDir : public test::TempDir {
 public:
  std::string uri(std::string_view below = {}) const {
    std::string p = str();
    if (!below.empty()) p += "/" + std::string(below);
    return base::path_to_uri(p, base::PathStyle::posix);
  }
};

TEST(WorkspaceFolders, takes_the_first_rule_that_gives_a_root) {
  TempDir dir;
  std::filesystem::create_directories(dir.str() + "/a");
  std::filesystem::create_directories(dir.str() + "/b");
  std::ofstream(dir.str() + "/file.cpp") << "int x;\n";
  std::string const a = dir.str() + "/a";
  std::string const b = dir.str() + "/b";
  std::string const file = dir.str() + "/file.cpp";
  struct Case {
    std::string name;
    json params;
    std::vector<std::string> paths;
  };
  std::vector<Case> const cases = {
      {"two folders, rootUri unread",
       {{"workspaceFolders", {{{"uri", dir.uri("a")}}, {{"uri", dir.uri("b")}}}}, {"rootUri", dir.uri("b")}},
       {a, b}},
      {"empty folders fall to rootUri", {{"workspaceFolders", json::array()}, {"rootUri", dir.uri("a")}}, {a}},
      {"a folder naming a file falls to the fallback",
       {{"workspaceFolders", {{{"uri", dir.uri("file.cpp")}}}}},
       {"/fallback"}},
      {"folders without a string uri are skipped",
       {{"workspaceFolders", {{{"name", "x"}}, {{"uri", 7}}, {{"uri", dir.uri("b")}}}}},
       {b}},
      {"an unconvertible rootUri falls to rootPath", {{"rootUri", "https://x/y"}, {"rootPath", a + "/./"}}, {a}},
      {"an empty rootPath falls to the fallback", {{"rootPath", ""}}, {"/fallback"}},
      {"a rootPath naming a file falls to the fallback", {{"rootPath", file}}, {"/fallback"}},
      {"a missing directory is a root", {{"rootUri", dir.uri("missing")}}, {dir.str() + "/missing"}},
      {"params that are no object", json::array(), {"/fallback"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (auto const& folder : server::workspace_folders(c.params, "/fallback")) paths.push_back(folder.path);
    EXPECT_EQ(paths, c.paths);
  }
  // The editor's spelling of the URI is kept; the fallback gets one made.
  auto kept = server::workspace_folders({{"rootUri", dir.uri("a") + "/"}}, "/fallback");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].uri, dir.uri("a") + "/");
  EXPECT_EQ(server::workspace_folders(json::object(), "/fallback")[0].uri, "file:///fallback");
}

TEST(SessionDetail, names_events_for_slow_turn_warnings) {
  using Kind = orchestrator::Event::Kind;
  auto event = [](Kind kind, json payload, std::string source = {}) {
    orchestrator::Event e;
    e.kind = kind;
    e.payload = std::move(payload);
    e.source = std::move(source);
    return e;
  };
  EXPECT_EQ(server::detail::describe_event(event(Kind::client_message, {{"method", "textDocument/hover"}})),
            "textDocument/hover");
  EXPECT_EQ(server::detail::describe_event(event(Kind::client_message, json::array())), "a response");
  EXPECT_EQ(server::detail::describe_event(event(Kind::kit_installed, nullptr)), "event 11");
  // An engine's event says itself what it is.
  struct Posted final : engine::EngineEvent {
    std::string_view kind() const override { return "message"; }
    std::string describe() const override { return "message textDocument/publishDiagnostics"; }
  };
  orchestrator::Event posted = event(Kind::engine_event, nullptr, "clangd");
  EXPECT_EQ(server::detail::describe_event(posted), "an engine event");
  posted.engine_event = std::make_shared<Posted>();
  EXPECT_EQ(server::detail::describe_event(posted),
            "an engine event (clangd: message textDocument/publishDiagnostics)");
}

TEST(SessionDetail, automatic_bundle_names_cannot_leave_the_bundles_folder) {
  std::vector<std::pair<std::string, std::string>> const cases = {
      {"engine-crash-loop", "engine-crash-loop"},
      {"../../etc/passwd", "------etc-passwd"},
      {"a\\b/c", "a-b-c"},
      {std::string("bad\nline\x01", 9), "bad-line-"},
      {"", "issue"},
      {std::string(100, 'x'), std::string(64, 'x')},
  };
  for (auto const& [reason, part] : cases) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(server::detail::file_name_part(reason), part);
  }
}

TEST(SessionDetail, late_capabilities_become_registrations_the_editor_takes) {
  json const sent = {{"hoverProvider", true}, {"renameProvider", false}};
  json const late = {{"hoverProvider", true},
                     {"renameProvider", {{"prepareProvider", true}}},
                     {"referencesProvider", true},
                     {"documentFormattingProvider", true},
                     {"callHierarchyProvider", true}};
  json const client = {{"textDocument",
                        {{"rename", {{"dynamicRegistration", true}}},
                         {"references", {{"dynamicRegistration", true}}},
                         {"formatting", {{"dynamicRegistration", false}}},
                         {"callHierarchy", {{"dynamicRegistration", true}}}}}};
  json const registrations = server::detail::late_registrations(sent, late, client);
  ASSERT_EQ(registrations.size(), 3u);
  EXPECT_EQ(registrations[0]["method"], "textDocument/references");
  EXPECT_EQ(registrations[1]["method"], "textDocument/rename");
  EXPECT_EQ(registrations[1]["registerOptions"]["prepareProvider"], true);
  // Its method is not the provider's name: the registration names the method.
  EXPECT_EQ(registrations[2]["method"], "textDocument/prepareCallHierarchy");
  EXPECT_EQ(registrations[2]["id"], "marnel-callHierarchyProvider");
  EXPECT_TRUE(server::detail::late_registrations(sent, nullptr, client).empty());
}

}  // namespace
