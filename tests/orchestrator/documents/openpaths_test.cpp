// The record of where the open documents lie follows opens and closes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "orchestrator/documents/openpaths.h"

namespace {

using orchestrator::OpenPaths;

std::vector<std::string> sources_of(OpenPaths const& paths) {
  std::vector<std::string> out;
  for (auto const& [path, shown] : paths.sources()) out.push_back(path);
  return out;
}

TEST(OpenPaths, FollowsOpensAndClosesOfEveryUriShowingAFile) {
  OpenPaths paths("/p", false);
  paths.opened("file:///p/b.cpp", "/p/b.cpp");
  paths.opened("file:///p/a.cpp", "/p/a.cpp");
  paths.opened("file:///p/inc/h.hpp", "/p/inc/h.hpp");          // no source of its own
  paths.opened("file:///elsewhere/x.cpp", "/elsewhere/x.cpp");  // outside the root
  paths.opened("untitled:1", "");
  paths.opened("file:///p/build.zuvo", "/p/build.zuvo");
  // A second URI for a.cpp, and the first opened again.
  paths.opened("file:///p/./a.cpp", "/p/a.cpp");
  paths.opened("file:///p/a.cpp", "/p/a.cpp");
  EXPECT_EQ(sources_of(paths), (std::vector<std::string>{"/p/a.cpp", "/p/b.cpp"}));
  std::string const key = base::path_key("/p/a.cpp", false);
  ASSERT_NE(paths.uris_of_key(key), nullptr);
  EXPECT_EQ(paths.uris_of_key(key)->size(), 2u);
  ASSERT_NE(paths.path_of_key(base::path_key("/elsewhere/x.cpp", false)), nullptr);
  EXPECT_EQ(paths.build_programs().size(), 1u);

  // a.cpp stays open while one of its URIs does.
  paths.closed("file:///p/a.cpp", "/p/a.cpp");
  EXPECT_EQ(sources_of(paths), (std::vector<std::string>{"/p/a.cpp", "/p/b.cpp"}));
  paths.closed("file:///p/./a.cpp", "/p/a.cpp");
  paths.closed("file:///p/./a.cpp", "/p/a.cpp");  // not open: nothing
  EXPECT_EQ(sources_of(paths), (std::vector<std::string>{"/p/b.cpp"}));
  EXPECT_EQ(paths.uris_of_key(key), nullptr);
  EXPECT_EQ(paths.path_of_key(key), nullptr);
  paths.closed("file:///p/build.zuvo", "/p/build.zuvo");
  EXPECT_TRUE(paths.build_programs().empty());
}

}  // namespace
