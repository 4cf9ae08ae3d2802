#include "orchestrator/payloadcheck.h"

#include <format>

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

// A problem of payload.json as a whole already says so.
std::string payload_problem_text(std::vector<std::pair<std::string, std::string>> const& problems) {
  if (problems.empty()) return {};
  auto const& [file, problem] = problems.front();
  std::string text = file == "payload.json" ? problem : std::format("{} {}", file, problem);
  if (problems.size() > 1) text += std::format(", and {} more", problems.size() - 1);
  return text;
}

engine::PayloadCheck payload_check_of(std::vector<std::pair<std::string, std::string>> const& problems) {
  if (problems.empty()) return {engine::PayloadCheck::State::sound, {}};
  return {engine::PayloadCheck::State::corrupt, payload_problem_text(problems)};
}

}  // namespace orchestrator
