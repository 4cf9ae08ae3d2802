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
#include "runtime/interface/qrv.h"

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
int32_t win_task_start_sized(TaskEntry entry, uint64_t argument, uint64_t stack_size, uint64_t* task);

// ---- Grants and the access journal (Windows handles, already decoded)
uint32_t grant_find(HANDLE handle);
int32_t grant_attenuate(HANDLE source, uint32_t flags, HANDLE journal, HANDLE* out);
bool grant_inherit(HANDLE parent, HANDLE child, char const* name, uint64_t length);
bool grant_register(HANDLE handle, uint32_t rights, HANDLE journal, char const* prefix, uint64_t prefix_length);
void grant_drop(HANDLE handle);
// True for a handle the registry knows (restricted or not).
bool grant_registered(HANDLE handle);
// False when a handle opened under dir has left the tree of dir's grant root.
bool grant_contains(HANDLE dir, HANDLE opened);
bool grant_describe(HANDLE handle, uint32_t* rights, HANDLE* journal, char* prefix, uint64_t* prefix_length);
void journal_record(HANDLE handle, char letter, char const* name, uint64_t length);
void note_change(HANDLE handle, char const* name, uint64_t length);
void absence_reset(HANDLE handle);
bool known_absent(HANDLE handle, char const* name, uint64_t length);
void journal_flush();

// ---- Preopened directories
uint64_t preopens_init();
// Fixes the list on first use, as preopens_init does, without looking for
// drives attached since: for callers that answer nothing about the list
// (a drive enumeration costs half a millisecond under Wine).
void preopens_fix();
// Why the directories handed down by the parent could not be taken, or null
// when they were taken (or none were handed down). The run sequence refuses
// to run its image while this is set.
char const* preopens_refusal();

// ---- Files
// NtCreateFile of name relative to root (null: an absolute NT name), shared
// by every access.
NTSTATUS nt_open_raw(HANDLE root, UNICODE_STRING* name, ACCESS_MASK access, ULONG disposition, ULONG options,
                     HANDLE* out);
// A second handle to the file behind h with the access given, or null.
HANDLE reopen_file(HANDLE h, ACCESS_MASK access);
// Opens name under the directory handle dir with NtCreateFile; answers the
// NTSTATUS, with STATUS_NAME_TOO_LONG for a name that does not convert.
NTSTATUS nt_open_under(HANDLE dir, char const* name, uint64_t length, ACCESS_MASK access, ULONG disposition,
                       ULONG options, HANDLE* out);
// Bytes of name before its last component (the separator included), 0 for
// a name of one component.
uint64_t last_separator(char const* name, uint64_t length);
// Byte-range locks; statuses as qrv_fs_lock answers them.
int32_t lock_range(HANDLE h, LARGE_INTEGER at, LARGE_INTEGER size, bool fail_at_once, bool exclusive);
int32_t unlock_range(HANDLE h, LARGE_INTEGER at, LARGE_INTEGER size);
// The positional handle's slots are emptied by the close of a file.
void positional_forget(HANDLE file);

// ---- Sockets and the socket library
// Loads ws2_32 on first use; false when it cannot be had (never tried again).
bool winsock_load();
// Runtime status of the calling thread's last socket error, and of a code.
int32_t socket_error_status();
int32_t socket_error_code_status(int code);
// qrv_address to and from the system's socket address (at most 128 bytes).
int32_t sockaddr_from_address(qrv_address const* record, void* out, int* length);
int32_t address_from_sockaddr(void const* in, qrv_address* record);
// True for a handle the socket library knows as a socket.
bool handle_is_socket(HANDLE h);
// WSAPoll of one socket for reading or writing: above 0 ready, 0 timed out,
// below 0 failed (the socket error tells why).
int socket_poll(uint64_t socket, bool write, int milliseconds);
// The sockets whose reading side was shut down.
void read_shutdown_mark(uint64_t socket, bool add);
bool read_shutdown_test(uint64_t socket);

// ---- Streams
// One overlapped ReadFile or WriteFile with an event of its own, waited for.
bool overlapped_transfer(HANDLE h, void* buffer, uint32_t length, bool write, uint32_t* transferred, uint32_t* error);
// Bytes at the end of a UTF-8 chunk that start a sequence the chunk does
// not finish (0 to 3); a console write holds them back for the next write.
uint64_t utf8_incomplete_tail(unsigned char const* chunk, uint64_t length);
// The console path of qrv_stream_write: UTF-8 to UTF-16 in chunks of 4096
// bytes, each written with sink (WriteConsoleW), a sequence cut by the end
// of the write carried to the next write to the same console.
using ConsoleSink = BOOL (*)(HANDLE console, wchar_t const* text, DWORD units, DWORD* written);
int64_t console_write(HANDLE console, unsigned char const* data, uint64_t length, ConsoleSink sink);

// ---- Processes and jobs
// The Windows process behind a process handle of any kind, or null.
HANDLE process_native(uint64_t process);
// Whether a process lies in a watched job that the memory watcher ended or
// whose limit was violated.
bool ended_by_job_limit(HANDLE process);
// A tied child's process handle (kind 3) over a record from the runner's
// heap that holds the child and its binding job; 0 when no record can be had.
uint64_t child_record_make(HANDLE process, HANDLE binding_job);
// The command line of a spawn: arguments separated by one space, the first
// always quoted by the rule CommandLineToArgvW undoes, the others too unless
// verbatim. Answers 0, or 1 for text that is not UTF-8 and 5 for text too
// long; out holds at most 32,767 units with the terminating NUL.
int32_t command_line_build(char const* const* arguments, uint64_t const* lengths, uint64_t count, bool verbatim,
                           wchar_t* out, wchar_t* scratch);

// ---- Time-outs
// Whole milliseconds of a time-out in nanoseconds: 0 is INFINITE, anything
// below 1 ms is 0 (look, do not wait), and the longest wait is 2^31 - 1 ms.
DWORD wait_milliseconds(uint64_t nanoseconds);
// A read of a pipe that a timed read left to a helper: waits for the helper
// and takes from its buffer (*taken true), or does nothing (*taken false).
int64_t pending_stream_read(HANDLE h, void* buffer, uint64_t capacity, bool* taken);

// ---- Code memory
// The file part of a code region that holds address: where it starts and its
// offset in the file. Never waits: answers false while the regions are busy.
bool code_part_at(uint64_t address, uint64_t* part_start, uint64_t* file_offset);
// Makes the code-memory functions behave as on a system without placeholder
// regions, whatever the probe found; for tests of that path.
void exec_refuse_placeholders(bool refuse);

// ---- Process end
// Flushes the access journal and ends the process with the code.
[[noreturn]] void win_exit(int32_t code);
// Writes the message to standard error as it is and ends the process with
// the fail-fast status 0xC0000409.
[[noreturn]] void win_abort(char const* message, uint64_t length);
// The instruction pointer of context, then the return addresses of its
// frame-pointer chain, read with ReadProcessMemory so that a broken chain
// ends the walk instead of faulting; at most capacity addresses.
uint32_t frame_chain(CONTEXT const* context, uint64_t* frames, uint32_t capacity);
// The report of an unhandled fault on standard error: what and where, then
// the frames of the call stack.
void fault_report(EXCEPTION_POINTERS* pointers);

}  // namespace runner::windows
