// Watched files: which files matter, their snapshot, and what a batch of
// changes sets off. The polling (documents/watchpolling.h) only compares
// stamps and posts what changed as the editor's own notification would;
// every decision is taken on the session thread, in handle_watched_files.
#include "orchestrator/documents/watch.h"
#include "orchestrator/model/projectmodel.h"

#include <array>

#include "base/glob.h"
#include "base/log.h"
#include "base/path.h"
#include "base/uri.h"
#include "orchestrator/workspaceimpl.h"
#include "project/sources.h"

namespace orchestrator {

namespace {

constexpr std::array<std::string_view, 10> BUILD_FILES = {
    "zuvo.toml", "zuvo.lock",   "CMakeLists.txt",    "CMakePresets.json",     "CMakeUserPresets.json",
    "xmake.lua", "meson.build", "meson_options.txt", "compile_commands.json", "build_database.json",
};

constexpr std::array<std::string_view, 7> WATCH_POLL_SKIP_DIRECTORIES = {
    "target", "build", "node_modules", "out", "_build", "cmake-build-debug", "cmake-build-release",
};

bool has_glob(std::string_view entry) { return entry.find_first_of("*?[{") != std::string_view::npos; }

std::string resolve_entry(std::string_view root, std::string_view entry) {
  auto style = base::host_path_style();
  if (base::is_absolute_path(entry, style)) return base::normalize_path(entry, style);
  return base::normalize_path(base::join_path(root, entry, style), style);
}

}  // namespace

bool matches_watch_entries(std::span<std::string const> patterns, std::string_view root, std::string_view path) {
  bool fold = base::host_folds_case();
  auto style = base::host_path_style();
  std::optional<std::string> relative;
  for (std::string const& entry : patterns) {
    if (base::is_absolute_path(entry, style)) {
      if (base::same_path(base::normalize_path(entry, style), path, fold)) return true;
      continue;
    }
    if (!relative) relative = base::relative_path(path, root, style).value_or("");
    if (!relative->empty() && base::glob_match(entry, *relative, fold)) return true;
  }
  return false;
}

bool is_build_file(std::string_view name) {
  return std::ranges::contains(BUILD_FILES, name) || (name.size() >= 6 && name.ends_with(".cmake"));
}

bool watch_covers(std::span<std::string const> patterns, std::string_view root, std::string_view path) {
  return is_build_file(base::file_name(path)) || project::is_cxx_source_name(path) ||
         matches_watch_entries(patterns, root, path);
}

WatchSnapshot watched_files_snapshot_of(std::string_view root, std::span<std::string const> patterns, bool all,
                                        WatchBounds const& bounds) {
  auto style = base::host_path_style();
  auto began = bounds.clock.now();
  WatchSnapshot snapshot;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::size_t>> pending{{base::normalize_path(root, style), 0}};
  while (!pending.empty() && snapshot.complete) {
    auto [directory, depth] = std::move(pending.back());
    pending.pop_back();
    auto entries = os::fs::list(os::fs::from_utf8(directory));
    if (!entries) continue;
    for (os::fs::entry const& entry : *entries) {
      std::string full = base::join_path(directory, entry.name, style);
      if (entry.target == os::fs::kind::directory) {
        if (entry.name.starts_with('.') || entry.type == os::fs::kind::link ||
            std::ranges::contains(WATCH_POLL_SKIP_DIRECTORIES, std::string_view(entry.name)))
          continue;
        if (depth + 1 > bounds.depth) {
          snapshot.complete = false;
          continue;
        }
        pending.emplace_back(std::move(full), depth + 1);
      } else if (entry.target == os::fs::kind::file) {
        if (!all && !watch_covers(patterns, root, full)) continue;
        if (files.size() >= bounds.files) {
          snapshot.complete = false;
          break;
        }
        files.push_back(std::move(full));
      }
    }
    if (bounds.clock.now() - began > bounds.time) snapshot.complete = false;
  }
  std::ranges::sort(files);
  for (std::string const& file : files) {
    if (auto stamp = base::file_stamp(file)) snapshot.stamps[file] = *stamp;
  }
  for (std::string const& entry : patterns) {
    if (has_glob(entry)) continue;
    std::string path = resolve_entry(root, entry);
    if (auto stamp = base::file_stamp(path)) snapshot.stamps[path] = *stamp;
  }
  return snapshot;
}

void Workspace::Impl::handle_watched_files(json const& changes) {
  ++snapshot_generation;
  bool build_input = false;
  bool structure = false;
  bool replan_due = false;
  std::vector<std::string> edited;
  std::vector<std::string> deleted_sources;
  SteadyTime const now = steady_now();
  bool const fold = fold_case;
  bool const model_watches =
      model_road.model() != nullptr && model_road.model()->source != project::SourceKind::inferred;
  bool const zuvo_auto = model_road.detected_kind() == project::SourceKind::zuvo && options.zuvo_target == "auto";
  base::PathStyle const style = base::host_path_style();
  if (changes.is_array()) {
    for (json const& change : changes) {
      std::string uri = lsp::string_at(change, "uri").value_or("");
      std::string path = uri.empty() ? std::string() : uris.path_of(uri);
      if (path.empty()) continue;
      std::int64_t type = lsp::int_at(change, "type").value_or(2);
      bool const deleted = type == 3;
      std::string const key_of = base::path_key(path, fold);
      std::string_view const name = base::file_name(path);
      bool const watched = model_watches && name != "compile_commands.json" &&
                           matches_watch_entries(model_road.model()->watch, root, path);
      if (watched && deleted) model_road.input_deleted(key_of);
      if (zuvo_auto && name == "compile_commands.json" && base::same_path(base::parent_path(path, style), root, fold)) {
        // The analysis target is read from it: choose again, and reload
        // only when that settles at once on another target.
        if (model_road.choose_target_again()) build_input = true;
        continue;
      }
      if (is_build_file(name) || name.ends_with(".cmake")) {
        if (deleted || !model_road.input_unchanged(path)) build_input = true;
        continue;
      }
      if (project::is_build_program_source(path) && model_road.detected_kind() == project::SourceKind::zuvo) {
        model_road.note_build_program_changed(path);
        continue;
      }
      if (project::is_cxx_source_name(path)) {
        Document const* document = documents.find_by_path(path);
        std::optional<std::string> text;
        // Kept answers that used the file on disk are no longer sure.
        if (answers && (deleted || document == nullptr)) answers->changed(path);
        if (deleted) {
          // An open document still stands for the file; a closed one is gone.
          if (document == nullptr) deleted_sources.push_back(path);
          model_road.source_deleted(key_of);
          if (document == nullptr) {
            planning.scan_changing(path, module_index.scan_of(path));
            module_index.remove(path);
          }
        } else {
          if (answers) answers->file_back(path);
          model_road.note_changed_source(path);
          planning.saved(path);
          if (document == nullptr) {
            if (auto read = os::fs::read(os::fs::from_utf8(path), 64ull << 20)) {
              text = std::move(*read);
              index_update(path, *text);
            }
          }
        }
        bool changed_structure = false;
        if (watched) {
          if (type == 1 || deleted) {
            changed_structure = true;
          } else {
            if (!text) {
              if (document != nullptr)
                text = document->text;
              else if (auto read = os::fs::read(os::fs::from_utf8(path), 64ull << 20))
                text = std::move(*read);
              else
                text = std::string();
            }
            auto const& planned = planning.planned_structures();
            auto planned_here = planned.find(key_of);
            changed_structure = model_road.saved_structure_changed(
                key_of, path, *text, planned_here == planned.end() ? nullptr : &planned_here->second);
          }
          if (changed_structure) {
            structure = true;
            if (auto typed = typed_at.find(key_of);
                typed != typed_at.end() && now - typed->second <= std::chrono::seconds(2))
              edited.push_back(key_of);
          }
        } else if (document == nullptr) {
          if (model_road.model_origin() == "inferred" && (type == 1 || deleted))
            structure = true;
          else
            replan_due = true;
        }
        continue;
      }
      if (watched && (deleted || !model_road.input_unchanged(path))) build_input = true;
    }
  }
  if (answers && !deleted_sources.empty()) {
    if (std::size_t const forgotten = answers->forget_files(deleted_sources); forgotten != 0)
      base::log::info("answers ({}): {} kept answer(s) named a deleted file ({}{}); forgotten", root, forgotten,
                      base::file_name(deleted_sources.front()), deleted_sources.size() > 1 ? ", ..." : "");
  }
  if (build_input || structure || replan_due) {
    for (auto& engine : engines) engine->sources_changed();
  }
  if (build_input) {
    model_road.schedule_reload(false, {});
  } else if (structure) {
    model_road.schedule_reload(true, edited);
  } else if (replan_due) {
    SteadyTime due = now + std::chrono::milliseconds(800);
    planning.replan_by(due);
  }
  json forwarded = json::array();
  if (changes.is_array()) {
    for (json const& change : changes) {
      json const* uri = lsp::find(change, "uri");
      if (change.is_object() && uri != nullptr && uri->is_string() && uri->get_ref<std::string const&>().size() >= 5 &&
          uri->get_ref<std::string const&>().starts_with("file:"))
        forwarded.push_back(change);
    }
  }
  if (!forwarded.empty()) {
    json message = lsp::make_notification("workspace/didChangeWatchedFiles", json{{"changes", std::move(forwarded)}});
    for (auto& engine : engines) engine->notify(message);
  }
  std::vector<std::string> open_uris;
  for (Document const* document : documents.all()) open_uris.push_back(document->uri);
  std::ranges::sort(open_uris);
  for (std::string const& uri : open_uris) diagnostics.publish(uri, false);
}

}  // namespace orchestrator
