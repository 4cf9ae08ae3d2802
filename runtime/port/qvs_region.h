/* Anonymous mappings: address ranges reserved and committed through the
 * runtime's region functions, or plain zeroed blocks when the runtime has
 * none, recorded in one sorted range table so munmap and madvise know what
 * they are given. */
#ifndef QVS_REGION_H
#define QVS_REGION_H

#include <stdint.h>

#include "runtime/port/qvs_internal.h"

/* 1 when all five region functions anonymous ranges need are present. */
int qvs_have_regions(void);

/* A new anonymous range of at least length bytes, or a negated errno. */
long qvs_region_map(uint64_t length);
/* 1 when the address lies in a recorded range, with *result 0 or a negated
 * errno; 0 when it does not. */
int qvs_region_unmap(uintptr_t address, uint64_t length, long* result);
int qvs_region_advise(uintptr_t address, uint64_t length, int advice, long* result);

#endif
