// Declaration of the `status` command; its report is not part of this build.
#include "cli/status.h"

#include "cli/unavailable.h"

namespace cli {

cmdline::App status_command(bool& handled, int& code) {
  cmdline::App app("status");
  app.description(
      "The state of the servers serving a workspace, without starting an engine (S3 section 8)");
  app.option("root").takes_value(true).help("Workspace root (default: the current directory)");
  app.option("format").takes_value(true).help("text (default) | json");
  app.action(unavailable_action("status", handled, code));
  return app;
}

} // namespace cli
