// The `status` command: which server instances serve a workspace and in
// what state, without starting an engine.
#pragma once

#include "zuvolibs/cmdline/cmdline.h"

namespace cli {

cmdline::App status_command(bool& handled, int& code);

} // namespace cli
