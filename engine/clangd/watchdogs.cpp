#include "engine/clangd/watchdogs.h"

#include <algorithm>
#include <format>

#include "engine/clangd/workstatus.h"
#include "project/scan.h"

namespace engine::clangd {

namespace {

using std::chrono::seconds;

void earlier(std::optional<GuardTime>& slot, GuardTime t) {
  if (!slot || t < *slot) slot = t;
}

}  // namespace

FilesCheck check_files_without_diagnostics(FilesCheckInput const& in) {
  FilesCheck out;
  GuardTime const now = in.now;
  bool const preparation_recent = in.preparation_progress_at && now - *in.preparation_progress_at < seconds(60);
  bool busy_without_progress = false;
  for (WaitingFile const& file : in.files) {
    if (file.path.empty()) continue;
    // A unit of a module that did not compile gets nothing from clangd
    // until a source changes; the module's primary interface is judged as
    // any other file.
    project::ScanResult const scan = project::scan_source(file.text, false);
    if (scan.declaration && (!scan.declaration->exported || !scan.declaration->partition.empty())) {
      if (auto failed = in.compile_failed_at.find(scan.declaration->name); failed != in.compile_failed_at.end()) {
        GuardTime const due = std::max(failed->second, file.since) + seconds(5);
        if (now >= due) {
          out.aside.push_back({file.path,
                               std::format("module {} did not compile and clangd published nothing for this unit of it",
                                           scan.declaration->name),
                               true});
          continue;
        }
        earlier(out.next_at, due);
      }
    }
    GuardTime const due = file.since + FIRST_DIAGNOSTICS_WITHIN;
    bool const queued = !file.state.empty() && !engine_working(file.state) && file.state != "idle";
    bool const busy = in.preparing || in.building_background || queued;
    bool const late = now >= due && !preparation_recent;
    if (!late) {
      earlier(out.next_at, now < due ? due : now + seconds(30));
      continue;
    }
    if (!busy) {
      out.aside.push_back({file.path,
                           "clangd published no diagnostics for it in two minutes, and no module was being prepared",
                           false});
      continue;
    }
    if (queued && now - file.since >= seconds(240) && !busy_without_progress) {
      std::optional<GuardTime> latest;
      for (auto const& t : in.progress)
        if (t && (!latest || *t > *latest)) latest = t;
      busy_without_progress = latest && now - *latest >= seconds(180);
      if (busy_without_progress) out.idle_seconds = std::chrono::duration_cast<seconds>(now - *latest).count();
    }
    earlier(out.next_at, now + seconds(30));
  }
  out.busy_without_progress = busy_without_progress;
  return out;
}

}  // namespace engine::clangd
