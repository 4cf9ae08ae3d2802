// The server report, diagnostic bundles (asked for and automatic) and the
// cache's sweeps, resets and view: what the session gathers from every root
// and hands to a worker, whose result comes back through the channel.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <format>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/uri.h"
#include "bundle/automatic.h"
#include "bundle/writer.h"
#include "orchestrator/cache/cache.h"
#include "orchestrator/status/report.h"
#include "server/sessionimpl.h"

namespace server {

namespace {

constexpr std::string_view ISSUE_TRACKER = "https://github.com/marnel-lsp/marnel/issues";
constexpr std::uint64_t BUNDLE_SIZE_CAP = bundle::BUNDLE_SIZE_CAP;

std::uint64_t unsigned_or_zero(json const& object, std::string_view key) {
  json const* found = lsp::find(object, key);
  if (found == nullptr) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    auto value = found->get<std::int64_t>();
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
  }
  return 0;
}

// The roots a cache command names in its "root" (every one when none is
// named).
std::vector<Workspace*> roots_named(std::vector<std::unique_ptr<Workspace>> const& roots, json const& argument,
                                    base::PathStyle style) {
  std::string const root_text = string_or(argument, "root");
  std::optional<std::string> filter;
  if (!root_text.empty()) {
    auto path = base::uri_to_path(root_text, style);
    filter = base::canonical_path(path ? *path : root_text);
  }
  std::vector<Workspace*> named;
  for (auto const& workspace : roots) {
    if (filter && !base::same_path(*filter, workspace->root(), base::host_folds_case())) continue;
    named.push_back(workspace.get());
  }
  return named;
}

}  // namespace

json Session::full_report_() const {
  json roots = json::array();
  for (auto const& workspace : roots_) roots.push_back(workspace->report());
  json client = member_or(initialize_params_, "clientInfo", nullptr);
  auto const uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
  json report = orchestrator::make_report(std::move(roots), std::move(client), options_.engine_name, payload_,
                                          payload_problems_, uptime, options_.settings.to_json());
  if (json* server = report.contains("server") ? &report["server"] : nullptr;
      server != nullptr && server->is_object()) {
    orchestrator::StdioWriteStats const writes = orchestrator::stdio_write_stats();
    (*server)["eventLoop"] = {
        {"stalls", stalls_},
        {"lateClientMessages", late_client_messages_},
        {"maxEventMs", max_event_ms_},
        {"maxTimersMs", max_timers_ms_},
        {"maxQueuedMs", max_queued_ms_},
        {"slowest", slowest_},
        {"writes",
         {{"count", static_cast<std::uint64_t>(writes.count)},
          {"bytes", static_cast<std::uint64_t>(writes.bytes)},
          {"slow", static_cast<std::uint64_t>(writes.slow)},
          {"maxMs", writes.max_ms},
          {"totalMs", writes.total_ms}}},
    };
  }
  return report;
}

void Session::write_auto_bundle_(std::string const& root, std::string reason) {
  bundle::BundleInput input;
  input.report = full_report_();
  input.client = json::object();
  input.initialization_options = member_or(initialize_params_, "initializationOptions", json::object());
  bundle::BundleOptions options;
  std::string const directory = bundle::default_directory();
  auto const now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The reason comes from a workspace's issue code; it must not name a
  // place outside the bundles folder. Two workspaces with the same issue in
  // one second differ by the digits of their root; the writer takes a
  // suffix should a name still be taken.
  options.output = base::join_path(directory,
                                   std::format("auto-{}-{:%Y%m%dT%H%M%SZ}-{}.zip", detail::file_name_part(reason), now,
                                               base::sha256_hex(root).substr(0, 8)),
                                   host_style());
  options.redact = true;
  options.hide_project_paths = false;
  options.source_excerpts = true;
  options.include_dumps = false;
  options.size_cap_bytes = BUNDLE_SIZE_CAP;
  base::log::info("{}: writing a diagnostic bundle for {}", root, reason);
  auto failure = workers_.start([channel = channel_, input = std::move(input), options = std::move(options), root,
                                 reason, directory](std::stop_token) mutable {
    json payload = bundle::write_auto_bundle(input, options, reason, directory);
    channel->push(make_event(Kind::written_bundle, std::move(payload), root));
  });
  if (failure) base::log::warning("{}: cannot start the thread that writes a diagnostic bundle: {}", root, *failure);
}

void Session::export_bundle_(json const& id, json const& argument) {
  if (pending_bundle_id_) {
    reply_error_(id, -32803, "a diagnostic bundle is being written already");
    return;
  }
  bundle::BundleInput input;
  input.report = full_report_();
  json client = member_or(argument, "client", json::object());
  if (client.is_object()) {
    if (auto log = client.find("log"); log != client.end()) {
      if (log->is_string()) input.client_log = log->get<std::string>();
      client.erase(log);
    }
  } else {
    client = json::object();
  }
  input.client = std::move(client);
  input.initialization_options = member_or(initialize_params_, "initializationOptions", json::object());

  bundle::BundleOptions options;
  if (auto output = lsp::string_at(argument, "output"); output && base::is_absolute_path(*output, host_style())) {
    options.output = *output;
    // The editor chose the place: the bundle goes there only as a new file.
    options.new_file_only = true;
  }
  options.redact = true;
  options.hide_project_paths = bool_or(argument, "hideProjectPaths", false);
  options.source_excerpts = !bool_or(argument, "noSourceExcerpts", false);
  options.include_dumps = bool_or(argument, "includeDumps", false);
  options.size_cap_bytes = BUNDLE_SIZE_CAP;

  pending_bundle_id_ = id;
  base::log::info("writing a diagnostic bundle");
  auto failure =
      workers_.start([channel = channel_, input = std::move(input), options = std::move(options)](std::stop_token) {
        auto result = bundle::write_bundle(input, options);
        json payload;
        if (result) {
          payload = {{"path", result->path}, {"bytes", result->bytes}, {"redactions", result->redactions}};
        } else {
          payload = {{"error", result.error().message}, {"residue", result.error().residue}};
        }
        channel->push(make_event(Kind::written_bundle, std::move(payload)));
      });
  if (failure) {
    pending_bundle_id_.reset();
    reply_error_(id, -32803, std::format("cannot start the thread that writes the diagnostic bundle: {}", *failure));
  }
}

void Session::sweep_cache_(json const& id, json const& argument) {
  struct Target {
    std::string key;
    orchestrator::SweepStart start;
  };
  std::vector<Target> targets;
  json declined;
  json const parameters = argument.is_object() ? argument : json::object();
  for (Workspace* workspace : roots_named(roots_, parameters, host_style())) {
    orchestrator::SweepStart start = workspace->prepare_sweep(parameters);
    if (!start.run) {
      declined = start.answer;
      continue;
    }
    targets.push_back({workspace->key(), std::move(start)});
  }
  if (targets.empty()) {
    if (declined.is_object()) {
      reply_(id, std::move(declined));
    } else {
      reply_error_(id, -32602, "no root serves the cache a sweep was asked for");
    }
    return;
  }
  std::vector<std::string> keys;
  for (Target const& target : targets) keys.push_back(target.key);
  auto failure = workers_.start([channel = channel_, targets = std::move(targets), id](std::stop_token) {
    std::uint64_t bytes = 0, files = 0, instances = 0, failed = 0;
    bool dry_run = false;
    for (Target const& target : targets) {
      json result;
      try {
        result = orchestrator::run_prepared_sweep(target.start);
      } catch (std::exception const&) {
        result = {{"origin", "command"}, {"dryRun", target.start.dry_run}, {"bytes", 0}, {"files", 0}, {"instances", 0},
                  {"failed", 1}};
      }
      bytes += unsigned_or_zero(result, "bytes");
      files += unsigned_or_zero(result, "files");
      instances += unsigned_or_zero(result, "instances");
      failed += unsigned_or_zero(result, "failed");
      dry_run = target.start.dry_run;
      channel->push(make_event(Kind::swept_cache, std::move(result), target.key));
    }
    json totals = {{"ok", true},       {"freedBytes", bytes},     {"files", files},    {"instances", instances},
                   {"failed", failed}, {"roots", targets.size()}, {"dryRun", dry_run}, {"alreadyRunning", false}};
    channel->push(make_event(Kind::deferred_answer, json{{"id", id}, {"result", std::move(totals)}}));
  });
  if (failure) {
    // No sweep runs: every mark set for one is cleared again.
    for (std::string const& key : keys)
      if (Workspace* workspace = workspace_by_key_(key)) workspace->sweep_not_run();
    reply_error_(id, -32803, std::format("cannot start the thread that sweeps the cache: {}", *failure));
  }
}

void Session::reset_cache_(json const& id, json const& argument) {
  std::vector<Workspace*> const named = roots_named(roots_, argument, host_style());
  if (!string_or(argument, "root").empty() && named.empty()) {
    reply_error_(id, -32602, std::format("{} is not a workspace folder of this server", string_or(argument, "root")));
    return;
  }
  struct Target {
    std::string key;
    orchestrator::ResetStart start;
  };
  std::vector<Target> targets;
  for (Workspace* workspace : named) targets.push_back({workspace->key(), workspace->reset_cache()});
  // The folders set aside are measured and removed here, off the session
  // thread; each workspace hears of its own through a swept_cache event.
  auto failure = workers_.start([channel = channel_, targets = std::move(targets), id](std::stop_token) {
    std::uint64_t freed = 0;
    for (Target const& target : targets) {
      json result = orchestrator::run_reset(target.start);
      freed += unsigned_or_zero(result, "bytes");
      channel->push(make_event(Kind::swept_cache, std::move(result), target.key));
    }
    json answer = {{"ok", true}, {"freedBytes", freed}, {"roots", targets.size()}};
    channel->push(make_event(Kind::deferred_answer, json{{"id", id}, {"result", std::move(answer)}}));
  });
  if (failure)
    reply_error_(id, -32803,
                 std::format("the caches were cleared, but the thread that removes their files cannot start ({}); "
                             "the next reset removes them",
                             *failure));
}

bool Session::answer_cache_view_(json const& id) {
  json roots = json::array();
  bool complete = true;
  for (auto& workspace : roots_) {
    json view = workspace->cache_report();
    if (view.is_null()) complete = false;
    roots.push_back(std::move(view));
  }
  if (complete) reply_(id, {{"roots", std::move(roots)}});
  return complete;
}

void Session::handle_written_bundle_(Event const& event) {
  json const& payload = event.payload;
  if (bool_or(payload, "auto", false)) {
    std::string const code = string_or(payload, "code");
    if (json const* error = lsp::find(payload, "error")) {
      base::log::warning("{}: the diagnostic bundle for {} could not be written: {}", event.root, code,
                         error->is_string() ? error->get<std::string>() : lsp::dump(*error));
      return;
    }
    std::string const path = string_or(payload, "path");
    if (auto* workspace = workspace_by_key_(event.root)) workspace->note_auto_bundle(code, path);
    base::log::warning(
        "{}: marnel cannot recover from {} by itself. A diagnostic bundle was saved to {} (it stays on this machine). "
        "Please report it at {} with the bundle attached; restarting the editor, or turning marnel off for this "
        "workspace (marnel.enable), works around it meanwhile",
        event.root, code, path, ISSUE_TRACKER);
    return;
  }
  if (!pending_bundle_id_) return;
  json const id = std::move(*pending_bundle_id_);
  pending_bundle_id_.reset();
  if (json const* error = lsp::find(payload, "error")) {
    std::string const message = error->is_string() ? error->get<std::string>() : lsp::dump(*error);
    sink_.send(lsp::make_error(id, -32803, message, json{{"residue", member_or(payload, "residue", json::array())}}));
    return;
  }
  reply_(id, payload);
}

namespace detail {

std::string file_name_part(std::string_view reason) {
  std::string part;
  for (char c : reason.substr(0, 64)) {
    bool const keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    part += keep ? c : '-';
  }
  return part.empty() ? std::string("issue") : part;
}

}  // namespace detail

}  // namespace server
