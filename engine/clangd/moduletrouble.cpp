#include "engine/clangd/moduletrouble.h"

#include <format>

#include "base/path.h"
#include "base/text.h"

namespace engine::clangd {

std::optional<std::int32_t> arm_lock_retry(LockRetries& retries, std::string const& key, GuardTime now) {
  LockRetry& entry = retries[key];
  if (entry.count >= LOCK_RETRIES) return std::nullopt;
  if (!entry.retry_at) entry.retry_at = now + LOCK_RETRY_DELAY;
  return entry.count;
}

std::vector<std::pair<std::string, std::int32_t>> take_due_lock_retries(LockRetries& retries, GuardTime now) {
  std::vector<std::pair<std::string, std::int32_t>> due;
  for (auto& [key, entry] : retries) {
    if (!entry.retry_at || *entry.retry_at > now) continue;
    entry.retry_at.reset();
    ++entry.count;
    due.emplace_back(key, entry.count);
  }
  return due;
}

std::optional<GuardTime> next_lock_retry(LockRetries const& retries) {
  std::optional<GuardTime> next;
  for (auto const& [key, entry] : retries)
    if (entry.retry_at && (!next || *entry.retry_at < *next)) next = entry.retry_at;
  return next;
}

namespace {

// clangd's own lines: a level letter, then the time in brackets.
bool has_severity(std::string_view line) {
  return line.size() >= 2 && line[1] == '[' && (line[0] == 'E' || line[0] == 'I' || line[0] == 'V' || line[0] == 'D');
}

std::string_view message_of(std::string_view line) {
  std::size_t const at = line.find("] ");
  return at == std::string_view::npos ? line : line.substr(at + 2);
}

struct ErrorPart {
  std::string message;
  bool driver = false;
};

// The compiler's error in a text, and whether the driver itself wrote it
// (nothing, or a bare program name, stands before it: no file location).
std::optional<ErrorPart> error_part(std::string_view text) {
  std::size_t at = text.find("fatal error: ");
  if (at == std::string_view::npos) at = text.find("error: ");
  if (at == std::string_view::npos) return std::nullopt;
  ErrorPart part{std::string(base::trim(text.substr(at))), true};
  std::string_view before = base::trim(text.substr(0, at));
  if (!before.empty()) {
    if (before.ends_with(':')) before.remove_suffix(1);
    if (!before.empty())
      part.driver = before.find(':') == std::string_view::npos && before.find(' ') == std::string_view::npos;
  }
  return part;
}

}  // namespace

ScanFailureReader::Read ScanFailureReader::read(std::string_view line) {
  Read out;
  if (has_severity(line)) {
    std::string_view const m = message_of(line);
    bool const had = pending_.has_value();
    out.failure = std::move(pending_);
    pending_.reset();
    if (m.starts_with("The command line the scanning tool use is:")) {
      out.important = had;
      return out;
    }
    constexpr std::string_view PREFIX = "Scanning modules dependencies for ";
    constexpr std::string_view FAILED = " failed: ";
    if (m.size() < PREFIX.size() || !m.starts_with(PREFIX)) return out;
    std::string_view const rest = m.substr(PREFIX.size());
    std::size_t const failed = rest.find(FAILED);
    if (failed == std::string_view::npos) return out;
    ScanFailure failure{std::string(rest.substr(0, failed)), {}, false};
    std::string_view const tail = rest.substr(failed + FAILED.size());
    if (auto error = error_part(tail)) {
      failure.reason = std::move(error->message);
      failure.driver = error->driver;
      reason_from_error_ = true;
    } else {
      failure.reason = std::string(base::trim(tail));
      reason_from_error_ = false;
    }
    pending_ = std::move(failure);
    out.important = true;
    return out;
  }
  if (!pending_) return out;
  out.important = true;
  if (!reason_from_error_)
    if (auto error = error_part(line)) {
      pending_->reason = std::move(error->message);
      pending_->driver = error->driver;
      reason_from_error_ = true;
    }
  return out;
}

std::optional<ModuleRebuild> parse_module_rebuild(std::string_view line) {
  constexpr std::string_view MARK = "Rebuilding module ";
  std::size_t const at = line.find(MARK);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view const rest = line.substr(at + MARK.size());
  std::size_t const colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  return ModuleRebuild{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 2))};
}

std::optional<std::string> parse_kept_module_read(std::string_view line) {
  constexpr std::string_view PERSISTENT = "Reusing persistent module ";
  constexpr std::string_view FROM = " from ";
  if (std::size_t const at = line.find(PERSISTENT); at != std::string_view::npos) {
    std::string_view const rest = line.substr(at + PERSISTENT.size());
    std::size_t const from = rest.find(FROM);
    if (from == std::string_view::npos) return std::nullopt;
    std::string_view const file = base::trim(rest.substr(from + FROM.size()));
    if (file.empty()) return std::nullopt;
    return std::string(file);
  }
  constexpr std::string_view CHECKED = "Module file ";
  constexpr std::string_view VALIDATED = " is up to date via the validation cache";
  std::size_t const at = line.find(CHECKED);
  std::size_t const end = line.rfind(VALIDATED);
  if (at == std::string_view::npos || end == std::string_view::npos || end <= at + CHECKED.size()) return std::nullopt;
  return std::string(line.substr(at + CHECKED.size(), end - at - CHECKED.size()));
}

std::string_view rebuild_kind(std::string_view reason) {
  if (reason.starts_with("no BMI was built for it before")) return "no-bmi";
  if (reason.starts_with("no BMI for this command"))
    return reason.find(" built with other ") != std::string_view::npos ? "command" : "no-bmi";
  for (std::string_view input : {"has been modified", "changed"})
    if (reason.find(input) != std::string_view::npos) return "input";
  for (std::string_view invalid : {"not valid", "could not be validated", "not a valid"})
    if (reason.find(invalid) != std::string_view::npos) return "invalid";
  return "other";
}

void RebuildTally::add(std::string module, std::string reason) {
  ++counts_[std::string(rebuild_kind(reason))];
  recent_.emplace_back(std::move(module), std::move(reason));
  while (recent_.size() > RECENT) recent_.pop_front();
}

json RebuildTally::report() const {
  json by_reason = json::object();
  for (auto const& [kind, count] : counts_) by_reason[kind] = count;
  json recent = json::array();
  for (auto const& [module, why] : recent_) recent.push_back({{"module", module}, {"why", why}});
  return {{"byReason", std::move(by_reason)}, {"recent", std::move(recent)}};
}

bool scan_failure_taken(ScanFailure const& failure, std::string_view std_module, bool outside_workspace,
                        bool in_database) {
  return !std_module.empty() || failure.reason.find("file not found") != std::string::npos || failure.driver ||
         (outside_workspace && in_database);
}

Issue scan_failure_issue(ScanFailure const& failure, std::string_view std_module) {
  std::string_view const name = base::file_name(failure.file);
  std::string message =
      failure.driver ? std::format("clangd rejected the compile command for module scanning: {} (first seen for {})",
                                   failure.reason, name)
      : !std_module.empty()
          ? std::format("the standard library module {} does not compile with this project's command: {}", std_module,
                        failure.reason)
          : std::format("clangd could not scan {} for its modules: {}", name, failure.reason);
  return {"module-scan-failed", std::move(message), "marnel.showLogs", failure.driver ? "environment" : "project"};
}

}  // namespace engine::clangd
