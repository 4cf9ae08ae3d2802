// The `settings` command.
#include "cli/settings.h"

#include <format>
#include <string>

#include "cli/commands.h"
#include "config/reference.h"
#include "zuvolibs/os/stdio.h"

namespace cli {

cmdline::App settings_command(bool& handled, int& code) {
  cmdline::App app("settings");
  app.description(
      "Print the configuration registry: every setting marnel understands, its default, and how to spell it");
  app.option("format").takes_value(true).help("markdown (default) | json");
  app.option("lang")
      .takes_value(true)
      .check(cmdline::one_of({"en", "zh-CN", "zh"}))
      .help("en (default) | zh-CN; markdown only");
  app.action([&handled, &code](cmdline::detail::ParsedArgs const& args) {
    handled = true;
    std::string const format = args.value("format").value_or("markdown");
    auto const rows = config::settings::registry();
    if (format == "json") {
      std::string const text =
          config::settings::registry_to_json(rows).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
      (void)os::stdio::write_output(text + "\n");
      code = EXIT_OK;
    } else if (format == "markdown") {
      std::string const language = args.value("lang").value_or("en");
      (void)os::stdio::write_output(config::settings::to_markdown(rows, language) + "\n");
      code = EXIT_OK;
    } else {
      (void)os::stdio::write_error(std::format("settings: unknown format {}; use markdown or json\n", format));
      code = EXIT_UNABLE;
    }
  });
  return app;
}

}  // namespace cli
