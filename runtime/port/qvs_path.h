/* The POSIX file name space over the runtime's directory handles: the
 * preopened directories, path resolution into {directory handle, relative
 * name}, the lexical path operations, the null device and the current
 * directory. The runtime never sees an absolute path. */
#ifndef QVS_PATH_H
#define QVS_PATH_H

#include "runtime/port/qvs_internal.h"

/* At least as many as a runner hands over, each with a name as long as the
 * runtime accepts. */
#define QVS_PREOPENS 32
#define QVS_PATH_MAX 4096

typedef struct qvs_resolved_path {
  qrv_dir directory;
  uint64_t length;
  char name[QVS_PATH_MAX]; /* never empty: "." names the directory itself */
} qvs_resolved_path;

int qvs_preopen(int i, qrv_dir* handle, char const** name, uint64_t* length);
int qvs_preopen_count(void);
/* Narrows a preopened directory in place; -1 with errno on failure. */
int qvs_preopen_attenuate(char const* name, uint64_t flags, char const* journal_path);

/* 0 or a negated errno. An empty path names dirfd itself when allowed. */
int qvs_resolve(int dirfd, char const* path, qvs_resolved_path* out, int allow_empty);
/* The root and the normalised joined text; 0 or -ENAMETOOLONG. */
int qvs_join(char const* base, char const* path, char* out, uint64_t capacity);
/* Lexical clean-up of a relative text; never climbs above its start. */
int qvs_normalise(char const* source, char* out, uint64_t capacity);
/* Like qvs_normalise, but -EACCES when a ".." would climb above the start. */
int qvs_normalise_below(char const* source, char* out, uint64_t capacity);
int qvs_absolute(int dirfd, char const* path, char* buffer, uint64_t capacity);
int qvs_null_name(int dirfd, char const* path);
/* Under the global lock: remembers the absolute text of a dir record. */
void qvs_dir_remember(int fd, char const* path);

int qvs_chdir(int dirfd, char const* path);
char const* qvs_cwd_path(void);
qrv_dir qvs_cwd_handle(void);

/* 1 for "X:" followed by '/' or a backslash (or the end, for a bare drive
 * name). */
int qvs_is_drive_path(char const* text);

#endif
