/* The module list (see qvld.h) and dl_iterate_phdr over it, through which
 * the unwinder finds the exception tables: the image first, from its own
 * ELF header, then the placed modules. */
#include "runtime/port/qvld.h"

#include <link.h>
#include <string.h>

#define MOST_MODULES 64

static qvld_module* g_modules;
static int g_lock;

/* The image's first byte, its ELF header, as the linker names it. */
extern Elf64_Ehdr const __ehdr_start __attribute__((visibility("hidden")));

int qvld_iterate(qvld_each function, void* context) {
  qvld_module copies[MOST_MODULES];
  int n = 0;
  while (__atomic_exchange_n(&g_lock, 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
  for (qvld_module const* m = g_modules; m && n < MOST_MODULES; m = m->next) copies[n++] = *m;
  __atomic_store_n(&g_lock, 0, __ATOMIC_RELEASE);
  for (int i = 0; i < n; ++i) {
    int r = function(copies[i].base, copies[i].headers, copies[i].count, copies[i].name, context);
    if (r) return r;
  }
  return 0;
}

typedef struct {
  int (*callback)(struct dl_phdr_info*, size_t, void*);
  void* data;
  int result;
} iteration;

static int report(struct dl_phdr_info* info, uintptr_t bias, Elf64_Phdr const* headers, uint32_t count,
                  char const* name) {
  memset(info, 0, sizeof *info);
  info->dlpi_addr = bias;
  info->dlpi_name = name;
  info->dlpi_phdr = headers;
  info->dlpi_phnum = (Elf64_Half)count;
  info->dlpi_adds = 1;
  return 0;
}

static int each_placed(uintptr_t base, Elf64_Phdr const* headers, uint32_t count, char const* name, void* context) {
  iteration* it = context;
  struct dl_phdr_info info;
  report(&info, base, headers, count, name);
  it->result = it->callback(&info, sizeof info, it->data);
  return it->result;
}

int dl_iterate_phdr(int (*callback)(struct dl_phdr_info*, size_t, void*), void* data) {
  uintptr_t base = (uintptr_t)&__ehdr_start;
  Elf64_Phdr const* headers = (Elf64_Phdr const*)(base + __ehdr_start.e_phoff);
  uintptr_t bias = base;
  for (unsigned i = 0; i < __ehdr_start.e_phnum; ++i)
    if (headers[i].p_type == PT_LOAD) {
      bias = base - headers[i].p_vaddr;
      break;
    }
  struct dl_phdr_info info;
  report(&info, bias, headers, __ehdr_start.e_phnum, "");
  int r = callback(&info, sizeof info, data);
  if (r) return r;
  iteration it = {callback, data, 0};
  qvld_iterate(each_placed, &it);
  return it.result;
}
