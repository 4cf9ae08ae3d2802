// Where a part's fake peer puts its workspace: a project root and the cache
// folder opened for it (its lease taken, its working directory made) below
// a temporary folder, on a clock the test moves.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "orchestrator/cache/cachefolder.h"
#include "tests/zuvolibs/os/temp_dir.h"

namespace fake {

struct WorkspacePlace {
  WorkspacePlace() {
    std::filesystem::create_directories(root);
    cache_folder.open(cache_root, root, std::chrono::time_point_cast<std::chrono::microseconds>(time.wall_now()),
                      time.now());
  }

  test::TempDir dir;
  std::string cache_root = dir.path("cache");
  std::string root = dir.path("project");
  std::string key = "w";
  base::ManualClock manual;
  base::Clock time = manual.clock();
  orchestrator::CacheFolder cache_folder;
};

}  // namespace fake
