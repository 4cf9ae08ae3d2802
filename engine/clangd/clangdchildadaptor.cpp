/*
 * Passes each question or order of the clangd child to one sibling part, reached through the
 * references in `parts_`. It keeps no state of its own, so an answer is whatever the owning part
 * says at the moment of the call. Handing over the builds in flight takes two steps, and a few
 * calls fix arguments that the child does not choose.
 */
#include "engine/clangd/clangdchildadaptor.h"

#include <utility>

#include "engine/clangd/cachevolume.h"
#include "engine/clangd/exits.h"
#include "engine/clangd/incidents.h"
#include "engine/clangd/modulefailures.h"
#include "engine/clangd/planapplier.h"
#include "engine/clangd/recentedits.h"
#include "engine/clangd/requestroad.h"
#include "engine/clangd/setaside.h"
#include "engine/clangd/unsafefiles.h"

namespace engine::clangd {

bool ClangdChildAdaptor::start_on_plan() { return parts_.applier.start_on_plan(); }

bool ClangdChildAdaptor::modules_support() const { return parts_.applier.modules_support(); }

// The list is returned by reference, not copied: a caller that needs it beyond a change of plan
// must take its own copy.
std::vector<std::string> const& ClangdChildAdaptor::planned_directories() const {
  return parts_.applier.planned_directories();
}

void ClangdChildAdaptor::restarting() { parts_.failures.forget_scan_failures(); }

void ClangdChildAdaptor::decline_waiting() { parts_.road.decline_waiting(); }

std::int64_t ClangdChildAdaptor::own_initialize(Time deadline) {
  return parts_.road.own(lsp::Method::initialize, deadline);
}

std::vector<RequestRoad::Unanswered> ClangdChildAdaptor::unanswered_requests() const {
  return parts_.road.unanswered();
}

std::string const& ClangdChildAdaptor::clangd_database_directory() const {
  return parts_.volume.clangd_database_directory();
}

void ClangdChildAdaptor::move_stale_builds_aside() { parts_.volume.move_stale_builds_aside(); }

bool ClangdChildAdaptor::volume_full() const { return parts_.volume.full(); }

bool ClangdChildAdaptor::left_stopped_for_room() const { return parts_.volume.left_stopped(); }

void ClangdChildAdaptor::stop_on_full_volume(Time now) { parts_.volume.stop_on_full_volume(now); }

// Copies the list before clearing it, so the builds are handed over rather than just read: a
// second call with no new build in between finds none.
std::vector<std::string> ClangdChildAdaptor::take_builds_in_flight() {
  std::vector<std::string> files = parts_.builds.files();
  parts_.builds.clear();
  return files;
}

bool ClangdChildAdaptor::unsafe_on_disk(std::string const& key) const { return parts_.unsafe_files.contains(key); }

bool ClangdChildAdaptor::edited_recently(std::string const& path, Time now) const {
  return parts_.recent.changed_recently(path, now);
}

std::optional<ClangdChild::Time> ClangdChildAdaptor::last_edit_at() const { return parts_.recent.last_edit_at(); }

void ClangdChildAdaptor::set_aside_after_exit(std::string const& file, std::string const& why, bool from_disk,
                                              nlohmann::json const& context) {
  // The child gives the file, the reason, its source and the context. The three arguments in the
  // middle are fixed here, so they are the same for every file set aside by this route.
  parts_.aside.set_aside(file, why, Reclaim::keep, false, std::nullopt, from_disk, context);
}

void ClangdChildAdaptor::aside_changed() { parts_.aside.update_issue(); }

void ClangdChildAdaptor::record_incident_without_process(std::string const& kind, nlohmann::json const& detail,
                                                         std::vector<std::string> const& files) {
  // The last flag is false for each incident that comes through here.
  parts_.incidents.record(kind, detail, files, false);
}

}  // namespace engine::clangd
