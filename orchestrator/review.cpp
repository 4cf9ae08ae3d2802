// Review runs. The child writes one JSON object; a thread of the run reads it
// (up to a limit) and posts it to the session, which alone touches the
// workspace.
#include "orchestrator/review.h"

#include <format>
#include <thread>

#include "base/log.h"
#include "orchestrator/host.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

namespace {

std::int64_t count_of(json const& counts, std::string_view name) {
  json const* value = lsp::find(counts, name);
  return value != nullptr && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

std::string requested_base(json const& arguments) {
  if (!arguments.is_array() || arguments.empty() || !arguments[0].is_object()) return {};
  json const* base = lsp::find(arguments[0], "base");
  return base != nullptr && base->is_string() ? base->get<std::string>() : std::string();
}

}  // namespace

bool is_revision_name(std::string_view text) {
  if (text.empty() || text.front() == '-') return false;
  return std::ranges::none_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

std::vector<std::string> review_arguments(std::string_view root, std::string_view base, SessionOptions const& options) {
  std::vector<std::string> out{"review", "--format", "lsp", "--root", std::string(root)};
  auto add = [&](std::string_view flag, std::string const& value) {
    out.emplace_back(flag);
    out.push_back(value);
  };
  if (!base.empty()) add("--base", std::string(base));
  if (!options.payload.empty()) add("--payload", options.payload);
  if (!options.clangd.empty()) add("--clangd", options.clangd);
  if (!options.kit.empty()) add("--kit", options.kit);
  if (!options.zuvo.empty()) add("--zuvo", options.zuvo);
  if (options.zuvo_target != "auto") add("--zuvo-target", options.zuvo_target);
  if (!options.database.empty()) add("--database", options.database);
  if (options.engine_name != "clangd") add("--engine", options.engine_name);
  if (!options.discover_compilers) out.emplace_back("--no-discover");
  if (!options.trusted) out.emplace_back("--untrusted");
  return out;
}

std::string review_summary(json const& result) {
  json const* counts = lsp::find(result, "counts");
  json const none = json::object();
  json const& c = counts != nullptr && counts->is_object() ? *counts : none;
  json const* complete = lsp::find(result, "complete");
  bool incomplete = complete != nullptr && complete->is_boolean() && !complete->get<bool>();
  return std::format("marnel review against {}: {} error(s), {} warning(s), {} note(s){}",
                     lsp::string_at(result, "base").value_or("HEAD"), count_of(c, "error"), count_of(c, "warning"),
                     count_of(c, "information"), incomplete ? "; incomplete" : "");
}

bool ReviewRuns::start(json const& arguments) {
  if (process_) return false;
  if (peer_.session_options().self_command.empty()) {
    base::log::warning("cannot review {}: the server does not know its own executable", peer_.workspace_root());
    return false;
  }
  std::string base = requested_base(arguments);
  if (!base.empty() && !is_revision_name(base)) {
    // The base reaches a command line: anything that could read as an option
    // or split into words is refused before it gets there.
    base::log::warning("cannot review {}: the base {} is not a revision name", peer_.workspace_root(),
                       lsp::dump(json(base)));
    peer_.client().notify(
        "window/logMessage",
        json{{"type", 2},
             {"message", std::format("marnel review failed: {} is not a revision name", lsp::dump(json(base)))}});
    return false;
  }
  os::process::spawn_options spawn;
  spawn.program = os::fs::from_utf8(peer_.session_options().self_command.front());
  spawn.arguments.assign(peer_.session_options().self_command.begin() + 1, peer_.session_options().self_command.end());
  for (std::string& argument : review_arguments(peer_.workspace_root(), base, peer_.session_options()))
    spawn.arguments.push_back(std::move(argument));
  spawn.working_directory = os::fs::from_utf8(peer_.workspace_root());
  spawn.input = os::process::stream_mode::null;
  spawn.output = os::process::stream_mode::pipe;
  spawn.error = os::process::stream_mode::inherit;
  spawn.own_unit = true;
  spawn.tied = true;
  auto started = os::process::process::spawn(std::move(spawn));
  if (!started) {
    base::log::warning("cannot review {}: {}", peer_.workspace_root(), started.error().message());
    return false;
  }
  process_ = std::make_shared<os::process::process>(std::move(*started));
  base::log::info("review of {} started", peer_.workspace_root());
  auto failure = peer_.workers().start([child = process_, channel = peer_.session_channel(),
                                        key = peer_.workspace_key(), clock = peer_.clock(),
                                        limit = output_limit_.value_or(REVIEW_OUTPUT_LIMIT)](std::stop_token stop) {
    // Ending the child ends the read this thread waits in.
    std::stop_callback end_child(stop, [&child] {
      child->kill();
      child->stop_streams();
    });
    std::string output;
    bool over = false;
    while (true) {
      auto chunk = child->read_output();
      if (!chunk || chunk->empty()) break;
      output += *chunk;
      if (output.size() > limit) {
        over = true;
        child->kill();
        break;
      }
    }
    auto status = child->wait();
    json payload{{"output", over ? std::string() : std::move(output)},
                 {"exitCode", status && !status->abnormal ? status->code : -1}};
    if (over) payload["failure"] = std::format("its output passed {} bytes", limit);
    Event event;
    event.kind = Event::Kind::finished_review;
    event.time = clock.now();
    event.root = key;
    event.payload = std::move(payload);
    channel->push(std::move(event));
  });
  if (failure) {
    base::log::warning("cannot review {}: no thread could be started ({})", peer_.workspace_root(), *failure);
    process_->kill();
    process_.reset();
    return false;
  }
  return true;
}

void ReviewRuns::finished(json const& finished) {
  process_.reset();
  std::string output = lsp::string_at(finished, "output").value_or("");
  if (auto failure = lsp::string_at(finished, "failure")) {
    base::log::warning("review of {} failed: {}", peer_.workspace_root(), *failure);
    peer_.client().notify("window/logMessage",
                          json{{"type", 2}, {"message", std::format("marnel review failed: {}", *failure)}});
    return;
  }
  json result = lsp::parse(output).value_or(json());
  if (result.is_object() && !result.contains("error")) {
    std::set<std::string> uris;
    for (auto const& [uri, diagnostics] : findings_) uris.insert(uri);
    findings_.clear();
    if (json const* diagnostics = lsp::find(result, "diagnostics");
        diagnostics != nullptr && diagnostics->is_object()) {
      for (auto it = diagnostics->begin(); it != diagnostics->end(); ++it) {
        std::string uri = peer_.editor_uri(it.key());
        findings_[uri] = it.value();
        uris.insert(uri);
      }
    }
    for (std::string const& uri : uris) peer_.publish_diagnostics(uri, true);
    peer_.client().notify("window/logMessage", json{{"type", 3}, {"message", review_summary(result)}});
    return;
  }
  std::string reason = result.is_object() ? lsp::dump(result["error"]) : std::string("no result");
  base::log::warning("review of {} failed: {}", peer_.workspace_root(), reason);
  peer_.client().notify("window/logMessage",
                        json{{"type", 2}, {"message", std::format("marnel review failed: {}", reason)}});
}

void ReviewRuns::clear() {
  std::set<std::string> uris;
  for (auto const& [uri, diagnostics] : findings_) uris.insert(uri);
  findings_.clear();
  for (std::string const& uri : uris) peer_.publish_diagnostics(uri, true);
}

void ReviewRuns::stop() {
  if (process_) process_->kill();
}

std::string ReviewRunsAdaptor::editor_uri(std::string_view uri) const { return host_.client_uri(uri); }

}  // namespace orchestrator
