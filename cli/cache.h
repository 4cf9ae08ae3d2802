// The `cache` command: the maintenance tool of the per-user workspace caches.
#pragma once

#include "zuvolibs/cmdline/cmdline.h"

namespace cli {

cmdline::App cache_command(bool& handled, int& code);

} // namespace cli
