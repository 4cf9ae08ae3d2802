// Request notes: what every ended job leaves behind (per-method and per-file
// records, the first core completion, slow requests in the journal), the
// explanation of an empty hover while modules are prepared, and the note why
// a file is not formatted.
#include <format>

#include "base/log.h"
#include "base/path.h"
#include "orchestrator/workspace_impl.h"

namespace orchestrator {

namespace {

constexpr std::size_t METHOD_RING = 256;
constexpr std::size_t FILE_RING = 64;
constexpr std::size_t MOST_FILES = 500;

template <typename Ring, typename Value>
void push_bounded(Ring& ring, Value value, std::size_t most) {
  ring.push_back(std::move(value));
  if (ring.size() > most) ring.pop_front();
}

double milliseconds(std::chrono::steady_clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e6;
}

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool is_formatting(std::string_view method) {
  return method == "textDocument/formatting" || method == "textDocument/rangeFormatting" ||
         method == "textDocument/rangesFormatting" || method == "textDocument/onTypeFormatting";
}

}  // namespace

void Workspace::Impl::note_request(Job const& job, std::string_view outcome) {
  auto count = [](auto& table, std::string_view name) {
    auto it = table.find(name);
    if (it == table.end()) it = table.emplace(std::string(name), 0).first;
    ++it->second;
  };
  count(outcomes, outcome);
  if (!job.answered_by.empty()) count(answered_by, job.answered_by);

  auto now = std::chrono::steady_clock::now();
  auto stats = method_stats.find(job.method);
  if (stats == method_stats.end()) stats = method_stats.emplace(job.method, MethodStats{}).first;
  MethodStats& record = stats->second;
  ++record.count;
  if (outcome == "cancelled") ++record.cancelled;
  if (outcome == "empty") ++record.empty;
  if (outcome == "error") ++record.errors;
  double ms = milliseconds(now - job.started);
  push_bounded(record.latencies, ms, METHOD_RING);
  record.max_ms = std::max(record.max_ms, ms);
  if (!job.answered_by.empty()) count(record.answered_by, job.answered_by);

  if (!first_completion_seconds && job.method == "textDocument/completion" && outcome == "result" &&
      core_engine != nullptr && core_engine->id() == job.answered_by)
    first_completion_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - began).count()) / 1e9;

  if (job.asked_at && job.answered_at && outcome == "result") {
    double engine_ms = milliseconds(*job.answered_at - *job.asked_at);
    push_bounded(record.engine_split, std::pair{engine_ms, std::max(0.0, ms - engine_ms)}, METHOD_RING);
  }
  record.last_at =
      std::format("{:%FT%TZ}", std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));

  if (!job.path.empty()) {
    auto file = file_stats.find(job.path);
    if (file == file_stats.end() && file_stats.size() < MOST_FILES)
      file = file_stats.emplace(job.path, FileStats{}).first;
    if (file != file_stats.end()) {
      FileStats& per_file = file->second;
      ++per_file.count;
      per_file.max_ms = std::max(per_file.max_ms, ms);
      if (job.method == "textDocument/completion" && job.answered_by == "marnel") ++per_file.completions_without_core;
      push_bounded(per_file.methods[job.method], ms, FILE_RING);
    }
  }

  double threshold = job.method == "textDocument/completion" ? 2000 : 5000;
  if (ms >= threshold) {
    json detail{{"method", job.method},
                {"file", job.path},
                {"ms", static_cast<std::int64_t>(ms)},
                {"outcome", outcome},
                {"answeredBy", job.answered_by}};
    if (job.asked_at) detail["queueMs"] = whole_ms(*job.asked_at - job.started);
    if (job.asked_at && job.answered_at) {
      detail["engineMs"] = whole_ms(*job.answered_at - *job.asked_at);
      detail["answerMs"] = whole_ms(now - *job.answered_at);
    }
    journal.add("slow-request", std::move(detail));
  }
}

json Workspace::Impl::explain_if_preparing(Job const& job, json result) const {
  if (!result.is_null() || job.method != "textDocument/hover" || core_engine == nullptr) return result;
  engine::EngineStatus status = core_engine->status();
  std::string text;
  if (status.to_prepare != 0 && status.prepared < status.to_prepare) {
    text = std::format(
        "**marnel** is still preparing modules ({}/{}).\n\nAnswers for this file need the modules it imports to be "
        "built first. Try again shortly.",
        status.prepared, status.to_prepare);
  } else if (core_engine->busy_with(job.path)) {
    text =
        "**marnel**: the modules this file imports are still being built.\n\nAnswers for this file need them first. "
        "Try again shortly.";
  } else {
    return result;
  }
  return json{{"contents", {{"kind", "markdown"}, {"value", std::move(text)}}}};
}

void Workspace::Impl::note_formatting_(std::string_view method, std::string const& path,
                                       engine::RequestView const& view) {
  if (path.empty() || core_engine == nullptr || !is_formatting(method)) return;
  std::string file_key = base::path_key(path, fold());
  std::string reason;
  if (core_engine->claims(view)) {
    if (!core_engine->status().accepting)
      reason = "clangd is starting or restarting; formatting is answered when it accepts requests again";
  } else {
    // The engine plan's issues name the files it left out; without a plan in
    // this workspace the general reason stands.
    reason =
        "clangd does not have it: it ended clangd or kept it busy, or a module it imports cannot be built (marnel "
        "status says which)";
  }
  if (!reason.empty()) {
    auto it = not_formatted.find(file_key);
    if (it != not_formatted.end() && it->second == reason) return;
    not_formatted[file_key] = reason;
    base::log::info("{} is not formatted ({}): {}", path, root, reason);
    journal.add("not-formatted", json{{"file", path}, {"reason", reason}});
    update_status();
    return;
  }
  if (not_formatted.erase(file_key) > 0) update_status();
}

}  // namespace orchestrator
