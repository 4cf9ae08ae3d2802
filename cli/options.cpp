// Option sets shared by several commands.
#include "cli/options.h"

namespace cli {

void add_model_options(cmdline::App& app, std::string_view source_name, std::string_view source_help) {
  app.option(source_name).takes_value(true).help(source_help);
  app.option("model-gateway")
      .takes_value(true)
      .help("The model gateway executable (default: marnel-model on PATH)");
  app.option("model-name").takes_value(true).help("The model the gateway asks");
  app.option("model-budget").takes_value(true).help("Tokens a review may send at most (default 8000)");
  app.option("model-exclude")
      .takes_value(true)
      .multiple(true)
      .help("A glob of files never sent to a model; repeatable");
}

} // namespace cli
