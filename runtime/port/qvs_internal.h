/* What the port's sources share: the handlers' calling convention, the
 * runtime imports the port tests before use, and the helpers every area
 * needs (status to errno, the global lock).
 *
 * A handler answers as the Linux kernel would: a non-negative result or a
 * negated errno value. It receives the call's number and its six argument
 * words; the dispatcher (qvs_syscall.c) finds it by number in the table the
 * qvs_calls_*.h files fill, one file per area, one row per call. To add a
 * call: write its handler in the area's source and add its row to the
 * area's rows file. A number given two rows fails the build. */
#ifndef QVS_INTERNAL_H
#define QVS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "runtime/interface/qrv.h"

typedef struct qvs_call {
  long nr;
  long a[6];
} qvs_call;

typedef long qvs_handler(qvs_call const* call);

/* The rows files declare their handlers with this too. */
#define QVS_HANDLER(name) long name(qvs_call const* call)

/* Weak runtime imports: a runner that does not provide one leaves its
 * address null, and the port tests it before every use. */
#pragma weak qrv_random_fill
#pragma weak qrv_prof_active
#pragma weak qrv_prof_counter
#pragma weak qrv_process_channel
#pragma weak qrv_process_channel_close
#pragma weak qrv_fs_lock
#pragma weak qrv_fs_unlock
#pragma weak qrv_fs_rename_flags
#pragma weak qrv_fs_link_create
#pragma weak qrv_fs_link_read
#pragma weak qrv_fs_resolved_name
#pragma weak qrv_fs_set_executable_at
#pragma weak qrv_fs_set_modified
#pragma weak qrv_fs_set_modified_at
#pragma weak qrv_fs_list_next_info
#pragma weak qrv_fs_capacity
#pragma weak qrv_timeout_read
#pragma weak qrv_timeout_write
#pragma weak qrv_fs_read_at
#pragma weak qrv_fs_write_at
#pragma weak qrv_fs_dir_attenuate

/* The runtime status as a positive errno value (QRV_OK gives 0). */
int qvs_errno(qrv_status status);
/* The same for a negative length result of the runtime: a negated errno. */
long qvs_neg_errno(int64_t result);

/* The port's global lock: guards the descriptor table and every other table
 * an area keeps. Not recursive; held only for short table work, never across
 * a runtime call that may block. */
void qvs_lock(void);
void qvs_unlock(void);

/* The page size every memory area uses (4096 or a larger power of two). */
uint64_t qvs_page_size(void);

/* Whether memory belongs to a restored prepared copy, which is never given
 * back. */
int qvs_in_snapshot(void const* address);

/* The execution-context table (qvs_context.c): the calling context's
 * thread pointer and thread record. */
void* __qvs_get_tp(void);
void __qvs_set_tp(void* tp);
void* __qvs_get_self(void);
void __qvs_set_self(void* record);
void __qvs_release_context(void);
/* Moves what was recorded under the key the initialisers ran with to the
 * calling context's key: a restored image runs on another task. */
void __qvs_rebind_context(uint64_t old_key);

/* Start-up pieces (qvs_image_init.c, qvs_start.c, qvs_syscall.c). */
void __qvs_libc_init(void);
/* The start of this run for an image restored from a prepared copy. */
void qvs_start_restored(uint64_t context);
void __qvs_init_env(void);
int __qvs_argc(void);
char** __qvs_argv(void);
void qvs_trace_banner(void);
/* The descriptor table: every field without the runtime, then the standard
 * streams and the preopened directories (qvs_fd.c). */
void qvs_table_init_memory(void);
void qvs_table_init(void);

/* Entries other areas provide, weak here so the port links without them;
 * every caller tests the address first. Declared once, so a definition
 * with another signature fails to compile. */
struct pollfd;
/* The own process id (the process area); without it only 0 names the own
 * process. */
long qvs_self_pid(void) __attribute__((__weak__));
/* The socket area: poll over descriptors, one send or receive, an option. */
long qvs_poll(struct pollfd* entries, long count, long milliseconds) __attribute__((__weak__));
long qvs_sock_send(int fd, void const* buffer, uint64_t n, int flags, void const* dest, uint32_t dest_length)
    __attribute__((__weak__));
long qvs_sock_recv(int fd, void* buffer, uint64_t n, int flags, void* src, uint32_t* src_length)
    __attribute__((__weak__));
long qvs_sock_getopt(int fd, int level, int name, void* value, uint32_t* length) __attribute__((__weak__));
/* Releases a socket record; the descriptor table calls it under the global
 * lock, so it must not take it. */
void qvs_sock_release(int slot) __attribute__((__weak__));

#endif
