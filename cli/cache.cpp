// Declaration of the `cache` command; its report and sweeps are not part of
// this build.
#include "cli/cache.h"

#include "cli/unavailable.h"

namespace cli {

cmdline::App cache_command(bool& handled, int& code) {
  cmdline::App app("cache");
  app.description("What the workspace caches hold: modules, size, and what a cold start would rebuild");
  app.option("clean").takes_value(true).help("Remove one workspace's cache by name prefix, or `all`");
  app.option("prune").help(
      "Remove what no engine holds in every workspace no instance has open: copies, stale command directories, trash, dead instance directories, and what a --max-size asks for");
  app.option("instances").help(
      "With a report: only the instance directories. With --prune: only those are removed");
  app.option("older-than")
      .takes_value(true)
      .help("With --prune: only copies and instance directories older than this (600s, 30m, 7d)");
  app.option("max-size")
      .takes_value(true)
      .help("With --prune: keep removing copies until the workspaces fit this size (4G, 512M, bytes)");
  app.option("dry-run").help("With --prune: report what would be removed, remove nothing");
  app.option("prompt").takes_value(true).help(
      "Print the troubleshooting prompt for a local agent: agent | issue");
  app.option("modules").help("List the largest cached modules of each workspace");
  app.option("format").takes_value(true).help("text (default) | json");
  app.action(unavailable_action("cache", handled, code));
  return app;
}

} // namespace cli
