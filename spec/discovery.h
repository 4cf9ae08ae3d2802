// The build-database producer protocol: what a build tool says it can
// produce (its protocol description) and the envelope its database command
// prints, read into values, and the run of such a command.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace spec {

struct ProducerProtocol {
  std::map<std::string, std::int32_t> kinds;                 // kind name to version
  std::map<std::string, std::vector<std::string>> commands;  // command name to effects
};

struct EnvelopeDiagnostic {
  std::string code;
  std::string severity;
  std::string message;
  std::string path;
};

struct DatabaseDocument {
  nlohmann::json database;  // data.database, unparsed
  std::vector<std::string> watch;
  std::string inputs_fingerprint;
  std::vector<std::string> effects;
  std::vector<EnvelopeDiagnostic> diagnostics;
  std::uint64_t run_id = 0;
  bool network = false;
  std::string producer_version;
};

struct RunContext {
  std::string purpose;
  std::string root;  // key of the workspace the run is for
  bool offline = true;
  std::int64_t time_limit_ms = 0;
  std::int64_t slow_after_ms = 0;
  std::int64_t environment_wait_ms = 0;
  std::function<void(std::int64_t)> on_slow;
};

// "producer-protocol" when the text is not one JSON object.
std::expected<ProducerProtocol, base::Error> parse_producer_protocol(std::string_view text);
// False when a command declares that it writes into the project.
bool effects_acceptable(std::span<const std::string> effects);
// "discovery-protocol" for a malformed envelope, "discovery-failed" for one
// without a database.
std::expected<DatabaseDocument, base::Error> parse_database_envelope(std::string_view text);
// The message of the first diagnostic that says a download is needed.
std::optional<std::string> download_required(std::span<const EnvelopeDiagnostic> diagnostics);
// Runs the producer (program first) through the tool runner and reads its
// envelope.
std::expected<DatabaseDocument, base::Error> run_database_command(std::span<const std::string> command,
                                                                  std::string_view work_directory,
                                                                  const RunContext& context);

} // namespace spec
