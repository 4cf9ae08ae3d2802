// Option sets shared by several commands.
#pragma once

#include <string_view>

#include "zuvolibs/cmdline/cmdline.h"

namespace cli {

// Declares the options that choose a model source and bound what is sent to
// it: --<source_name> (with the caller's help), --model-gateway,
// --model-name, --model-budget and the repeatable --model-exclude.
void add_model_options(cmdline::App& app, std::string_view source_name, std::string_view source_help);

} // namespace cli
