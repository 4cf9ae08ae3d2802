// Which read-only file a workspace edit touches, in each way an edit can
// name a file, and the refusal it gets.
#include "orchestrator/routing/readonlyfiles.h"

#include <gtest/gtest.h>

#include "orchestrator/documents/uris.h"

namespace {

using lsp::json;
using orchestrator::ReadOnlyFiles;
using orchestrator::UriMap;

constexpr char const* kept = "file:///project/zuvo/iface.cppm";
constexpr char const* other = "file:///project/src/a.cpp";

TEST(ReadOnlyFiles, an_edit_is_caught_however_it_names_the_file) {
  UriMap uris;
  ReadOnlyFiles read_only(uris, false);
  // The path comes from the same UriMap that the checker was given, so the stored path and the
  // paths taken from edits are spelled alike.
  std::string const path = uris.path_of(kept);
  read_only.add(path);
  // Left empty on purpose: naming the file is enough to be caught, even with no text changes in
  // the edit.
  json const edit = json::array();
  struct Case {
    char const* name;
    json result;
    bool caught;
  };
  // A rename is checked at both ends, since it can remove the read-only file or put another in its
  // place. The first and last rows are malformed: an array is not a workspace edit even if it
  // holds the URI, and a number as URI is passed over without failing.
  std::vector<Case> const cases = {
      {"not an object", json::array({kept}), false},
      {"changes elsewhere", json{{"changes", {{other, edit}}}}, false},
      {"changes of it after another", json{{"changes", {{other, edit}, {kept, edit}}}}, true},
      {"a text edit of it", json{{"documentChanges", {{{"textDocument", {{"uri", kept}}}, {"edits", edit}}}}}, true},
      {"a text edit elsewhere", json{{"documentChanges", {{{"textDocument", {{"uri", other}}}, {"edits", edit}}}}},
       false},
      {"created or deleted", json{{"documentChanges", {{{"kind", "delete"}, {"uri", kept}}}}}, true},
      {"renamed away", json{{"documentChanges", {{{"kind", "rename"}, {"oldUri", kept}, {"newUri", other}}}}}, true},
      {"written over", json{{"documentChanges", {{{"kind", "rename"}, {"oldUri", other}, {"newUri", kept}}}}}, true},
      {"a uri not a string", json{{"documentChanges", {{{"kind", "delete"}, {"uri", 7}}}}}, false},
  };
  for (Case const& c : cases) {
    std::optional<std::string> touched = read_only.edited_by(c.result);
    EXPECT_EQ(touched.has_value(), c.caught) << c.name;
    // The second condition keeps a failed row from reading an empty optional, as EXPECT_EQ lets
    // the test run on.
    if (c.caught && touched) EXPECT_EQ(*touched, path) << c.name;
  }
}

TEST(ReadOnlyFiles, case_is_folded_only_where_the_host_folds_it) {
  UriMap uris;
  // Folding is a constructor argument, so both behaviours are tested whatever the host is.
  for (bool fold : {false, true}) {
    ReadOnlyFiles read_only(uris, fold);
    EXPECT_TRUE(read_only.empty());
    EXPECT_FALSE(read_only.edited_by(json{{"changes", {{kept, json::array()}}}})) << "nothing is read-only";
    read_only.add("/project/zuvo/iface.cppm");
    EXPECT_FALSE(read_only.empty());
    EXPECT_TRUE(read_only.contains("/project/zuvo/iface.cppm"));
    // The path differs only in the case of one directory, so it matches exactly when folding is
    // on.
    EXPECT_EQ(read_only.contains("/project/ZUVO/iface.cppm"), fold);
    // An empty path matches nothing, even when the set has an entry.
    EXPECT_FALSE(read_only.contains(""));
  }
}

TEST(ReadOnlyFiles, the_refusals_name_the_file_and_the_reason) {
  json const refused = ReadOnlyFiles::refusal("/project/zuvo/iface.cppm");
  EXPECT_EQ(refused["code"], -32803);
  // The message begins its reason with the file name alone, without the directories.
  EXPECT_NE(refused["message"].get<std::string>().find("iface.cppm is zuvo's engine interface"), std::string::npos);
  json const unconfirmed = ReadOnlyFiles::unconfirmed_rename("it timed out");
  EXPECT_EQ(unconfirmed["code"], -32803);
  EXPECT_EQ(unconfirmed["message"], "Cannot confirm rename ownership: it timed out");
}

}  // namespace
