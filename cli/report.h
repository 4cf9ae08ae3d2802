// The `report` command: what a bug report needs, without an editor. It
// starts a headless workspace on a root, lets its engines settle for a
// bounded time, and prints the server report as JSON (redacted unless
// asked otherwise), or with --bundle writes a diagnostic bundle and prints
// where it went. Its action sets `handled` and `code`, which must outlive it.
#pragma once

#include "zuvolibs/cmdline/cmdline.h"

namespace cli {

cmdline::App report_command(bool& handled, int& code);

}  // namespace cli
