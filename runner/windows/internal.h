// Operations the area files of the Windows runtime layer share with each
// other and with the runner's own start-up; none is bound into images.
//
// The layer's files are named after the areas of the runtime interface, the
// same names as the Linux layer's (fs.cpp, dir.cpp, spawn.cpp, ...).
//
// The layer keeps its records in fixed arrays and in blocks from qrv_alloc
// instead of the C++ standard containers. Its functions are called from
// image code, which cannot be unwound through: a container that throws
// std::bad_alloc would end the process where the interface promises status
// 4. The fault report and the console handler run where the heap may be
// held or broken, so they must not allocate at all; and plain arrays need no
// static constructors, so the layer works from the runner's first
// instruction on.
#pragma once

#include "runner/windows/handles.h"

#include <cstdint>

namespace runner::windows {

// ---- Arguments and environment
void win_env_init();
uint64_t win_arg_count();
int64_t win_arg(uint64_t index, char* buffer, uint64_t capacity);
int64_t win_loader_path(char* buffer, uint64_t capacity);
void win_lower_memory_priority(HANDLE process);
// False when the command line held more than the runner can keep, so that
// the run sequence refuses to start an image with a cut argument list.
bool win_args_whole();

// ---- Tasks
using TaskEntry = uint64_t (*)(uint64_t);
int32_t win_task_start(TaskEntry entry, uint64_t argument, uint64_t* task);
int32_t win_task_start_sized(TaskEntry entry, uint64_t argument, uint64_t stack_size,
                             uint64_t* task);

// ---- Grants and the access journal (Windows handles, already decoded)
uint32_t grant_find(HANDLE handle);
int32_t grant_attenuate(HANDLE source, uint32_t flags, HANDLE journal, HANDLE* out);
bool grant_inherit(HANDLE parent, HANDLE child, const char* name, uint64_t length);
bool grant_register(HANDLE handle, uint32_t rights, HANDLE journal, const char* prefix,
                    uint64_t prefix_length);
void grant_drop(HANDLE handle);
// True for a handle the registry knows (restricted or not).
bool grant_registered(HANDLE handle);
// False when a handle opened under dir has left the tree of dir's grant root.
bool grant_contains(HANDLE dir, HANDLE opened);
bool grant_describe(HANDLE handle, uint32_t* rights, HANDLE* journal, char* prefix,
                    uint64_t* prefix_length);
void journal_record(HANDLE handle, char letter, const char* name, uint64_t length);
void note_change(HANDLE handle, const char* name, uint64_t length);
void absence_reset(HANDLE handle);
bool known_absent(HANDLE handle, const char* name, uint64_t length);
void journal_flush();

// ---- Preopened directories
uint64_t preopens_init();
// Why the directories handed down by the parent could not be taken, or null
// when they were taken (or none were handed down). The run sequence refuses
// to run its image while this is set.
const char* preopens_refusal();

// ---- Files
// NtCreateFile of name relative to root (null: an absolute NT name), shared
// by every access.
NTSTATUS nt_open_raw(HANDLE root, UNICODE_STRING* name, ACCESS_MASK access, ULONG disposition,
                     ULONG options, HANDLE* out);
// A second handle to the file behind h with the access given, or null.
HANDLE reopen_file(HANDLE h, ACCESS_MASK access);
// Opens name under the directory handle dir with NtCreateFile; answers the
// NTSTATUS, with STATUS_NAME_TOO_LONG for a name that does not convert.
NTSTATUS nt_open_under(HANDLE dir, const char* name, uint64_t length, ACCESS_MASK access,
                       ULONG disposition, ULONG options, HANDLE* out);
// Bytes of name before its last component (the separator included), 0 for
// a name of one component.
uint64_t last_separator(const char* name, uint64_t length);
// Byte-range locks; statuses as qrv_fs_lock answers them.
int32_t lock_range(HANDLE h, LARGE_INTEGER at, LARGE_INTEGER size, bool fail_at_once,
                   bool exclusive);
int32_t unlock_range(HANDLE h, LARGE_INTEGER at, LARGE_INTEGER size);
// The positional handle's slots are emptied by the close of a file.
void positional_forget(HANDLE file);

// ---- Process end
void win_exit(int32_t code);

}  // namespace runner::windows
