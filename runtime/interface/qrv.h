/* The quarvel runtime interface: the only link between an image and the
 * operating system.
 *
 * Images and runners are built separately, so everything here is a binary
 * contract: argument order and widths, result kinds, status codes, handle
 * values, record layouts and the interface mask. The functions are listed in
 * binding-table order; position N in the list is slot N - 1 of the binding
 * and call-statistics tables, so the order must never change.
 *
 * Result kinds:
 *   status  int32_t, 0 on success or a QRV_E* code;
 *   length  int64_t, >= 0 a byte or item count, < 0 the negated status;
 *   value   uint64_t, 0 on failure where 0 cannot be a valid answer.
 * Text crosses as UTF-8 bytes with a length and needs no terminating zero.
 * A text result copies at most `capacity` bytes, writes no zero and returns
 * the full length; a null buffer or a capacity of 0 copies nothing.
 *
 * This header is plain C so the system library port, the runners and C++
 * code can all include it. */
#ifndef QRV_H
#define QRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------ */

enum {
  QRV_OK = 0,
  QRV_EINVAL = 1, /* invalid argument; also a stale, closed or foreign handle */
  QRV_EAGAIN = 2, /* would block, or the time ran out */
  QRV_EIO = 3,    /* any system error without a closer code */
  QRV_ENOMEM = 4,
  QRV_ENOSPC = 5,
  QRV_EACCES = 6,
  QRV_ENOSYS = 7, /* not supported on this system */
  QRV_EPIPE = 8,  /* the other end is closed */
  QRV_ENOENT = 9,
  QRV_EEXIST = 10,
  QRV_ENOTEMPTY = 11,
  QRV_EISDIR = 12,
  QRV_ENOTDIR = 13,
  QRV_ENOEXEC = 14, /* not a program this system can start */
  QRV_STATUS_LAST = 14
};

typedef int32_t qrv_status;

/* ---- Handles ----------------------------------------------------------- */

/* Every handle is 64 bits and 0 is never valid. Object handles (files,
 * directories, connections, listeners, datagram sockets, jobs) carry a
 * generation tag in bits 32-55 so a closed handle is refused even after the
 * system reuses the number; process handles keep their kind in bits 56-63;
 * stream handles are untagged system values (0 and all ones are invalid). */
typedef uint64_t qrv_handle;
typedef uint64_t qrv_stream;
typedef uint64_t qrv_file;
typedef uint64_t qrv_dir;
typedef uint64_t qrv_process;
typedef uint64_t qrv_job;
typedef uint64_t qrv_listener;
typedef uint64_t qrv_connection;
typedef uint64_t qrv_socket;

#define QRV_HANDLE_TAG_SHIFT 32
#define QRV_HANDLE_TAG_MASK UINT64_C(0x00FFFFFF00000000)
#define QRV_HANDLE_UNTAGGED_LIMIT UINT64_C(0x40000)
#define QRV_PROCESS_KIND_SHIFT 56

enum { QRV_PROCESS_KIND_PLAIN = 0, QRV_PROCESS_KIND_SELF = 1, QRV_PROCESS_KIND_OPENED = 2, QRV_PROCESS_KIND_CHILD = 3 };

/* ---- Interfaces -------------------------------------------------------- */

enum {
  QRV_IF_ABORT = 0,
  QRV_IF_STREAM = 1,
  QRV_IF_MEMORY = 2,
  QRV_IF_ENV = 3,
  QRV_IF_TIME = 4,
  QRV_IF_RANDOM = 5,
  QRV_IF_FS = 6,
  QRV_IF_PROCESS = 7,
  QRV_IF_TASK = 8,
  QRV_IF_EXEC = 9,
  QRV_IF_TERMINAL = 10,
  QRV_IF_NET = 11,
  QRV_IF_DATAGRAM = 12,
  QRV_IF_SPACE = 13,
  QRV_IF_TIMEOUT = 14,
  QRV_IF_MAP = 15,
  QRV_IF_REGION = 16,
  QRV_IF_PROF = 17,
  QRV_IF_DEBUG = 18,
  QRV_IF_COUNT = 19
};

#define QRV_INTERFACE_BIT(n) (UINT64_C(1) << (n))
/* What the Windows layer provides: every interface but space. */
#define QRV_WINDOWS_INTERFACES UINT64_C(0x7DFFF)
/* What the language-server image and the engine image ask for. */
#define QRV_SERVER_IMAGE_NEEDS UINT64_C(0x4DFF)
#define QRV_ENGINE_IMAGE_NEEDS UINT64_C(0x1DF)

#define QRV_VERSION_VALUE UINT64_C(0x180000)
#define QRV_MAX_NAME 4095u
#define QRV_TIMEOUT_GRANULARITY_NS UINT64_C(1000000)

/* ---- Flags ------------------------------------------------------------- */

/* qrv_fs_open */
enum {
  QRV_OPEN_READ = 0x01,
  QRV_OPEN_WRITE = 0x02,
  QRV_OPEN_CREATE = 0x04,
  QRV_OPEN_EXCLUSIVE = 0x08,
  QRV_OPEN_TRUNCATE = 0x10,
  QRV_OPEN_APPEND = 0x20
};

/* qrv_fs_lock */
enum { QRV_LOCK_SHARED = 0x01, QRV_LOCK_EXCLUSIVE = 0x02, QRV_LOCK_WAIT = 0x04 };

/* qrv_fs_seek whence */
enum { QRV_SEEK_SET = 0, QRV_SEEK_CUR = 1, QRV_SEEK_END = 2 };

/* qrv_fs_info flags */
enum { QRV_INFO_NOFOLLOW = 0x01 };

/* qrv_fs_rename_flags */
enum { QRV_RENAME_REPLACE = 0, QRV_RENAME_NOREPLACE = 1 };

/* qrv_fs_link_create kind */
enum { QRV_LINK_FILE = 0, QRV_LINK_DIRECTORY = 1 };

/* Directory grant rights: in qrv_attenuation, QRV_GRANT_RIGHTS and bits
 * 13-14 of qrv_fs_props. */
enum { QRV_RIGHT_READ_ONLY = 0x1, QRV_RIGHT_UNCHANGING = 0x2, QRV_RIGHT_JOURNALLED = 0x4, QRV_RIGHTS_ALL = 0x7 };

/* qrv_fs_props bits */
#define QRV_FS_CASE_SENSITIVE UINT64_C(0x0001)
#define QRV_FS_REPARSE_POINTS UINT64_C(0x0002)
#define QRV_FS_LINKS UINT64_C(0x0010)
#define QRV_FS_LOCKS UINT64_C(0x0020)
#define QRV_FS_ATTRIBUTES_READ UINT64_C(0x0100)
#define QRV_FS_LOCAL_SOCKETS UINT64_C(0x0200)
#define QRV_FS_POSIX_SEMANTICS UINT64_C(0x0400)
#define QRV_FS_ATTENUATE UINT64_C(0x1000)
#define QRV_FS_RIGHT_READ_ONLY UINT64_C(0x2000)
#define QRV_FS_RIGHT_UNCHANGING UINT64_C(0x4000)
#define QRV_FS_OPEN_BY_INDEX UINT64_C(0x8000)

/* qrv_file_info valid and wanted bits */
enum {
  QRV_INFO_KIND = 0x01,
  QRV_INFO_SIZE = 0x02,
  QRV_INFO_MODIFIED = 0x04,
  QRV_INFO_WRITABLE = 0x08,
  QRV_INFO_IDENTITY = 0x10,
  QRV_INFO_EXECUTABLE = 0x20,
  QRV_INFO_CHANGED = 0x40
};

/* qrv_file_info kind, and the kind of a listing entry */
enum { QRV_KIND_NONE = 0, QRV_KIND_FILE = 1, QRV_KIND_DIRECTORY = 2, QRV_KIND_LINK = 3 };

/* qrv_spawn_options flags */
enum {
  QRV_SPAWN_TIED = 0x01,
  QRV_SPAWN_VERBATIM = 0x02,
  QRV_SPAWN_NULL_STDIN = 0x04,
  QRV_SPAWN_NULL_STDOUT = 0x08,
  QRV_SPAWN_NULL_STDERR = 0x10,
  QRV_SPAWN_CONFINE = 0x20,
  QRV_SPAWN_BALANCED = 0x40,
  QRV_SPAWN_PERFORMANCE = 0x80,
  QRV_SPAWN_ECONOMY = 0x100
};
#define QRV_SPAWN_MAX_GRANTS 16u

/* qrv_process_props bits */
#define QRV_PROCESS_STREAMS UINT64_C(0x0002)
#define QRV_PROCESS_GRANTS UINT64_C(0x0010)
#define QRV_PROCESS_TIED UINT64_C(0x0020)
#define QRV_PROCESS_JOBS UINT64_C(0x0040)
#define QRV_PROCESS_VERBATIM UINT64_C(0x0200)
#define QRV_PROCESS_JOB_MEMORY_ENFORCED UINT64_C(0x0800)
#define QRV_PROCESS_JOB_MEMORY_WATCHED UINT64_C(0x1000)
#define QRV_PROCESS_NULL_STREAMS UINT64_C(0x2000)
#define QRV_PROCESS_CONFINE UINT64_C(0x4000)
#define QRV_PROCESS_NAMED_JOBS UINT64_C(0x8000)

/* How a process ended (qrv_process_wait) */
enum { QRV_ENDED_EXIT = 0, QRV_ENDED_EXCEPTION = 1, QRV_ENDED_JOB_LIMIT = 2 };

/* qrv_process_info valid and wanted bits */
enum {
  QRV_PINFO_ID = 0x01,
  QRV_PINFO_START = 0x02,
  QRV_PINFO_CPU = 0x04,
  QRV_PINFO_EXITED = 0x08,
  QRV_PINFO_COMMIT = 0x10,
  QRV_PINFO_FAULTS = 0x20
};

/* qrv_process_job_limit kind */
enum { QRV_JOB_LIMIT_MEMORY = 1 };

/* qrv_net_shutdown how */
enum { QRV_SHUT_READ = 1, QRV_SHUT_WRITE = 2, QRV_SHUT_BOTH = 3 };

/* qrv_address length (address family) */
enum { QRV_ADDRESS_IPV4 = 4, QRV_ADDRESS_IPV6 = 16, QRV_ADDRESS_IPV6_SCOPED = 20 };

/* qrv_map_file mode */
enum { QRV_MAP_READ = 0, QRV_MAP_COPY = 1, QRV_MAP_READ_ALSO = 2, QRV_MAP_SHARED = 3 };

/* qrv_env_resources: the resource class */
enum { QRV_RESOURCES_BALANCED = 0, QRV_RESOURCES_PERFORMANCE = 1, QRV_RESOURCES_ECONOMY = 2 };

/* Access journal letters */
#define QRV_JOURNAL_READ 'r'
#define QRV_JOURNAL_WRITE 'w'
#define QRV_JOURNAL_STAT 's'
#define QRV_JOURNAL_ABSENT 'a'
#define QRV_JOURNAL_LIST 'l'
#define QRV_JOURNAL_END 'e'

/* ---- Records ----------------------------------------------------------- */

/* Records a function fills begin with a u32 size set by the caller; 7 or
 * less is refused with QRV_EINVAL, and nothing beyond size is written. */

/* File information: 64 bytes (callers built before the change time pass
 * 56). */
typedef struct qrv_file_info {
  uint32_t size;
  uint32_t valid;
  uint64_t bytes;    /* end of file */
  uint64_t modified; /* ns since 1970-01-01 UTC; 0 for earlier times */
  uint64_t volume;   /* volume serial */
  uint64_t index;    /* file index on that volume */
  uint32_t kind;     /* QRV_KIND_* */
  uint32_t writable;
  uint32_t executable;
  uint32_t reserved;
  /* ns since 1970 of the last change of the file's bytes or metadata, which
   * no caller can set back; 0 for earlier times */
  uint64_t changed;
} qrv_file_info;

/* Process information: 72 bytes. */
typedef struct qrv_process_info_record {
  uint32_t size;
  uint32_t valid;
  uint64_t id;
  uint64_t start; /* ns since 1601-01-01 UTC */
  uint64_t cpu;   /* kernel plus user time, ns */
  uint32_t exited;
  uint32_t reserved0;
  uint64_t commit;
  uint64_t peak_commit;
  uint64_t page_faults;
  uint64_t reserved1;
} qrv_process_info_record;

/* Job usage: 16 bytes. */
typedef struct qrv_job_usage_record {
  uint32_t size;
  uint32_t live;      /* live processes in the job */
  uint64_t committed; /* bytes, 0 when the system cannot say */
} qrv_job_usage_record;
/* The earlier spelling, kept until every layer uses the one above. */
typedef qrv_job_usage_record qrv_job_usage;

/* The holder of a named job, for qrv_process_job_retire: 16 bytes. */
typedef struct qrv_job_holder {
  uint64_t process_id;
  uint64_t start; /* as qrv_process_info reports it */
} qrv_job_holder;

/* Memory information: 24 bytes. */
typedef struct qrv_memory_info_record {
  uint32_t size;
  uint32_t valid; /* 3 when total and available are filled */
  uint64_t total;
  uint64_t available;
} qrv_memory_info_record;

/* One directory grant handed to qrv_process_spawn: 24 bytes. The child
 * sees the directory as a preopened directory under this name. */
typedef struct qrv_grant {
  qrv_dir directory;
  char const* name;
  uint64_t name_length; /* at most 4095 bytes, no NUL among them */
} qrv_grant;

/* The request of qrv_process_spawn: 48 bytes. */
typedef struct qrv_spawn_options {
  qrv_dir program_directory;
  qrv_dir working_directory;
  qrv_job* job; /* null: no job; *job == 0: make one and write it back */
  qrv_grant const* grants;
  uint64_t grant_count; /* at most QRV_SPAWN_MAX_GRANTS; 0 when grants is null */
  uint64_t flags;       /* QRV_SPAWN_* */
} qrv_spawn_options;

/* Standard streams of a child: 0 takes the caller's own stream. */
typedef struct qrv_spawn_streams {
  qrv_stream input;
  qrv_stream output;
  qrv_stream error;
} qrv_spawn_streams;

/* The request of qrv_fs_dir_attenuate: 24 bytes (16 without a journal). */
typedef struct qrv_attenuation {
  uint32_t size;
  uint32_t reserved;
  uint64_t rights;  /* QRV_RIGHT_* to add; above 7 refused */
  qrv_file journal; /* read only when QRV_RIGHT_JOURNALLED is set */
} qrv_attenuation;

/* A socket address: 32 bytes. */
typedef struct qrv_address {
  uint8_t address[16]; /* IPv4 in bytes 0-3, network order */
  uint32_t scope_id;
  uint32_t reserved;
  int32_t length; /* QRV_ADDRESS_* */
  int32_t port;   /* host order, low 16 bits used */
} qrv_address;

/* One stack sample of the profiler: 536 bytes. */
typedef struct qrv_prof_sample {
  uint64_t time;
  uint64_t thread;
  uint32_t frame_count;
  uint32_t reserved;
  uint64_t frames[64];
} qrv_prof_sample;

/* The record every image exports as __qvrun_snapshot: 32 bytes. */
typedef struct qrv_snapshot_record {
  uint64_t start;
  uint64_t size;
  uint64_t state; /* 0 normal, 1 being made, 2 restored */
  uint64_t context;
} qrv_snapshot_record;

/* A task's function: takes its argument, its result is the thread's exit code. */
typedef uint64_t (*qrv_task_function)(uint64_t argument);

/* ---- The catalogue, in binding-table order ----------------------------- */

/*   1 */ uint64_t qrv_interfaces(void);
/*   2 */ uint64_t qrv_version(void);
/*   3 */ void qrv_abort(char const* message, uint64_t length);
/*   4 */ void qrv_exit(int32_t code);
/*   5 */ qrv_stream qrv_stderr(void);
/*   6 */ qrv_stream qrv_stdin(void);
/*   7 */ qrv_stream qrv_stdout(void);
/*   8 */ qrv_status qrv_stream_flush(qrv_stream stream);
/*   9 */ uint64_t qrv_stream_props(qrv_stream stream);
/*  10 */ int64_t qrv_stream_read(qrv_stream stream, void* buffer, uint64_t capacity);
/*  11 */ int64_t qrv_stream_write(qrv_stream stream, void const* data, uint64_t length);
/*  12 */ uint64_t qrv_alloc(uint64_t size, uint64_t alignment);
/*  13 */ void qrv_free(void* block, uint64_t size, uint64_t alignment);
/*  14 */ uint64_t qrv_memory_granularity(void);
/*  15 */ qrv_status qrv_memory_info(qrv_memory_info_record* record);
/*  16 */ int64_t qrv_env_arg(uint64_t index, char* buffer, uint64_t capacity);
/*  17 */ uint64_t qrv_env_arg_count(void);
/*  18 */ int64_t qrv_env_image(char* buffer, uint64_t capacity);
/*  19 */ int64_t qrv_env_loader(char* buffer, uint64_t capacity);
/*  20 */ int32_t qrv_env_resources(void);
/*  21 */ int64_t qrv_env_system(char* buffer, uint64_t capacity);
/*  22 */ int64_t qrv_env_var(char const* name, uint64_t name_length, char* buffer, uint64_t capacity);
/*  23 */ int64_t qrv_env_var_at(uint64_t index, char* buffer, uint64_t capacity);
/*  24 */ uint64_t qrv_env_var_count(void);
/*  25 */ uint64_t qrv_time_monotonic(void);
/*  26 */ uint64_t qrv_time_monotonic_granularity(void);
/*  27 */ uint64_t qrv_time_props(void);
/*  28 */ void qrv_time_sleep(uint64_t nanoseconds);
/*  29 */ uint64_t qrv_time_wall(void);
/*  30 */ qrv_status qrv_random_fill(void* buffer, uint64_t length);
/*  31 */ uint64_t qrv_random_props(void);
/*  32 */ qrv_status qrv_fs_capacity(qrv_handle handle, uint64_t* total, uint64_t* free_bytes);
/*  33 */ void qrv_fs_close_dir(qrv_dir directory);
/*  34 */ void qrv_fs_close_file(qrv_file file);
/*  35 */ qrv_status qrv_fs_dir_attenuate(qrv_dir directory, qrv_attenuation const* request, qrv_dir* narrowed);
/*  36 */ qrv_status qrv_fs_file_info(qrv_file file, uint32_t fields, qrv_file_info* record);
/*  37 */ qrv_status qrv_fs_info(qrv_dir directory, char const* name, uint64_t name_length, uint64_t flags,
                                 uint32_t fields, qrv_file_info* record);
/*  38 */ qrv_status qrv_fs_link_create(qrv_dir directory, char const* name, uint64_t name_length, char const* target,
                                        uint64_t target_length, uint64_t kind);
/*  39 */ int64_t qrv_fs_link_read(qrv_dir directory, char const* name, uint64_t name_length, char* buffer,
                                   uint64_t capacity);
/*  40 */ qrv_status qrv_fs_list_begin(qrv_dir directory, uint64_t* listing);
/*  41 */ qrv_status qrv_fs_list_next(qrv_dir directory, uint64_t* listing, char* buffer, uint64_t capacity,
                                      uint64_t* name_length, int32_t* kind);
/*  42 */ qrv_status qrv_fs_list_next_info(qrv_dir directory, uint64_t* listing, char* buffer, uint64_t capacity,
                                           uint64_t* name_length, uint32_t fields, qrv_file_info* record);
/*  43 */ qrv_status qrv_fs_lock(qrv_file file, uint64_t offset, uint64_t length, uint32_t flags);
/*  44 */ uint64_t qrv_fs_max_name(void);
/*  45 */ qrv_status qrv_fs_mkdir(qrv_dir directory, char const* name, uint64_t name_length);
/*  46 */ qrv_status qrv_fs_open(qrv_dir directory, char const* name, uint64_t name_length, uint32_t flags,
                                 qrv_file* file);
/*  47 */ qrv_status qrv_fs_open_dir(qrv_dir directory, char const* name, uint64_t name_length, qrv_dir* opened);
/*  48 */ qrv_status qrv_fs_preopen(uint64_t index, qrv_dir* directory, char* buffer, uint64_t capacity,
                                    uint64_t* name_length);
/*  49 */ uint64_t qrv_fs_preopen_count(void);
/*  50 */ uint64_t qrv_fs_props(qrv_handle handle);
/*  51 */ int64_t qrv_fs_read_at(qrv_file file, void* buffer, uint64_t capacity, uint64_t offset);
/*  52 */ qrv_status qrv_fs_remove(qrv_dir directory, char const* name, uint64_t name_length);
/*  53 */ qrv_status qrv_fs_rename(qrv_dir from_directory, char const* from_name, uint64_t from_length,
                                   qrv_dir to_directory, char const* to_name, uint64_t to_length);
/*  54 */ qrv_status qrv_fs_rename_flags(qrv_dir from_directory, char const* from_name, uint64_t from_length,
                                         qrv_dir to_directory, char const* to_name, uint64_t to_length, uint64_t flags);
/*  55 */ int64_t qrv_fs_resolved_name(qrv_dir directory, char const* name, uint64_t name_length, char* buffer,
                                       uint64_t capacity);
/*  56 */ qrv_status qrv_fs_seek(qrv_file file, int64_t offset, int32_t whence, uint64_t* position);
/*  57 */ qrv_status qrv_fs_set_executable_at(qrv_dir directory, char const* name, uint64_t name_length,
                                              uint32_t executable);
/*  58 */ qrv_status qrv_fs_set_modified(qrv_file file, uint64_t nanoseconds);
/*  59 */ qrv_status qrv_fs_set_modified_at(qrv_dir directory, char const* name, uint64_t name_length,
                                            uint64_t nanoseconds);
/*  60 */ qrv_stream qrv_fs_stream(qrv_file file);
/*  61 */ qrv_status qrv_fs_truncate(qrv_file file, uint64_t length);
/*  62 */ qrv_status qrv_fs_unlock(qrv_file file, uint64_t offset, uint64_t length);
/*  63 */ int64_t qrv_fs_write_at(qrv_file file, void const* data, uint64_t length, uint64_t offset);
/*  64 */ qrv_status qrv_process_channel(qrv_stream* read_end, qrv_stream* write_end);
/*  65 */ void qrv_process_channel_close(qrv_stream end);
/*  66 */ void qrv_process_close(qrv_process process);
/*  67 */ int32_t qrv_process_end_as_requested(void);
/*  68 */ qrv_status qrv_process_info(qrv_process process, uint32_t fields, qrv_process_info_record* record);
/*  69 */ void qrv_process_job_close(qrv_job job);
/*  70 */ qrv_status qrv_process_job_create(qrv_job* job, char* name_buffer, uint64_t capacity, uint64_t* name_length);
/*  71 */ qrv_status qrv_process_job_enter(qrv_job* job);
/*  72 */ qrv_status qrv_process_job_limit(qrv_job job, uint64_t kind, uint64_t value);
/*  73 */ qrv_status qrv_process_job_observe(qrv_job job, char const* name, uint64_t name_length, int32_t* state);
/*  74 */ qrv_status qrv_process_job_open(char const* name, uint64_t name_length, qrv_job* job);
/*  75 */ qrv_status qrv_process_job_retire(qrv_job job, char const* name, uint64_t name_length,
                                            qrv_job_holder const* holder, int32_t* result);
/*  76 */ qrv_status qrv_process_job_terminate(qrv_job job);
/*  77 */ qrv_status qrv_process_job_usage(qrv_job job, qrv_job_usage_record* record);
/*  78 */ qrv_status qrv_process_open_id(uint64_t process_id, qrv_process* process);
/*  79 */ uint64_t qrv_process_props(void);
/*  80 */ qrv_status qrv_process_self(qrv_process* process);
/* qrv_process_spawn's environment: with a null environment array the child
 * inherits the spawning process's environment; with an array it gets exactly
 * the environment_count entries given, so an array of 0 entries (any non-null
 * address; neither array is read) starts the child with an empty environment.
 * The runtime's own QRV_PREOPENS, QRV_GRANT_RIGHTS and QRV_RESOURCES are
 * added as the request asks in either case, and never taken from the entries. */
/*  81 */ qrv_status qrv_process_spawn(qrv_spawn_options const* options, char const* program, uint64_t program_length,
                                       char const* const* arguments, uint64_t const* argument_lengths,
                                       uint64_t argument_count, char const* const* environment,
                                       uint64_t const* environment_lengths, uint64_t environment_count,
                                       qrv_spawn_streams const* streams, qrv_process* child);
/*  82 */ uint64_t qrv_process_stop_requested(void);
/*  83 */ qrv_status qrv_process_terminate(qrv_process process);
/*  84 */ qrv_status qrv_process_wait(qrv_process process, uint32_t* status, int32_t* how);
/*  85 */ uint64_t qrv_task_cores(void);
/*  86 */ uint64_t qrv_task_current(void);
/*  87 */ qrv_status qrv_task_join(uint64_t task);
/*  88 */ uint64_t qrv_task_parallelism(void);
/*  89 */ uint64_t qrv_task_props(void);
/*  90 */ qrv_status qrv_task_set_priority(uint64_t level);
/*  91 */ qrv_status qrv_task_stack(uint64_t* base, uint64_t* size);
/*  92 */ qrv_status qrv_task_start(qrv_task_function function, uint64_t argument, uint64_t* task);
/*  93 */ qrv_status qrv_task_start_sized(qrv_task_function function, uint64_t argument, uint64_t stack_size,
                                          uint64_t* task);
/*  94 */ qrv_status qrv_task_wait(uint32_t const* word, uint32_t expected, uint64_t timeout_ns);
/*  95 */ qrv_status qrv_task_wake(uint32_t const* word, uint64_t count, uint64_t* woken);
/*  96 */ void qrv_task_yield(void);
/*  97 */ uint64_t qrv_exec_alloc(uint64_t size);
/*  98 */ uint64_t qrv_exec_alloc_at(void* address, uint64_t size);
/*  99 */ void qrv_exec_free(void* region, uint64_t size);
/* 100 */ uint64_t qrv_exec_granularity(void);
/* 101 */ qrv_status qrv_exec_map_part(void* region, uint64_t offset, uint64_t length, qrv_file file,
                                       uint64_t file_offset, uint64_t flags);
/* 102 */ uint64_t qrv_exec_props(void);
/* 103 */ qrv_status qrv_exec_publish(void* region, uint64_t size);
/* 104 */ qrv_status qrv_exec_publish_part(void* region, uint64_t offset, uint64_t length);
/* 105 */ qrv_status qrv_exec_seal_part(void* region, uint64_t offset, uint64_t length, uint64_t flag);
/* 106 */ qrv_status qrv_terminal_get_mode(qrv_stream stream, uint64_t* mode);
/* 107 */ uint64_t qrv_terminal_props(qrv_stream stream);
/* 108 */ qrv_status qrv_terminal_set_mode(qrv_stream stream, uint32_t mode);
/* 109 */ qrv_status qrv_terminal_size(qrv_stream stream, uint64_t* columns, uint64_t* rows);
/* 110 */ qrv_status qrv_net_accept(qrv_listener listener, qrv_connection* connection);
/* 111 */ void qrv_net_close(qrv_connection connection);
/* 112 */ void qrv_net_close_listener(qrv_listener listener);
/* 113 */ qrv_status qrv_net_connect(qrv_address const* address, qrv_connection* connection);
/* 114 */ qrv_status qrv_net_connect_at(qrv_dir directory, char const* name, uint64_t name_length,
                                        qrv_connection* connection);
/* 115 */ qrv_status qrv_net_listen(qrv_address const* address, qrv_listener* listener);
/* 116 */ qrv_status qrv_net_listen_at(qrv_dir directory, char const* name, uint64_t name_length,
                                       qrv_listener* listener);
/* 117 */ qrv_status qrv_net_listener_local(qrv_listener listener, qrv_address* address);
/* 118 */ qrv_status qrv_net_local(qrv_connection connection, qrv_address* address);
/* 119 */ qrv_status qrv_net_peer(qrv_connection connection, qrv_address* address);
/* 120 */ uint64_t qrv_net_props(void);
/* 121 */ qrv_status qrv_net_shutdown(qrv_connection connection, int32_t how);
/* 122 */ qrv_stream qrv_net_stream(qrv_connection connection);
/* 123 */ void qrv_datagram_close(qrv_socket socket);
/* 124 */ qrv_status qrv_datagram_local(qrv_socket socket, qrv_address* address);
/* 125 */ qrv_status qrv_datagram_open(qrv_address const* address, qrv_socket* socket);
/* 126 */ uint64_t qrv_datagram_props(void);
/* 127 */ int64_t qrv_datagram_recv_from(qrv_socket socket, void* buffer, uint64_t capacity, qrv_address* sender);
/* 128 */ int64_t qrv_datagram_send_to(qrv_socket socket, void const* data, uint64_t length,
                                       qrv_address const* address);
/* The qrv_timeout_* calls wait in whole milliseconds: 0 without limit, and a
 * bound below 1 ms only looks whether the handle is ready, without waiting. */
/* 129 */ qrv_status qrv_timeout_accept(qrv_listener listener, uint64_t timeout_ns, qrv_connection* connection);
/* 130 */ uint64_t qrv_timeout_granularity(void);
/* 131 */ int64_t qrv_timeout_read(qrv_stream stream, void* buffer, uint64_t capacity, uint64_t timeout_ns);
/* 132 */ int64_t qrv_timeout_recv_from(qrv_socket socket, void* buffer, uint64_t capacity, qrv_address* sender,
                                        uint64_t timeout_ns);
/* 133 */ qrv_status qrv_timeout_wait_process(qrv_process process, uint64_t timeout_ns, uint32_t* status, int32_t* how);
/* 134 */ int64_t qrv_timeout_write(qrv_stream stream, void const* data, uint64_t length, uint64_t timeout_ns);
/* 135 */ qrv_status qrv_map_file(qrv_file file, uint64_t offset, uint64_t length, uint64_t mode, void** address);
/* 136 */ void qrv_map_release(void* address, uint64_t length);
/* 137 */ qrv_status qrv_map_sync(void* address, uint64_t length);
/* 138 */ qrv_status qrv_region_commit(void* address, uint64_t size);
/* 139 */ qrv_status qrv_region_decommit(void* address, uint64_t size);
/* 140 */ qrv_status qrv_region_discard(void* address, uint64_t size);
/* 141 */ uint64_t qrv_region_props(void);
/* 142 */ void qrv_region_release(void* address, uint64_t size);
/* 143 */ uint64_t qrv_region_reserve(uint64_t size, uint64_t alignment, uint64_t commit);
/* 144 */ int32_t qrv_prof_active(void);
/* 145 */ qrv_status qrv_prof_counter(char const* name, uint64_t name_length, uint64_t* slot);
/* 146 */ void qrv_prof_mark(char const* name, uint64_t name_length, int32_t open);
/* 147 */ uint64_t qrv_prof_props(void);
/* 148 */ qrv_status qrv_prof_sample_begin(uint32_t rate_hz);
/* 149 */ qrv_status qrv_prof_sample_end(void);
/* 150 */ int64_t qrv_prof_sample_take(qrv_prof_sample* samples, uint64_t capacity);
/* 151 */ qrv_status qrv_prof_touch_begin(void* address, uint64_t length);
/* 152 */ qrv_status qrv_prof_touch_end(void);
/* 153 */ int64_t qrv_prof_touch_take(uint64_t* touches, uint64_t capacity);
/* 154 */ uint64_t qrv_debug_props(void);
/* 155 */ int64_t qrv_debug_symbolize(uint64_t address, char* buffer, uint64_t capacity, uint64_t* symbol_start);

#define QRV_FUNCTION_COUNT 155

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks ----------------------------------------------------- */

#ifdef __cplusplus
#define QRV_STATIC_ASSERT static_assert
#else
#define QRV_STATIC_ASSERT _Static_assert
#endif

QRV_STATIC_ASSERT(sizeof(void*) == 8, "the runtime interface is 64-bit only");
QRV_STATIC_ASSERT(sizeof(qrv_file_info) == 64, "qrv_file_info is 64 bytes");
QRV_STATIC_ASSERT(offsetof(qrv_file_info, changed) == 56, "qrv_file_info.changed");
QRV_STATIC_ASSERT(offsetof(qrv_file_info, valid) == 4, "qrv_file_info.valid");
QRV_STATIC_ASSERT(offsetof(qrv_file_info, bytes) == 8, "qrv_file_info.bytes");
QRV_STATIC_ASSERT(offsetof(qrv_file_info, modified) == 16, "qrv_file_info.modified");
QRV_STATIC_ASSERT(offsetof(qrv_file_info, volume) == 24, "qrv_file_info.volume");
QRV_STATIC_ASSERT(offsetof(qrv_file_info, index) == 32, "qrv_file_info.index");
QRV_STATIC_ASSERT(offsetof(qrv_file_info, kind) == 40, "qrv_file_info.kind");
QRV_STATIC_ASSERT(offsetof(qrv_file_info, writable) == 44, "qrv_file_info.writable");
QRV_STATIC_ASSERT(offsetof(qrv_file_info, executable) == 48, "qrv_file_info.executable");
QRV_STATIC_ASSERT(sizeof(qrv_process_info_record) == 72, "the process information record is 72 bytes");
QRV_STATIC_ASSERT(offsetof(qrv_process_info_record, id) == 8, "qrv_process_info.id");
QRV_STATIC_ASSERT(offsetof(qrv_process_info_record, start) == 16, "qrv_process_info.start");
QRV_STATIC_ASSERT(offsetof(qrv_process_info_record, cpu) == 24, "qrv_process_info.cpu");
QRV_STATIC_ASSERT(offsetof(qrv_process_info_record, exited) == 32, "qrv_process_info.exited");
QRV_STATIC_ASSERT(offsetof(qrv_process_info_record, commit) == 40, "qrv_process_info.commit");
QRV_STATIC_ASSERT(offsetof(qrv_process_info_record, peak_commit) == 48, "qrv_process_info.peak_commit");
QRV_STATIC_ASSERT(offsetof(qrv_process_info_record, page_faults) == 56, "qrv_process_info.page_faults");
QRV_STATIC_ASSERT(sizeof(qrv_job_usage_record) == 16, "qrv_job_usage_record is 16 bytes");
QRV_STATIC_ASSERT(offsetof(qrv_job_usage_record, live) == 4, "qrv_job_usage_record.live");
QRV_STATIC_ASSERT(offsetof(qrv_job_usage_record, committed) == 8, "qrv_job_usage_record.committed");
QRV_STATIC_ASSERT(sizeof(qrv_job_holder) == 16, "qrv_job_holder is 16 bytes");
QRV_STATIC_ASSERT(sizeof(qrv_memory_info_record) == 24, "the memory information record is 24 bytes");
QRV_STATIC_ASSERT(offsetof(qrv_memory_info_record, total) == 8, "qrv_memory_info.total");
QRV_STATIC_ASSERT(offsetof(qrv_memory_info_record, available) == 16, "qrv_memory_info.available");
QRV_STATIC_ASSERT(sizeof(qrv_grant) == 24, "qrv_grant is 24 bytes");
QRV_STATIC_ASSERT(offsetof(qrv_grant, name) == 8, "qrv_grant.name");
QRV_STATIC_ASSERT(offsetof(qrv_grant, name_length) == 16, "qrv_grant.name_length");
QRV_STATIC_ASSERT(sizeof(qrv_spawn_options) == 48, "qrv_spawn_options is 48 bytes");
QRV_STATIC_ASSERT(offsetof(qrv_spawn_options, working_directory) == 8, "qrv_spawn_options.working_directory");
QRV_STATIC_ASSERT(offsetof(qrv_spawn_options, job) == 16, "qrv_spawn_options.job");
QRV_STATIC_ASSERT(offsetof(qrv_spawn_options, grants) == 24, "qrv_spawn_options.grants");
QRV_STATIC_ASSERT(offsetof(qrv_spawn_options, grant_count) == 32, "qrv_spawn_options.grant_count");
QRV_STATIC_ASSERT(offsetof(qrv_spawn_options, flags) == 40, "qrv_spawn_options.flags");
QRV_STATIC_ASSERT(sizeof(qrv_spawn_streams) == 24, "qrv_spawn_streams is 24 bytes");
QRV_STATIC_ASSERT(sizeof(qrv_attenuation) == 24, "qrv_attenuation is 24 bytes");
QRV_STATIC_ASSERT(offsetof(qrv_attenuation, rights) == 8, "qrv_attenuation.rights");
QRV_STATIC_ASSERT(offsetof(qrv_attenuation, journal) == 16, "qrv_attenuation.journal");
QRV_STATIC_ASSERT(sizeof(qrv_address) == 32, "qrv_address is 32 bytes");
QRV_STATIC_ASSERT(offsetof(qrv_address, scope_id) == 16, "qrv_address.scope_id");
QRV_STATIC_ASSERT(offsetof(qrv_address, length) == 24, "qrv_address.length");
QRV_STATIC_ASSERT(offsetof(qrv_address, port) == 28, "qrv_address.port");
QRV_STATIC_ASSERT(sizeof(qrv_prof_sample) == 536, "qrv_prof_sample is 536 bytes");
QRV_STATIC_ASSERT(offsetof(qrv_prof_sample, frames) == 24, "qrv_prof_sample.frames");
QRV_STATIC_ASSERT(sizeof(qrv_snapshot_record) == 32, "qrv_snapshot_record is 32 bytes");

#undef QRV_STATIC_ASSERT

#endif /* QRV_H */
