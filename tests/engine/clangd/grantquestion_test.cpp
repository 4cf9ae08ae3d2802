// The editor's question whether clangd may read the folders it is refused:
// asked once per folder of an editor that can ask, a "Grant" opening exactly
// those folders, the answers kept for the next session, and a record that
// does not read as this program's keeping nothing.
#include "engine/clangd/grantquestion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <string>
#include <vector>

#include "tests/base/test_support.h"
#include "zuvolibs/os/env.h"

namespace engine::clangd {
namespace {

using nlohmann::json;
using Folders = std::vector<std::string>;

json grant(std::string const& title) { return {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"title", title}}}}; }

TEST(GrantQuestion, asks_once_per_folder_and_grants_exactly_what_it_asked) {
  base_test::TempDir dir;
  std::string const record = (dir.path() / "granted-folders.json").string();
  GrantQuestion question;
  question.load(record);
  EXPECT_TRUE(question.granted().empty());

  // An editor that cannot ask is never asked.
  EXPECT_FALSE(question.ask({"/srv/sdk/include"}, false));

  auto asked = question.ask({"/srv/sdk/include", "/srv/sdk/include", "/data/tools/include"}, true);
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["actions"], (json::array({{{"title", "Grant"}}, {{"title", "Do not grant"}}})));
  std::string const message = (*asked)["message"];
  EXPECT_NE(message.find("2 folders"), std::string::npos) << message;
  EXPECT_NE(message.find(": /srv/sdk/include, /data/tools/include. Let clangd read them"), std::string::npos)
      << message;
  // One question at a time.
  EXPECT_TRUE(question.waiting());
  EXPECT_FALSE(question.ask({"/opt2/other"}, true));

  EXPECT_EQ(question.answered(grant("Grant")), (Folders{"/srv/sdk/include", "/data/tools/include"}));
  EXPECT_EQ(question.granted(), (Folders{"/srv/sdk/include", "/data/tools/include"}));
  // An answer with no question waiting grants nothing.
  EXPECT_TRUE(question.answered(grant("Grant")).empty());

  // Folders asked about are not asked again; a new one is, alone, and a
  // dismissed question refuses it.
  EXPECT_FALSE(question.ask({"/srv/sdk/include"}, true));
  auto again = question.ask({"/srv/sdk/include", "/srv/other"}, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string((*again)["message"]).find("/srv/sdk/include"), std::string::npos);
  EXPECT_TRUE(question.answered({{"jsonrpc", "2.0"}, {"id", 2}, {"result", nullptr}}).empty());
  EXPECT_FALSE(question.ask({"/srv/other"}, true));

  // The next session keeps the answers.
  GrantQuestion next;
  next.load(record);
  EXPECT_EQ(next.granted(), (Folders{"/srv/sdk/include", "/data/tools/include"}));
  EXPECT_FALSE(next.ask({"/srv/sdk/include", "/srv/other", "/data/tools/include"}, true));
}

TEST(GrantQuestion, never_offers_a_place_project_input_may_not_open) {
  base_test::TempDir dir;
  std::string const home = os::env::get("HOME").value_or("/root");
  GrantQuestion question;
  question.load((dir.path() / "granted-folders.json").string());
  Folders const closed = {home,       home + "/.ssh", dir.path().string(), "/tmp/x",   "/root/sdk",
                          "/var/lib", "/run/user",    "/etc/ssl",          "relative", "/srv/../etc"};
  EXPECT_FALSE(question.ask(closed, true));
  // What holds a home is closed too; the rest is asked about.
  auto asked = question.ask({std::filesystem::path(home).parent_path().string(), "/srv/sdk"}, true);
  ASSERT_TRUE(asked);
  std::string const message = (*asked)["message"];
  EXPECT_NE(message.find(": /srv/sdk. Let clangd read it"), std::string::npos) << message;
}

TEST(GrantQuestion, a_record_it_did_not_write_keeps_nothing) {
  base_test::TempDir dir;
  std::string const record = (dir.path() / "granted-folders.json").string();
  std::string const home = os::env::get("HOME").value_or("/root");
  struct Case {
    char const* name;
    std::string text;
  };
  Case const cases[] = {
      {"not json", "{\"asked\": [\"/srv/a\"], \"gran"},
      {"not an object", "[\"/srv/a\"]"},
      {"no asked list", R"({"granted": ["/srv/a"]})"},
      {"a folder not asked about", R"({"asked": ["/srv/b"], "granted": ["/srv/a"]})"},
      {"a home", std::format(R"({{"asked": ["{0}/.ssh"], "granted": ["{0}/.ssh"]}})", home)},
      {"a relative folder", R"({"asked": ["srv/a"], "granted": ["srv/a"]})"},
      {"not a text", R"({"asked": [1], "granted": []})"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(record) << c.text;
    GrantQuestion question;
    question.load(record);
    EXPECT_TRUE(question.granted().empty());
    // Nothing of it counts as asked either.
    EXPECT_TRUE(question.ask({"/srv/a"}, true));
  }
  std::ofstream(record) << R"({"asked": ["/srv/a", "/srv/b"], "granted": ["/srv/a"]})";
  GrantQuestion sound;
  sound.load(record);
  EXPECT_EQ(sound.granted(), (Folders{"/srv/a"}));
}

}  // namespace
}  // namespace engine::clangd
