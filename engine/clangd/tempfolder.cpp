#include "engine/clangd/tempfolder.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "base/path.h"
#include "engine/clangd/builtmodules.h"
#include "lsp/jsonrpc.h"
#include "zuvolibs/os/dirs.h"
#include "zuvolibs/os/fs.h"

namespace engine::clangd {

namespace {

using json = lsp::json;

constexpr std::string_view TEMP_NOTE = "clangd-temp";
// The stem of clangd's temporary folders (make_private_folder).
constexpr std::string_view TEMP_STEM = "marnel-clangd-";

struct Note {
  std::string folder;
  os::process::program owner;
};

std::string note_of_context(std::string_view context) {
  return base::join_path(context, TEMP_NOTE, base::host_path_style());
}

std::string context_of(std::string_view database_directory) {
  return base::parent_path(database_directory, base::host_path_style());
}

std::uint64_t unsigned_member(json const& object, std::string_view key) {
  json const* value = lsp::find(object, key);
  return value != nullptr && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

// Whether `folder` is one make_private_folder could have made for a clangd of
// the context: a child of the shared temporary folder or of the context's
// own, spelled plainly (no `..` climbing out).
bool where_clangd_folders_are_made(std::string const& folder, std::string_view context) {
  auto const style = base::host_path_style();
  bool const fold = base::host_folds_case();
  if (base::normalize_path(folder, style) != folder) return false;
  std::string const parent = base::parent_path(folder, style);
  return base::same_path(parent, context_temp_folder(context), fold) ||
         base::same_path(parent, base::normalize_path(os::fs::utf8(os::dirs::temp()), style), fold);
}

// None for a missing or malformed note, or one naming a folder that is not
// a clangd's: nothing outside those folders is ever taken for one.
std::optional<Note> read_note(std::string_view context) {
  std::string const path = note_of_context(context);
  auto text = os::fs::read(os::fs::from_utf8(path), 64 * 1024);
  if (!text) return std::nullopt;
  auto parsed = lsp::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json const* folder = lsp::find(*parsed, "folder");
  if (folder == nullptr || !folder->is_string()) return std::nullopt;
  Note note{folder->get<std::string>(), {unsigned_member(*parsed, "pid"), unsigned_member(*parsed, "start")}};
  if (!base::file_name(note.folder).starts_with(TEMP_STEM)) return std::nullopt;
  if (!where_clangd_folders_are_made(note.folder, context)) return std::nullopt;
  return note;
}

void drop_note(std::string_view context, std::string const& folder) {
  // A later clangd of the context may have named its own folder since.
  if (auto note = read_note(context); note && note->folder == folder)
    (void)os::fs::remove(os::fs::from_utf8(note_of_context(context)));
}

bool real_directory(std::string const& path) {
  std::error_code error;
  auto status = std::filesystem::symlink_status(os::fs::from_utf8(path), error);
  return !error && status.type() == std::filesystem::file_type::directory;
}

}  // namespace

std::string context_temp_folder(std::string_view context) {
  return base::join_path(context, "tmp", base::host_path_style());
}

void note_temp_folder(std::string_view database_directory, std::string const& folder,
                      os::process::program const& owner) {
  if (database_directory.empty() || folder.empty()) return;
  json note = {{"folder", folder}};
  if (owner.id != 0 && owner.started != 0) {
    note["pid"] = owner.id;
    note["start"] = owner.started;
  }
  (void)os::fs::write_atomic(os::fs::from_utf8(note_of_context(context_of(database_directory))), lsp::dump(note),
                             os::fs::durability::unflushed);
}

void drop_temp_folder_note(std::string_view database_directory, std::string const& folder) {
  if (database_directory.empty() || folder.empty()) return;
  drop_note(context_of(database_directory), folder);
}

std::string stock_module_folder(std::string_view context) {
  auto note = read_note(context);
  if (!note || !real_directory(note->folder)) return {};
  return base::join_path(note->folder, "clangd/module_files", base::host_path_style());
}

std::string abandoned_temp_folder(std::string_view context) {
  auto note = read_note(context);
  // Without a process to ask, the folder may belong to a clangd that runs.
  if (!note || note->owner.id == 0 || note->owner.started == 0 || !os::process::gone(note->owner)) return {};
  return note->folder;
}

ClearedFolder clear_abandoned_temp_folder(std::string_view context) {
  ClearedFolder cleared;
  std::string const folder = abandoned_temp_folder(context);
  if (folder.empty()) return cleared;
  // A link or a file of that name was never a clangd's folder: only the
  // note goes.
  if (real_directory(folder)) {
    cleared.bytes = directory_bytes(folder);
    (void)os::fs::remove_tree(os::fs::from_utf8(folder));
    if (real_directory(folder)) {
      cleared.failed = true;
      return cleared;
    }
    base::log::info("removed {}, the temporary folder of a clangd that ended without it", folder);
  }
  drop_note(context, folder);
  return cleared;
}

}  // namespace engine::clangd
