// The private temporary folder of a clangd, named where other processes find
// it.
//
// Every clangd gets a temporary folder of its own (make_private_folder),
// removed when it ends; stock clangd keeps its module files there. While it
// runs, the folder is named in <context>/clangd-temp (the context holding the
// engine database directory) with the clangd's process id and start time, so
// that any process can count what the cache holds there and, once that
// clangd is gone without its folder going too (its server was killed), remove
// the folder and the note. A folder whose clangd runs, or whose note names no
// process, is never removed here. The note lies where a confined clangd may
// write, so it is believed only for a folder directly in one of the places
// clangd's folders are made: the shared temporary folder or the context's
// own (context_temp_folder).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/disklayout.h"
#include "zuvolibs/os/process.h"

namespace engine::clangd {

using engine::ClearedFolder;

// The context's own temporary folder, in which a confined clangd's folder is
// made.
std::string context_temp_folder(std::string_view context);

// Names `folder` as the temporary folder of the clangd `owner` (id and start
// 0 when unknown) in the context of the database directory.
void note_temp_folder(std::string_view database_directory, std::string const& folder,
                      os::process::program const& owner);
// Removes the note when it still names `folder`.
void drop_temp_folder_note(std::string_view database_directory, std::string const& folder);
// The folder of the stock build's module files of the context's clangd;
// empty when no note names one of its temporary folders.
std::string stock_module_folder(std::string_view context);

// The folder the context's note names once the clangd it names has ended or
// its id names another process; empty while that clangd runs, when the note
// names no process or no folder of a clangd, and without a note.
std::string abandoned_temp_folder(std::string_view context);

// Removes that folder with all it holds, then the note.
ClearedFolder clear_abandoned_temp_folder(std::string_view context);

}  // namespace engine::clangd
