// The build-database producer protocol.
#include "spec/discovery.h"

#include <format>

#include "base/text.h"
#include "engine/toolrun.h"

namespace spec {

namespace {

std::vector<std::string> string_list(const nlohmann::json& value) {
  std::vector<std::string> texts;
  if (!value.is_array()) return texts;
  for (const auto& element : value) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<EnvelopeDiagnostic> diagnostics_of(const nlohmann::json& envelope) {
  std::vector<EnvelopeDiagnostic> diagnostics;
  auto it = envelope.find("diagnostics");
  if (it == envelope.end() || !(it->is_array() || it->is_object())) return diagnostics;
  for (const auto& element : *it) {
    if (!element.is_object()) continue;
    diagnostics.push_back({text_member(element, "code"), text_member(element, "severity"),
                           text_member(element, "message"), text_member(element, "path")});
  }
  return diagnostics;
}

std::int32_t integer_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<std::int32_t>() : 0;
}

} // namespace

std::expected<ProducerProtocol, base::Error> parse_producer_protocol(std::string_view text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false, false);
  if (json.is_discarded() || !json.is_object()) {
    return base::fail("producer-protocol", "the protocol description is not a JSON object");
  }
  ProducerProtocol protocol;
  if (auto kinds = json.find("kinds"); kinds != json.end() && kinds->is_object()) {
    for (const auto& [name, value] : kinds->items()) {
      if (value.is_number_integer()) protocol.kinds[name] = value.get<std::int32_t>();
    }
  }
  if (auto commands = json.find("commands"); commands != json.end() && commands->is_object()) {
    for (const auto& [name, value] : commands->items()) {
      if (!value.is_object()) continue;
      auto effects = value.find("effects");
      protocol.commands[name] = effects != value.end() ? string_list(*effects) : std::vector<std::string>();
    }
  }
  return protocol;
}

bool effects_acceptable(std::span<const std::string> effects) {
  for (const std::string& effect : effects) {
    if (effect == "write-project") return false;
  }
  return true;
}

std::expected<DatabaseDocument, base::Error> parse_database_envelope(std::string_view text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false, false);
  if (json.is_discarded() || !json.is_object()) {
    return base::fail("discovery-protocol", "the producer's output is not one JSON object");
  }
  if (integer_member(json, "schemaVersion") != 1)
    return base::fail("discovery-protocol", "unsupported envelope schemaVersion");
  if (integer_member(json, "kindVersion") != 1) return base::fail("discovery-protocol", "unsupported kindVersion");
  DatabaseDocument document;
  if (auto zuvo = json.find("zuvo"); zuvo != json.end() && zuvo->is_object()) {
    document.producer_version = text_member(*zuvo, "version");
  }
  if (auto effects = json.find("effects"); effects != json.end()) document.effects = string_list(*effects);
  document.diagnostics = diagnostics_of(json);
  std::string kind = text_member(json, "kind");
  auto data = json.find("data");
  if (kind.ends_with(".build-database") && data != json.end() && data->is_object() && data->contains("database")) {
    document.database = (*data)["database"];
    if (!document.database.is_object()) return base::fail("discovery-protocol", "data.database is not an object");
    if (auto watch = data->find("watch"); watch != data->end()) document.watch = string_list(*watch);
    document.inputs_fingerprint = text_member(*data, "inputs-fingerprint");
    return document;
  }
  std::string message = "the producer answered without a database";
  for (const EnvelopeDiagnostic& diagnostic : document.diagnostics) {
    if (diagnostic.severity == "error") message = std::format("{}: {}", diagnostic.code, diagnostic.message);
  }
  return base::fail("discovery-failed", std::move(message));
}

std::optional<std::string> download_required(std::span<const EnvelopeDiagnostic> diagnostics) {
  for (const EnvelopeDiagnostic& diagnostic : diagnostics) {
    if (diagnostic.code == "ZUVO_OFFLINE_DOWNLOAD_REQUIRED" ||
        diagnostic.message.find("offline mode:") != std::string::npos ||
        diagnostic.message.find("run without --offline") != std::string::npos) {
      return diagnostic.message;
    }
  }
  return std::nullopt;
}

std::expected<DatabaseDocument, base::Error> run_database_command(std::span<const std::string> command,
                                                                  std::string_view work_directory,
                                                                  const RunContext& context) {
  if (command.empty()) return base::fail("discovery-command", "empty discovery command");
  toolrun::Request request;
  request.program = command.front();
  request.arguments.assign(command.begin() + 1, command.end());
  request.work_directory = std::string(work_directory);
  request.purpose = context.purpose;
  request.run_tag = context.root;
  request.network_allowed = context.offline ? 0 : 1;
  request.bounds.time_limit = std::chrono::milliseconds(context.time_limit_ms);
  request.bounds.grace = std::chrono::milliseconds(2000);
  request.bounds.drain = std::chrono::milliseconds(1000);
  request.bounds.output_limit = 268435456;
  request.bounds.error_limit = 1048576;
  request.environment_wait_ms = context.environment_wait_ms;
  if (context.on_slow) {
    request.still_running_interval_ms = context.slow_after_ms > 0 ? context.slow_after_ms : 0;
    request.progress = context.on_slow;
  }
  auto run = toolrun::run(request);
  if (!run) return std::unexpected(run.error());
  if (run->timed_out) {
    return base::fail("discovery-timeout",
                      std::format("{} did not finish in {} ms", command.front(), context.time_limit_ms));
  }
  auto document = parse_database_envelope(run->output);
  if (document) {
    for (const std::string& effect : document->effects) {
      if (effect == "network") document->network = true;
    }
    return document;
  }
  nlohmann::json json = nlohmann::json::parse(run->output, nullptr, false, false);
  if (!json.is_discarded() && json.is_object()) {
    auto diagnostics = diagnostics_of(json);
    if (auto message = download_required(diagnostics))
      return base::fail("producer-needs-download", std::move(*message));
  }
  if (!base::trim(run->output).empty()) return std::unexpected(document.error());
  return base::fail(
      "discovery-failed",
      std::format("{} exited with {}{}: {}", command.front(), run->status.abnormal ? -1 : run->status.code,
                  run->output_held_open ? " (something it started held its output open)" : "", base::trim(run->error)));
}

} // namespace spec
