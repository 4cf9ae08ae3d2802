/* The loader module's list of placed modules. In an image nothing adds to
 * it, so the image reports only itself; the runner's own build of the module
 * fills it as it places modules. */
#ifndef QVLD_H
#define QVLD_H

#include <elf.h>
#include <stdint.h>

typedef int (*qvld_each)(uintptr_t base, Elf64_Phdr const* headers, uint32_t count, char const* name, void* context);

typedef struct qvld_module {
  struct qvld_module* next;
  uintptr_t base;
  Elf64_Phdr const* headers;
  uint32_t count;
  char name[256];
} qvld_module;

/* Calls function for each module in list order until one answers non-zero;
 * answers that value, or 0. The list's lock is held only while the nodes
 * are copied, so the function may take any lock of its own. */
int qvld_iterate(qvld_each function, void* context);

#endif
