#include "engine/clangd/setaside.h"

#include <algorithm>
#include <format>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "engine/clangd/clangdchild.h"
#include "engine/clangd/documentsync.h"
#include "engine/clangd/incidents.h"
#include "engine/clangd/notices.h"
#include "engine/clangd/recentedits.h"
#include "engine/clangd/values.h"
#include "engine/clangd/workstatus.h"
#include "lsp/jsonrpc.h"
#include "project/scan.h"

namespace engine::clangd {

using json = nlohmann::json;

// Takes a file from clangd: closed there, answered by the next engine,
// and clangd won back as `reclaim` says.
// `context` joins the record of the set-aside (the exit that caused it).
void SetAsideFiles::set_aside(std::string const& file, std::string const& why, Reclaim reclaim, bool for_failed_module,
                              std::optional<std::uint64_t> content_hash, bool from_disk, json const& context) {
  std::string const key = key_of(file);
  Time const now = clock_.now();
  if (auto it = asides_.find(key); it != asides_.end() && quarantine_.contains(key)) {
    if (from_disk) it->second.from_disk = true;
    return;
  }
  if (!quarantine_.contains(key)) quarantine_.put(key, now);
  Aside aside{{}, for_failed_module, content_hash, from_disk, model_origin_};
  std::optional<std::string> state;
  for (DocumentView const& doc : host_->documents()) {
    if (doc.path.empty() || key_of(doc.path) != key) continue;
    aside.structure = structure_of_text_(doc.text);
    if (auto s = state_.documents.state(doc.uri)) state = s;
    peer_.forget_typing(doc.uri);
    bool const was_open = state_.documents.let_go(doc.uri);
    if (!state_.lifecycle.ready() || !was_open) continue;
    auto s = state_.documents.state(doc.uri);
    if (reclaim == Reclaim::settle && s && engine_working(*s)) {
      // Closing a file clangd is building can leave it spinning: it is
      // closed once the build ends, or clangd restarted without it.
      auto const last = peer_.last_build(doc.uri);
      state_.documents.set_disk_build(
          doc.uri,
          DiskBuild{file, last ? now + 3 * std::max<std::chrono::nanoseconds>(*last, std::chrono::milliseconds(500))
                               : now + std::chrono::seconds(20)});
      continue;
    }
    (void)peer_.send(
        lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
  }
  asides_[key] = std::move(aside);
  std::string const root = host_->root_directory();
  base::log::warning("setting {} aside from clangd for a while ({}): {}; clangd was {}; marnel's engine answers for it",
                     file, root, why, state.value_or("in an unknown state"));
  json detail = {{"file", file}, {"why", why}, {"clangdState", state.value_or("")}};
  for (auto const& [name, value] : context.items()) detail[name] = value;
  host_->record_event("file-set-aside", detail);
  peer_.record_incident("file-set-aside", detail, {file});
  update_issue();
  if (reclaim == Reclaim::spin) {
    peer_.reclaim_spin(file);
  } else if (reclaim == Reclaim::restart && state_.lifecycle.ready()) {
    if (state && !engine_working(*state)) return;
    if (peer_.edited_recently(file, now)) {
      base::log::info("not restarting clangd ({}) for {} yet: it is rebuilding after a source changed", root,
                      base::file_name(file));
      host_->record_event("restart-deferred", {{"file", file}, {"why", "a source it needs changed recently"}});
      deferred_reclaims_[key] = file;
      return;
    }
    peer_.schedule_restart(std::format("clangd kept working on {} after it was set aside", base::file_name(file)));
  }
}

// The module it provides and those it imports: a changed structure may
// build where the old one did not.
std::string SetAsideFiles::structure_of_text_(std::string_view text) {
  project::ScanResult const scan = project::scan_source(text, false);
  std::string key(project::provided_name(scan));
  for (std::string const& name : project::required_names(scan)) key += "|" + name;
  return key;
}

// A file that ended clangd in an earlier run stays away from it until its
// term on the crash ledger is over.
void SetAsideFiles::keep_ledger_hold(std::string const& path) {
  if (path.empty() || quarantined(path)) return;
  std::string const key = key_of(path);
  if (!ledger_.holds(key)) return;
  if (!ledger_.executable_identity()) held_before_identity_.insert(key);
  // Not a new set-aside: the file is only kept where an earlier run put it.
  if (!quarantine_.contains(key)) quarantine_.put(key, clock_.now());
  if (!asides_.contains(key)) {
    Aside aside;
    aside.model_origin = model_origin_;
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && key_of(doc.path) == key) aside.structure = structure_of_text_(doc.text);
    asides_[key] = std::move(aside);
  }
  CrashLedger::Entry const* entry = ledger_.ledger().find(key);
  std::int32_t const exits = entry != nullptr ? entry->exits : 0;
  std::string const condition = entry != nullptr ? entry->condition : std::string();
  base::log::info("{} stays with marnel's own engine ({}): it ended clangd {} time{} ({})", path,
                  host_->root_directory(), exits, exits == 1 ? "" : "s", condition);
  host_->record_event("file-kept-aside", {{"file", path}, {"exits", exits}, {"condition", condition}});
  ledger_.schedule_check();
  update_issue();
}

void SetAsideFiles::ledger_identity_known() {
  std::set<std::string> held = std::move(held_before_identity_);
  held_before_identity_.clear();
  for (std::string const& key : held) {
    auto aside = asides_.find(key);
    if (aside == asides_.end() || aside->second.content_hash || aside->second.from_disk || !quarantine_.contains(key) ||
        ledger_.verdict(key) == CrashLedger::Verdict::hold)
      continue;
    hand_back(key, "the crash ledger no longer holds it");
  }
  hand_back_ledger_files();
  update_issue();
}

// clangd built a file that had ended it without ending: it is cleared.
void SetAsideFiles::ledger_survived(std::string const& path) {
  if (path.empty() || !ledger_.was_read() || quarantined(path)) return;
  if (!ledger_.ledger().survived(key_of(path))) return;
  ledger_.write();
  base::log::info("{} built in clangd without ending it: nothing is held against it any more ({})", path,
                  host_->root_directory());
  host_->record_event("crash-ledger-cleared", {{"file", path}});
  update_issue();
}

// Gives a set-aside file back to clangd: open again, or held until a
// database has it.
void SetAsideFiles::hand_back(std::string const& key, std::string_view why) {
  for (DocumentView const& doc : host_->documents()) {
    if (doc.path.empty() || key_of(doc.path) != key) continue;
    base::log::info("handing {} back to clangd ({}): {}", doc.path, host_->root_directory(), why);
    host_->record_event("file-handed-back", {{"file", doc.path}, {"why", why}});
  }
  give_back_(key);
}

// Its text on disk no longer stalls clangd: said once, whether or not the
// editor has it open.
void SetAsideFiles::hand_back_from_disk(std::string const& key) {
  base::log::info("handing {} back to clangd ({}): its text on disk no longer stalls clangd", key,
                  host_->root_directory());
  host_->record_event("file-handed-back", {{"file", key}, {"why", "its text on disk is safe for clangd again"}});
  give_back_(key);
}

void SetAsideFiles::disk_safe_again(std::string const& key) {
  Aside* aside = find(key);
  if (aside == nullptr || !aside->from_disk) return;
  if (aside->content_hash || aside->for_failed_module)
    aside->from_disk = false;
  else
    hand_back_from_disk(key);
  update_issue();
}

std::vector<std::string> SetAsideFiles::hand_back_provisional() {
  std::vector<std::string> keys;
  for (auto const& [key, aside] : asides_)
    if (aside.model_origin == "inferred" && !aside.from_disk && !ledger_.holds(key)) keys.push_back(key);
  for (std::string const& key : keys) give_back_(key);
  if (!keys.empty()) update_issue();
  return keys;
}

bool SetAsideFiles::give_back_for_command(std::string const& key) {
  if (quarantine_.contains(key) && ledger_.holds(key)) return false;
  if (!quarantine_.release(key)) return false;
  asides_.erase(key);
  deferred_reclaims_.erase(key);
  return true;
}

void SetAsideFiles::give_back_(std::string const& key) {
  quarantine_.release(key);
  asides_.erase(key);
  deferred_reclaims_.erase(key);
  Time const now = clock_.now();
  for (DocumentView const& doc : host_->documents()) {
    if (doc.path.empty() || key_of(doc.path) != key) continue;
    bool had_disk_build = false;
    if (state_.documents.clear_disk_build(doc.uri)) {
      state_.documents.prune(doc.uri);
      had_disk_build = true;
    }
    if (had_disk_build && state_.lifecycle.ready())
      (void)peer_.send(
          lsp::make_notification("textDocument/didClose", {{"textDocument", {{"uri", host_->engine_uri(doc.uri)}}}}));
    if (state_.lifecycle.ready() && !peer_.excluded(doc.path) && !state_.documents.is_open(doc.uri))
      peer_.open_or_hold(doc, true, now);
  }
}

// Files whose quarantine term is over go back, unless the crash ledger
// still holds them or their text is the one clangd spun on.
void SetAsideFiles::release_due(Time now) {
  std::vector<std::string> const due = quarantine_.due(now);
  if (due.empty()) return;
  for (std::string const& key : due) {
    // A verdict not known yet holds the file until its next term.
    if (auto verdict = ledger_.verdict(key); !verdict || *verdict == CrashLedger::Verdict::hold) {
      quarantine_.put(key, now);
      continue;
    }
    auto aside = asides_.find(key);
    if (aside != asides_.end() && aside->second.content_hash) {
      bool const same = std::ranges::any_of(host_->documents(), [&](DocumentView const& doc) {
        return !doc.path.empty() && key_of(doc.path) == key && text_hash(doc.text) == *aside->second.content_hash;
      });
      if (same) {
        quarantine_.put(key, now);
        continue;
      }
    }
    if (aside != asides_.end() && aside->second.from_disk && unsafe_files_.contains(key)) {
      quarantine_.put(key, now);
      continue;
    }
    hand_back(key, "its time was up");
  }
  update_issue();
}

void SetAsideFiles::hand_back_ledger_files() {
  ledger_.clear_check();
  if (!ledger_.was_read() || ledger_.ledger().empty()) return;
  std::vector<std::string> back;
  for (auto const& [key, aside] : asides_)
    if (!aside.content_hash && !aside.from_disk && quarantine_.contains(key) && ledger_.ledger().find(key) != nullptr &&
        ledger_.verdict(key) == CrashLedger::Verdict::retry)
      back.push_back(key);
  for (std::string const& key : back) hand_back(key, "its term is over");
  ledger_.schedule_check();
  if (!back.empty()) update_issue();
}

// A set-aside file whose reclaiming restart waited for its edits to
// settle: restart now unless clangd has gone idle on it.
void SetAsideFiles::run_deferred_reclaims(Time now) {
  std::map<std::string, std::string> entries = std::move(deferred_reclaims_);
  deferred_reclaims_.clear();
  for (auto const& [key, path] : entries) {
    if (!asides_.contains(key)) continue;
    if (peer_.edited_recently(path, now)) {
      deferred_reclaims_[key] = path;
      continue;
    }
    std::optional<std::string> status;
    for (DocumentView const& doc : host_->documents())
      if (!doc.path.empty() && key_of(doc.path) == key)
        if (auto s = state_.documents.state(doc.uri)) status = s;
    if (status && !engine_working(*status)) continue;
    peer_.schedule_restart(std::format("clangd kept working on {} after it was set aside", base::file_name(path)));
    deferred_reclaims_.clear();
    return;
  }
}

void SetAsideFiles::update_issue() {
  state_.issues.remove_if([](Issue const& issue) { return quarantine_issue(issue.code); });
  for (Issue& issue : quarantine_issues(quarantine_.members(), unsafe_files_.disk_hazards(), ledger_.ledger()))
    state_.issues.append(std::move(issue));
  host_->status_changed();
}

bool SetAsideFiles::quarantined(std::string_view path) const {
  return !path.empty() && quarantine_.contains(key_of(path));
}

json SetAsideFiles::hand_back_on_request(bool ledger_holds_stay) {
  ledger_.read();
  if (!ledger_holds_stay) ledger_.ledger().try_all_again();
  json back = json::array();
  std::vector<std::string> keys;
  for (auto const& [key, aside] : asides_)
    if (!aside.from_disk && !(ledger_holds_stay && ledger_.ledger().find(key) != nullptr)) keys.push_back(key);
  for (std::string const& key : keys) {
    quarantine_.release(key);
    asides_.erase(key);
    back.push_back(key);
  }
  for (std::string const& member : quarantine_.members())
    if (!asides_.contains(member)) quarantine_.release(member);
  deferred_reclaims_.clear();
  return back;
}

Aside const* SetAsideFiles::find(std::string const& key) const {
  auto it = asides_.find(key);
  return it == asides_.end() ? nullptr : &it->second;
}

Aside* SetAsideFiles::find(std::string const& key) {
  auto it = asides_.find(key);
  return it == asides_.end() ? nullptr : &it->second;
}

void SetAsideAdaptor::open_or_hold(DocumentView const& view, bool returning, Time now) {
  sync_.open_or_hold(view, returning, now);
}

void SetAsideAdaptor::forget_typing(std::string const& uri) { sync_.forget_typing(uri); }

std::optional<std::chrono::nanoseconds> SetAsideAdaptor::last_build(std::string const& uri) const {
  return sync_.last_build(uri);
}

void SetAsideAdaptor::schedule_restart(std::string_view reason) { child_.schedule_restart(reason); }

void SetAsideAdaptor::reclaim_spin(std::string const& file) { child_.reclaim_spin(file); }

bool SetAsideAdaptor::edited_recently(std::string const& path, Time now) const {
  return recent_.changed_recently(path, now);
}

void SetAsideAdaptor::record_incident(std::string const& kind, nlohmann::json detail,
                                      std::vector<std::string> const& files) {
  incidents_.record(kind, std::move(detail), files, true);
}

}  // namespace engine::clangd
