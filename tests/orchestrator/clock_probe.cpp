// The file clock's probe is placed once a process, in the cache directory of
// its first caller. Here that is a folder of the test program's own, made
// before any test runs and removed after the last, rather than the folder
// of whichever test asks first (removed when that test ends) or the cache
// directory of the person running the tests.
#include <gtest/gtest.h>

#include <memory>

#include "base/path.h"
#include "tests/zuvolibs/os/temp_dir.h"
#include "zuvolibs/os/env.h"

namespace {

class ClockProbe : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    os::env::detail::ScopedVariables env{{"MARNEL_CACHE_DIR", dir_->str()}};
    ASSERT_GT(base::file_time_now(), 0);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<test::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const clock_probe = ::testing::AddGlobalTestEnvironment(new ClockProbe);

}  // namespace
