#include "orchestrator/payload_check.h"

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"

namespace orchestrator {

std::string payload_integrity_file() {
  return base::join_path(base::cache_directory(), "payload-integrity.json", base::host_path_style());
}

engine::PayloadRequest payload_request(SessionOptions const& options) {
  return engine::PayloadRequest{options.payload, options.clangd, options.kit, options.engine_name,
                                payload_integrity_file()};
}

bool note_payload_problems(std::vector<std::pair<std::string, std::string>> const& problems) {
  for (auto const& [file, problem] : problems) base::log::error("payload integrity: {} {}", file, problem);
  return !problems.empty();
}

}  // namespace orchestrator
