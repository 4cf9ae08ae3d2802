// Reading producer protocol descriptions and database envelopes, and running
// a producer's database command.
#include "spec/discovery.h"

#include <algorithm>
#include <chrono>
#include <format>

#include "base/text.h"
#include "spec/jsonread.h"
#include "tools/toolrun.h"

namespace spec {

using nlohmann::json;

namespace {

constexpr std::string_view PROTOCOL = "discovery-protocol";

// The texts of an array, in order; anything else gives an empty list.
std::vector<std::string> string_list(json const* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (json const& element : *value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// A member that must be text when present.
std::expected<std::string, base::Error> text_of(json const& object, std::string_view key, std::string_view what) {
  json const* value = member(object, key);
  if (value == nullptr) return std::string();
  if (!value->is_string()) return base::fail(PROTOCOL, std::format("{} is not a text", what));
  return value->get<std::string>();
}

// A version member: absent counts as 0, a fraction is cut off, anything
// but a number refuses the envelope.
std::expected<std::int32_t, base::Error> version_of(json const& object, std::string_view key,
                                                    std::string_view message) {
  json const* value = member(object, key);
  if (value == nullptr) return 0;
  if (!value->is_number()) return base::fail(PROTOCOL, std::string(message));
  return value->get<std::int32_t>();
}

std::expected<std::vector<EnvelopeDiagnostic>, base::Error> diagnostics_of(json const& envelope) {
  std::vector<EnvelopeDiagnostic> out;
  json const* diagnostics = member(envelope, "diagnostics");
  if (diagnostics == nullptr || !(diagnostics->is_array() || diagnostics->is_object())) return out;
  for (json const& element : *diagnostics) {
    if (!element.is_object()) continue;
    EnvelopeDiagnostic diagnostic;
    for (auto [key, field] : {std::pair{"code", &diagnostic.code}, std::pair{"severity", &diagnostic.severity},
                              std::pair{"message", &diagnostic.message}, std::pair{"path", &diagnostic.path}}) {
      auto text = text_of(element, key, std::format("a diagnostic's \"{}\"", key));
      if (!text) return std::unexpected(std::move(text.error()));
      *field = std::move(*text);
    }
    out.push_back(std::move(diagnostic));
  }
  return out;
}

// Runs the producer through the tool runner, so that it gets the tool
// environment, the offline rule, a unit of its own and a run record.
std::expected<os::process::bounded_output, base::Error> run_producer(std::vector<std::string> const& command,
                                                                     std::string_view directory,
                                                                     RunContext const& context,
                                                                     toolrun::Record& record) {
  toolrun::Request request;
  request.program = command.front();
  request.arguments.assign(command.begin() + 1, command.end());
  request.workDirectory = std::string(directory);
  request.purpose = context.purpose;
  request.root = context.root;
  request.network_use = context.offline ? toolrun::NetworkUse::offline : toolrun::NetworkUse::online;
  // The other bounds keep their defaults, every tool run's: 2 s to end
  // after the limit, 1 s to drain, 256 MiB of output and 1 MiB of errors.
  request.bounds.time_limit = std::chrono::milliseconds(context.time_limit_ms);
  request.environment_wait_ms = context.environment_wait_ms;
  request.slow_after_ms = context.slow_after_ms;
  request.on_slow = context.on_slow;
  return toolrun::run(request, &record);
}

}  // namespace

std::expected<ProducerProtocol, base::Error> parse_producer_protocol(std::string_view text) {
  auto value = parse_strict(text);
  if (!value || !value->is_object()) {
    return base::fail("producer-protocol", "the protocol description is not a JSON object");
  }
  ProducerProtocol protocol;
  if (json const* kinds = member(*value, "kinds"); kinds != nullptr && kinds->is_object()) {
    for (auto const& [name, version] : kinds->items()) {
      if (version.is_number_integer()) protocol.kinds.emplace(name, version.get<std::int32_t>());
    }
  }
  if (json const* commands = member(*value, "commands"); commands != nullptr && commands->is_object()) {
    for (auto const& [name, command] : commands->items()) {
      if (command.is_object()) protocol.commands.emplace(name, string_list(member(command, "effects")));
    }
  }
  return protocol;
}

bool effects_acceptable(std::vector<std::string> const& effects) {
  return std::ranges::find(effects, "write-project") == effects.end();
}

std::expected<DatabaseDocument, base::Error> parse_database_envelope(std::string_view text) {
  auto value = parse_strict(text);
  if (!value || !value->is_object()) return base::fail(PROTOCOL, "the producer's output is not one JSON object");
  json const& envelope = *value;
  auto schema = version_of(envelope, "schemaVersion", "unsupported envelope schemaVersion");
  if (!schema) return std::unexpected(std::move(schema.error()));
  if (*schema != 1) return base::fail(PROTOCOL, "unsupported envelope schemaVersion");
  auto kind_version = version_of(envelope, "kindVersion", "unsupported kindVersion");
  if (!kind_version) return std::unexpected(std::move(kind_version.error()));
  if (*kind_version != 1) return base::fail(PROTOCOL, "unsupported kindVersion");

  DatabaseDocument document;
  if (json const* zuvo = member(envelope, "zuvo"); zuvo != nullptr && zuvo->is_object()) {
    document.producerVersion = string_or(*zuvo, "version");
  }
  document.effects = string_list(member(envelope, "effects"));
  auto diagnostics = diagnostics_of(envelope);
  if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));
  document.diagnostics = std::move(*diagnostics);
  auto kind = text_of(envelope, "kind", "\"kind\"");
  if (!kind) return std::unexpected(std::move(kind.error()));

  json const* data = member(envelope, "data");
  json const* database = data != nullptr ? member(*data, "database") : nullptr;
  if (kind->ends_with(".build-database") && database != nullptr) {
    if (!database->is_object()) return base::fail(PROTOCOL, "data.database is not an object");
    document.database = *database;
    document.watch = string_list(member(*data, "watch"));
    auto fingerprint = text_of(*data, "inputs-fingerprint", "data.inputs-fingerprint");
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    document.inputs_fingerprint = std::move(*fingerprint);
    return document;
  }
  std::string message = "the producer answered without a database";
  for (EnvelopeDiagnostic const& diagnostic : document.diagnostics) {
    if (diagnostic.severity == "error") message = std::format("{}: {}", diagnostic.code, diagnostic.message);
  }
  return base::fail("discovery-failed", std::move(message));
}

std::optional<std::string> download_required(std::vector<EnvelopeDiagnostic> const& diagnostics) {
  for (EnvelopeDiagnostic const& diagnostic : diagnostics) {
    if (diagnostic.code == "ZUVO_OFFLINE_DOWNLOAD_REQUIRED" ||
        diagnostic.message.find("offline mode:") != std::string::npos ||
        diagnostic.message.find("run without --offline") != std::string::npos) {
      return diagnostic.message;
    }
  }
  return std::nullopt;
}

std::expected<DatabaseDocument, base::Error> run_database_command(std::vector<std::string> const& command,
                                                                  std::string_view directory,
                                                                  RunContext const& context) {
  if (command.empty()) return base::fail("discovery-command", "empty discovery command");
  toolrun::Record record;
  auto run = run_producer(command, directory, context, record);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->timed_out) {
    return base::fail("discovery-timeout",
                      std::format("{} did not finish in {} ms", command.front(), context.time_limit_ms));
  }
  auto document = parse_database_envelope(run->output);
  if (document) {
    document->run_id = record.id;
    document->network = std::ranges::find(document->effects, "network") != document->effects.end();
    if (document->network) toolrun::observed_network(record.id);
    return document;
  }
  if (auto value = parse_strict(run->output); value && value->is_object()) {
    if (auto diagnostics = diagnostics_of(*value); diagnostics && !diagnostics->empty()) {
      if (auto message = download_required(*diagnostics)) return base::fail("producer-needs-download", *message);
    }
  }
  if (!base::trim(run->output).empty()) return std::unexpected(std::move(document.error()));
  std::int32_t code = run->status.abnormal ? -1 : run->status.code;
  return base::fail(
      "discovery-failed",
      std::format("{} exited with {}{}: {}", command.front(), code,
                  run->output_held_open ? " (something it started held its output open)" : "", base::trim(run->error)));
}

}  // namespace spec
