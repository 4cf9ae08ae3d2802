// Installed developer tools.
#include "toolchain/discover.h"

#include "base/path.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/platform.h"

namespace toolchain {

bool macos_developer_tools_present() {
  if (os::host() != os::platform::macos) return false;
  if (auto dir = os::env::get("DEVELOPER_DIR"); dir && !dir->empty()) return true;
  for (const char* place : {"/var/db/xcode_select_link", "/Library/Developer/CommandLineTools/usr/bin/clang",
                            "/Applications/Xcode.app/Contents/Developer/usr/bin/clang"}) {
    if (base::file_stamp(place) || !base::children(place).empty()) return true;
  }
  return false;
}

} // namespace toolchain
