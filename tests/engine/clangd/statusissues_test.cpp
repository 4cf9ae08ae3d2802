// The status issues: one issue of a code unless several are asked for, the
// newest last, and removal by code or by kind.
#include "engine/clangd/statusissues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::clangd {
namespace {

std::vector<std::string> codes(StatusIssues const& issues) {
  std::vector<std::string> out;
  for (Issue const& issue : issues.all()) out.push_back(issue.code + ":" + issue.message);
  return out;
}

TEST(StatusIssues, keeps_one_issue_of_a_code_unless_told_to_keep_several) {
  StatusIssues issues;
  issues.add({"engine-timeout", "first", "", "engine"});
  issues.add({"engine-paused", "paused", "", "engine"});
  issues.add({"engine-timeout", "second", "", "engine"});
  EXPECT_EQ(codes(issues), (std::vector<std::string>{"engine-timeout:first", "engine-paused:paused"}));

  // A replacement is the newest: it moves behind the others.
  issues.replace({"engine-timeout", "third", "", "engine"});
  EXPECT_EQ(codes(issues), (std::vector<std::string>{"engine-paused:paused", "engine-timeout:third"}));

  // One per file, as the files unsafe on disk are shown.
  issues.append({"file-unsafe-on-disk", "a.cpp", "", "code"});
  issues.append({"file-unsafe-on-disk", "b.cpp", "", "code"});
  EXPECT_TRUE(issues.has("file-unsafe-on-disk"));
  EXPECT_EQ(issues.remove_if([](Issue const& i) { return i.code == "file-unsafe-on-disk"; }), 2u);

  issues.remove("engine-paused");
  issues.remove("never-there");
  EXPECT_EQ(codes(issues), (std::vector<std::string>{"engine-timeout:third"}));
  EXPECT_FALSE(issues.any_of([](Issue const& i) { return i.category == "code"; }));
}

}  // namespace
}  // namespace engine::clangd
