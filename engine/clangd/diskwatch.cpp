#include "engine/clangd/diskwatch.h"

#include <algorithm>
#include <format>
#include <utility>

#include "base/log.h"
#include "engine/clangd/documentsync.h"
#include "engine/clangd/hazards.h"
#include "engine/clangd/incidents.h"
#include "engine/clangd/setaside.h"
#include "engine/clangd/values.h"
#include "engine/clangd/workarounds.h"
#include "lsp/jsonrpc.h"
#include "project/sources.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

using json = nlohmann::json;

std::optional<std::string> DiskWatch::hazard_(std::string_view text, Time now, std::string const& key) const {
  HazardContext context;
  context.dot_names = settings_.dot_names;
  context.unit_stand_ins = settings_.stand_ins;
  context.database_published = state_.planned_units.published();
  context.first_opened_at = peer_.first_opened_at();
  context.files_opened = context.first_opened_at.has_value();
  context.pending = unsafe_files_.waits_for_unit(key);
  context.unit_planned_at = &state_.planned_units.planned_at();
  context.unprovided_imports = &state_.planned_units.unprovided();
  context.file_imports = state_.planned_units.imports_of(key);
  context.macros = state_.planned_units.macros_of(key);
  return disk_hazard(text, now, context);
}

bool DiskWatch::checks_(std::string_view path) const {
  return !path.empty() && project::is_cxx_source_name(path) && (settings_.dot_names || settings_.stand_ins);
}

// Reads the file and keeps it from clangd while its text on disk would
// stall it; true when it is kept.
bool DiskWatch::check(std::string const& path, bool open) {
  if (!checks_(path)) return false;
  auto text = os::fs::read(os::fs::from_utf8(path));
  return judge_(path, text ? std::optional<std::string_view>(*text) : std::nullopt, open);
}

bool DiskWatch::judge_(std::string const& path, std::optional<std::string_view> text, bool open) {
  std::string const key = key_of(path);
  Time const now = clock_.now();
  // An unreadable file is safe: clangd cannot read it either.
  std::optional<std::string> const reason = text ? hazard_(*text, now, key) : std::nullopt;
  UnsafeFiles::Judged const judged = unsafe_files_.judged(key, path, reason, now);
  if (!reason) {
    if (judged == UnsafeFiles::Judged::safe_again) peer_.disk_safe_again(key);
    return false;
  }
  if (judged == UnsafeFiles::Judged::found) {
    base::log::info("{} on disk would stall clangd ({}): {}; it is not given to clangd until that changes", path,
                    host_->root_directory(), *reason);
    host_->record_event("disk-unsafe", {{"file", path}, {"why", *reason}});
    std::string const id = reason->find("UP-01") != std::string::npos ? "WA-CLANGD-001" : "WA-CLANGD-002";
    Workaround const* row = find_workaround(id);
    peer_.record_incident("workaround-premise",
                          {{"workaround", id}, {"file", path}, {"why", *reason}, {"premise", row ? row->premise : ""}},
                          {path});
  }
  unsafe_files_.schedule_recheck(now, state_.planned_units.planned_at());
  open = open || std::ranges::any_of(host_->documents(), [&](DocumentView const& doc) {
           return !doc.path.empty() && key_of(doc.path) == key;
         });
  if (open && !peer_.excluded(path))
    peer_.set_aside_for_disk(path, std::format("its text on disk would stall clangd: {}", *reason));
  return true;
}

void DiskWatch::recheck(Time now) {
  unsafe_files_.recheck_begun();
  for (auto const& [key, path] : unsafe_files_.files()) {
    auto text = os::fs::read(os::fs::from_utf8(path));
    if (!text) continue;
    std::optional<std::string> const hazard = hazard_(*text, now, key);
    UnsafeFiles::Rechecked const rechecked = unsafe_files_.rechecked(key, hazard, now);
    if (rechecked == UnsafeFiles::Rechecked::kept) continue;
    if (rechecked == UnsafeFiles::Rechecked::given_up) {
      base::log::warning("{}: the plan has given no unit for what it imports in {} s; clangd reads it as it is ({})",
                         key, UnsafeFiles::UNIT_WAIT.count(), host_->root_directory());
      host_->record_event("disk-unsafe-given-up", {{"file", key}, {"why", *hazard}});
    }
    peer_.disk_safe_again(key);
  }
  if (!unsafe_files_.empty()) unsafe_files_.schedule_recheck(now, state_.planned_units.planned_at());
}

// Changes of files whose text on disk would stall clangd are kept from
// it. Many changes at once are read on a thread of their own, so the
// session keeps answering meanwhile.
void DiskWatch::notify_watched_files(json const& message) {
  json const* changes = lsp::find_path(message, {"params", "changes"});
  if (changes == nullptr || !changes->is_array()) {
    (void)peer_.send(in_clangd_spelling(message, *host_));
    return;
  }
  std::vector<std::string> paths;
  for (json const& change : *changes) {
    std::string const uri = change.is_object() ? change.value("uri", "") : std::string();
    std::string const path = uri.empty() ? std::string() : host_->path_of_uri(uri);
    paths.push_back(checks_(path) ? path : std::string());
  }
  if (changes->size() <= 20) {
    std::vector<std::optional<std::string>> texts;
    for (std::string const& path : paths) {
      if (path.empty()) {
        texts.emplace_back();
        continue;
      }
      auto text = os::fs::read(os::fs::from_utf8(path));
      texts.push_back(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
    }
    forward_(message, paths, texts);
    return;
  }
  // The texts stay off the event, which must hold only valid UTF-8. Reads
  // run one after another, so each "disk-read" is the front one's.
  auto read = std::make_shared<Read>(Read{message, std::move(paths), {}});
  auto failure = reader_.post([read, sink = sink_](std::stop_token stop) {
    for (std::string const& path : read->paths) {
      if (stop.stop_requested()) return;
      auto text = path.empty() ? std::nullopt : std::optional(os::fs::read(os::fs::from_utf8(path)));
      read->texts.push_back(text && *text ? std::optional<std::string>(std::move(**text)) : std::nullopt);
    }
    sink(event::DiskRead{});
  });
  if (failure) {
    base::log::warning("watched files of {} are read in the foreground: {}", host_->root_directory(), *failure);
    for (std::string const& path : read->paths) {
      auto text = path.empty() ? std::nullopt : std::optional(os::fs::read(os::fs::from_utf8(path)));
      read->texts.push_back(text && *text ? std::optional<std::string>(std::move(**text)) : std::nullopt);
    }
    forward_(read->message, read->paths, read->texts);
    return;
  }
  reads_.push_back(read);
}

void DiskWatch::take_read() {
  if (reads_.empty()) return;
  std::shared_ptr<Read> read = std::move(reads_.front());
  reads_.pop_front();
  forward_(read->message, read->paths, read->texts);
}

void DiskWatch::forward_(json const& message, std::vector<std::string> const& paths,
                         std::vector<std::optional<std::string>> const& texts) {
  json const& changes = message["params"]["changes"];
  json kept = json::array();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    bool const held = i < paths.size() && !paths[i].empty() &&
                      judge_(paths[i], texts[i] ? std::optional<std::string_view>(*texts[i]) : std::nullopt, false);
    if (!held) kept.push_back(changes[i]);
  }
  if (!state_.lifecycle.ready() || kept.empty()) return;
  if (kept.size() == changes.size()) {
    (void)peer_.send(in_clangd_spelling(message, *host_));
    return;
  }
  json copy = message;
  copy["params"]["changes"] = std::move(kept);
  (void)peer_.send(in_clangd_spelling(copy, *host_));
}

std::optional<DiskWatch::Time> DiskWatchAdaptor::first_opened_at() const { return sync_.first_opened_at(); }

void DiskWatchAdaptor::set_aside_for_disk(std::string const& path, std::string const& why) {
  aside_.set_aside(path, why, Reclaim::settle, false, std::nullopt, true);
}

void DiskWatchAdaptor::disk_safe_again(std::string const& key) { aside_.disk_safe_again(key); }

void DiskWatchAdaptor::record_incident(std::string const& kind, nlohmann::json detail,
                                       std::vector<std::string> const& files) {
  incidents_.record(kind, std::move(detail), files, true);
}

}  // namespace engine::clangd
