#include "engine/payload.h"

#include <chrono>

#include "base/log.h"
#include "engine/clangd/process.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/process.h"

namespace engine {

PayloadPaths resolve_payload(std::string_view /*payload_directory*/, std::string_view clangd_setting) {
  PayloadPaths paths;
  if (clangd_setting.empty()) return paths;
  paths.engine_program = std::string(clangd_setting);
  os::process::spawn_options options;
  options.program = os::fs::from_utf8(clangd_setting);
  options.arguments = {"--version"};
  options.input = os::process::stream_mode::null;
  os::process::bounds limits;
  limits.time_limit = std::chrono::seconds(10);
  limits.output_limit = 65536;
  limits.error_limit = 65536;
  auto ran = os::process::run(std::move(options), limits, "");
  if (!ran) {
    base::log::warning("{} --version could not be run: {}", clangd_setting, ran.error().message());
    return paths;
  }
  paths.engine_version = clangd::parse_clangd_version(ran->output);
  return paths;
}

std::string engine_context(PayloadPaths const& paths) {
  if (!paths.identity) return {};
  std::string name;
  for (char c : paths.identity->engine_version)
    name.push_back((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ? c : '_');
  return name;
}

}  // namespace engine
