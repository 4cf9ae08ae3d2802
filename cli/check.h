// The commands that show, without an editor, what the server makes of a
// project: `check FILE` (model, plan, module diagnostics and the engine's
// own check of the file) and `model` (the build database or the engine's
// compile database as JSON). Their actions set `handled` and `code`, which
// must outlive them.
#pragma once

#include "zuvolibs/cmdline/cmdline.h"

namespace cli {

cmdline::App check_command(bool& handled, int& code);
cmdline::App model_command(bool& handled, int& code);

}  // namespace cli
