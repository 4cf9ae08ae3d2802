/*
 * Keeps source files from clangd while their text on disk would stall it, and gives them back when
 * that changes. A text reaches judge_disk_ either from check_disk_, which reads it, or from a
 * watched-files notification, whose changes are filtered before they are forwarded. unsafe_files_
 * remembers the verdicts under the file's key, and an unsafe file that is open is also set aside.
 * recheck_disk_ later reads the remembered files again, and settle_disk_builds_ closes documents
 * clangd was already building.
 */
#include "engine/clangd/clangd_engine.h"

namespace engine::clangd {

// ---- Texts on disk that would stall clangd ----
std::optional<std::string> ClangdEngine::disk_hazard_(std::string_view text, SteadyTime now,
                                                      std::string const& key) const {
  // Gathers what the verdict depends on besides the text: engine traits, the planned units and
  // what is known of files opened. unit_planned_at and unprovided_imports point at what
  // planned_units_ hands out, so the context must not outlive this call.
  HazardContext context;
  context.dot_names = traits_.dot_name_rewrite;
  context.unit_stand_ins = traits_.own_import_stand_ins;
  context.database_published = planned_units_.published();
  context.files_opened = files_opened_;
  context.first_opened_at = first_opened_at_;
  context.pending = unsafe_files_.waits_for_unit(key);
  context.unit_planned_at = &planned_units_.planned_at();
  context.unprovided_imports = &planned_units_.unprovided();
  context.file_imports = planned_units_.imports_of(key);
  context.macros = planned_units_.macros_of(key);
  return disk_hazard(text, now, context);
}

project::ScanResult ClangdEngine::scan_with_command_(std::string_view text, std::string const& key) const {
  return project::scan_source(text, false, planned_units_.macros_of(key));
}

bool ClangdEngine::checks_disk_(std::string_view path) const {
  return !path.empty() && project::is_cxx_source_name(path) &&
         (traits_.dot_name_rewrite || traits_.own_import_stand_ins);
}

// Reads the file and keeps it from clangd while its text on disk would
// stall it; true when it is kept.
bool ClangdEngine::check_disk_(std::string const& path, bool open) {
  if (!checks_disk_(path)) return false;
  auto text = os::fs::read(os::fs::from_utf8(path));
  return judge_disk_(path, text ? std::optional<std::string_view>(*text) : std::nullopt, open);
}

// The text is passed in so that texts already read on another thread can be judged without reading
// them again. A false return means the file may go to clangd. An absent text gives no reason, so a
// file held before and unreadable now can be handed back.
bool ClangdEngine::judge_disk_(std::string const& path, std::optional<std::string_view> text, bool open) {
  std::string const key = key_of(path);
  SteadyTime const now = now_();
  // An unreadable file is safe: clangd cannot read it either.
  std::optional<std::string> const reason = text ? disk_hazard_(*text, now, key) : std::nullopt;
  UnsafeFiles::Judged const judged = unsafe_files_.judged(key, path, reason, now);
  if (!reason) {
    if (judged == UnsafeFiles::Judged::safe_again) hand_back_from_disk_(key);
    return false;
  }
  if (judged == UnsafeFiles::Judged::found) {
    base::log::info("{} on disk would stall clangd ({}): {}; it is not given to clangd until that changes", path,
                    host_->root_directory(), *reason);
    host_->record_event("disk-unsafe", {{"file", path}, {"why", *reason}});
    // The row is picked by searching the reason's text, so rewording the reasons disk_hazard gives
    // can change which workaround is reported.
    std::string const id = reason->find("UP-01") != std::string::npos ? "WA-CLANGD-001" : "WA-CLANGD-002";
    Workaround const* row = find_workaround(id);
    incident_("workaround-premise",
              {{"workaround", id}, {"file", path}, {"why", *reason}, {"premise", row ? row->premise : ""}}, {path},
              true);
  }
  unsafe_files_.schedule_recheck(now, planned_units_.planned_at());
  // Documents are compared by key, not by path, and an open one counts even when the caller passed
  // false, as forward_watched_files_ does. An unsafe file that is not open is still held by the
  // true return, without being set aside.
  open = open || std::ranges::any_of(host_->documents(), [&](DocumentView const& doc) {
           return !doc.path.empty() && key_of(doc.path) == key;
         });
  if (open && !excluded(path))
    set_aside_(path, std::format("its text on disk would stall clangd: {}", *reason), Reclaim::settle, false,
               std::nullopt, true);
  return true;
}

void ClangdEngine::recheck_disk_(SteadyTime now) {
  unsafe_files_.recheck_begun();
  for (auto const& [key, path] : unsafe_files_.files()) {
    auto text = os::fs::read(os::fs::from_utf8(path));
    // A file that cannot be read now stays remembered without a new verdict and is tried at the
    // next recheck, unlike in judge_disk_, where an unreadable file counts as having no hazard.
    if (!text) continue;
    std::optional<std::string> const hazard = disk_hazard_(*text, now, key);
    UnsafeFiles::Rechecked const rechecked = unsafe_files_.rechecked(key, hazard, now);
    if (rechecked == UnsafeFiles::Rechecked::kept) continue;
    if (rechecked == UnsafeFiles::Rechecked::given_up) {
      base::log::warning("{}: the plan has given no unit for what it imports in {} s; clangd reads it as it is ({})",
                         key, UnsafeFiles::UNIT_WAIT.count(), host_->root_directory());
      host_->record_event("disk-unsafe-given-up", {{"file", key}, {"why", *hazard}});
    }
    // Reached for every verdict but kept, so a file given up on goes back to clangd although its
    // hazard remains.
    hand_back_from_disk_(key);
  }
  if (!unsafe_files_.empty()) unsafe_files_.schedule_recheck(now, planned_units_.planned_at());
}

// A file set aside for its text on disk goes back, unless it was also set
// aside for something else.
void ClangdEngine::hand_back_from_disk_(std::string const& key) {
  auto it = asides_.find(key);
  if (it == asides_.end() || !it->second.from_disk) return;
  // Another cause still holds the file, so only the disk mark is cleared; handing it back here
  // would end that other hold too.
  if (it->second.content_hash || it->second.for_failed_module) {
    it->second.from_disk = false;
    update_quarantine_issue_();
    return;
  }
  hand_back_(key, "its text on disk is safe for clangd again");
  update_quarantine_issue_();
}

// Files clangd was still building when they were found unsafe on disk are
// closed once the build ends; one still building at its deadline costs a
// restart without it.
void ClangdEngine::settle_disk_builds_(SteadyTime now) {
  std::vector<std::string> const building(documents_.disk_build_uris().begin(), documents_.disk_build_uris().end());
  for (std::string const& uri : building) {
    Document* doc = documents_.find(uri);
    if (doc == nullptr || !doc->disk_build) continue;
    bool const working = doc->state && engine_working(*doc->state);
    if (working && now < doc->disk_build->deadline) continue;
    // Copied before clear_disk_build drops the record that holds it; the restart below still needs
    // the path.
    std::string const path = doc->disk_build->path;
    documents_.clear_disk_build(uri);
    documents_.prune(uri);
    if (!lifecycle_.ready()) continue;
    (void)send_(lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(uri)}}}}));
    if (working) {
      base::log::warning(
          "clangd ({}) is still building {} {} ms after its text on disk was found to spin it: "
          "restarting clangd without it",
          host_->root_directory(), base::file_name(path), 1500);
      reclaim_spin_(path);
      return;
    }
  }
}

// Changes of files whose text on disk would stall clangd are kept from
// it. Many changes at once are read on a thread of their own, so the
// session keeps answering meanwhile.
void ClangdEngine::notify_watched_files_(json const& message) {
  json const* changes = lsp::find_path(message, {"params", "changes"});
  if (changes == nullptr || !changes->is_array()) {
    (void)send_(to_engine_(message));
    return;
  }
  std::vector<std::string> paths;
  for (json const& change : *changes) {
    std::string const uri = change.is_object() ? change.value("uri", "") : std::string();
    std::string const path = uri.empty() ? std::string() : host_->path_of_uri(uri);
    // An empty path marks a change that needs no reading and keeps paths, texts and changes
    // aligned by index: if only the second of three changes is checked, paths holds an empty
    // string, its path and an empty string.
    paths.push_back(checks_disk_(path) ? path : std::string());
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
    forward_watched_files_(message, paths, texts);
    return;
  }
  // The texts stay off the event, which must hold only valid UTF-8. Reads
  // run one after another, so each "disk-read" is the front one's.
  auto read = std::make_shared<DiskRead>(DiskRead{message, std::move(paths), {}});
  auto failure = disk_reader_.post([read, sink = event_sink_](std::stop_token stop) {
    for (std::string const& path : read->paths) {
      // Stopping returns without posting, so half-filled texts are not forwarded.
      if (stop.stop_requested()) return;
      // The outer optional is empty for a change that is not checked, the inner one for a file
      // that could not be read; both end as an absent text, which keeps the slot.
      auto text = path.empty() ? std::nullopt : std::optional(os::fs::read(os::fs::from_utf8(path)));
      read->texts.push_back(text && *text ? std::optional<std::string>(std::move(**text)) : std::nullopt);
    }
    sink({{"kind", "disk-read"}});
  });
  if (failure) {
    base::log::warning("watched files of {} are read in the foreground: {}", host_->root_directory(), *failure);
    for (std::string const& path : read->paths) {
      auto text = path.empty() ? std::nullopt : std::optional(os::fs::read(os::fs::from_utf8(path)));
      read->texts.push_back(text && *text ? std::optional<std::string>(std::move(**text)) : std::nullopt);
    }
    forward_watched_files_(read->message, read->paths, read->texts);
    return;
  }
  disk_reads_.push_back(read);
}

void ClangdEngine::handle_disk_read_() {
  if (disk_reads_.empty()) return;
  std::shared_ptr<DiskRead> read = std::move(disk_reads_.front());
  disk_reads_.pop_front();
  forward_watched_files_(read->message, read->paths, read->texts);
}

void ClangdEngine::forward_watched_files_(json const& message, std::vector<std::string> const& paths,
                                          std::vector<std::optional<std::string>> const& texts) {
  json const& changes = message["params"]["changes"];
  json kept = json::array();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Judged even when clangd is not ready, so the verdicts are recorded before the early return
    // below. A change with an empty path is never held.
    bool const held =
        i < paths.size() && !paths[i].empty() &&
        judge_disk_(paths[i], texts[i] ? std::optional<std::string_view>(*texts[i]) : std::nullopt, false);
    if (!held) kept.push_back(changes[i]);
  }
  if (!lifecycle_.ready() || kept.empty()) return;
  // Nothing was held, so the message goes on with its changes untouched; if one of three was held,
  // a copy with the other two is sent.
  if (kept.size() == changes.size()) {
    (void)send_(to_engine_(message));
    return;
  }
  json copy = message;
  copy["params"]["changes"] = std::move(kept);
  (void)send_(to_engine_(copy));
}

}  // namespace engine::clangd
