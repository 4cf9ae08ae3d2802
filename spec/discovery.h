// The build-database producer protocol: a build tool that describes itself
// (which kinds of output it makes, which commands it offers and what they
// do) and, run with its database command, prints one JSON envelope whose
// payload is an S1 build database.
//
// The functions here read both formats, check them, and run a producer
// command into a DatabaseDocument. They keep no state; run_database_command
// blocks its caller for the whole run, which goes through the tool runner
// and so leaves a run record like every other tool's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace spec {

struct ProducerProtocol {
  std::map<std::string, std::int32_t> kinds;                 // kind -> its version
  std::map<std::string, std::vector<std::string>> commands;  // command -> its effects
};

struct EnvelopeDiagnostic {
  std::string code;
  std::string severity;
  std::string message;
  std::string path;

  friend bool operator==(EnvelopeDiagnostic const&, EnvelopeDiagnostic const&) = default;
};

struct DatabaseDocument {
  nlohmann::json database;  // data.database, unparsed
  std::vector<std::string> watch;
  std::string inputs_fingerprint;
  std::vector<std::string> effects;
  std::vector<EnvelopeDiagnostic> diagnostics;
  std::uint64_t run_id = 0;  // the run record's id, when run here
  bool network = false;      // the run reached the network
  std::string producerVersion;
};

struct RunContext {
  std::string purpose;
  std::string root;
  bool offline = false;
  std::int64_t time_limit_ms = 0;
  std::int64_t slow_after_ms = 0;  // 0 or less: never noticed
  std::int64_t environment_wait_ms = 0;
  // Called once, on a watch thread, with the elapsed milliseconds.
  std::function<void(std::int64_t)> on_slow;
};

// "producer-protocol" when the text is not one JSON object.
std::expected<ProducerProtocol, base::Error> parse_producer_protocol(std::string_view text);
// False when a command would write into the project.
bool effects_acceptable(std::vector<std::string> const& effects);
std::expected<DatabaseDocument, base::Error> parse_database_envelope(std::string_view text);
// The message of the first diagnostic saying a download is needed offline.
std::optional<std::string> download_required(std::vector<EnvelopeDiagnostic> const& diagnostics);
// Runs the command (program first) in `directory` and reads its envelope;
// the document's run_id names the run's record.
std::expected<DatabaseDocument, base::Error> run_database_command(std::vector<std::string> const& command,
                                                                  std::string_view directory,
                                                                  RunContext const& context);

}  // namespace spec
