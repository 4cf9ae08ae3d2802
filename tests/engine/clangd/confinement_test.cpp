// How the engine.confine setting holds clangd on systems that can and
// cannot hold a program to its grants.
#include "engine/clangd/confinement.h"

#include <gtest/gtest.h>

namespace engine::clangd {
namespace {

TEST(Confinement, a_native_clangd_is_held_wherever_the_system_can_unless_turned_off) {
  struct Case {
    char const* setting;
    bool native;
    bool system_confines;
    Confinement held;
  };
  Case const cases[] = {
      // The default: held where the system can, else free and said so.
      {"auto", true, true, {true, false}},
      {"auto", true, false, {false, true}},
      // An image engine is held by its runner; the system adds nothing unasked.
      {"auto", false, true, {false, false}},
      {"auto", false, false, {false, false}},
      // Held by the system or not started at all.
      {"on", true, true, {true, false}},
      {"on", true, false, {true, false}},
      {"on", false, true, {true, false}},
      {"on", false, false, {true, false}},
      // As the user asked: free, and not told again.
      {"off", true, true, {false, false}},
      {"off", true, false, {false, false}},
      {"off", false, true, {false, false}},
      // A value the registry refuses never reaches here; were it to, the default holds.
      {"", true, true, {true, false}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + (c.native ? " native" : " image") + (c.system_confines ? " landlock" : ""));
    EXPECT_EQ(confinement(c.setting, c.native, c.system_confines), c.held);
  }
}

}  // namespace
}  // namespace engine::clangd
