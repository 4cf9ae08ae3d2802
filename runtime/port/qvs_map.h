/* File mappings: views of open files in the runtime's 64 KiB granules,
 * recorded in a table of mapped files so munmap and msync find the whole
 * view from the address the caller was given. */
#ifndef QVS_MAP_H
#define QVS_MAP_H

#include <stdint.h>

/* The caller's address, or a negated errno. */
long qvs_map_file(uintptr_t address, uint64_t length, int protection, int flags, int fd, int64_t offset);
/* 1 when the address lies in a mapped file, with *result 0 or a negated
 * errno; 0 when it does not. */
int qvs_map_unmap(uintptr_t address, uint64_t length, long* result);
int qvs_map_sync(uintptr_t address, uint64_t length, long* result);

#endif
