/* The library's side of snapshots: the restart after a restore, the check
 * after the initialisers ran for a snapshot, and getenv, which records what
 * the initialisers read while a snapshot is made. The record's state is read
 * through qvs_snapshot_state (qvs_snapmem.c). */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/interface/snapshot.h"
#include "runtime/port/qvs_internal.h"
#include "runtime/port/qvs_mem.h"

void qvs_snapshot_restart(qrv_snapshot_record* r) {
  int const state = qvs_snapshot_state();
  if (state == QRV_SNAPSHOT_RESTORED) {
    qvs_start_restored(r->context);
  } else if (state == QRV_SNAPSHOT_MAKING && __environ != 0) {
    /* The reduced start leaves environ null, so an initialiser changed the
     * environment. A start would have to read it again, and asking for it
     * here is what makes the runner give up this copy. */
    (void)qrv_env_var_count();
  }
}

/* Names the initialisers asked for while a snapshot is made: each is asked
 * of the runtime once, so the runner records it once, and asking again
 * answers the same pointer. */
#define NAMED 64

static struct {
  char* name;
  uint64_t length;
  char* value;
} g_named[NAMED];
static int g_named_count;

static char* copy_of(char const* text, uint64_t length) {
  char* const copy = (char*)(uintptr_t)qrv_alloc(length + 1, 1);
  if (copy == 0) return 0;
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

static char* asked_value(char const* name, uint64_t length) {
  int64_t const value_length = qrv_env_var(name, length, 0, 0);
  if (value_length < 0) return 0;
  char* const value = (char*)(uintptr_t)qrv_alloc((uint64_t)value_length + 1, 1);
  if (value == 0) return 0;
  if (qrv_env_var(name, length, value, (uint64_t)value_length) != value_length) {
    value[0] = 0;
  } else {
    value[value_length] = 0;
  }
  return value;
}

static char* recorded_getenv(char const* name, uint64_t length) {
  for (int i = 0; i < g_named_count; ++i)
    if (g_named[i].length == length && memcmp(g_named[i].name, name, length) == 0) return g_named[i].value;
  char* const value = asked_value(name, length);
  if (g_named_count < NAMED) {
    char* const kept = copy_of(name, length);
    if (kept != 0) {
      g_named[g_named_count].name = kept;
      g_named[g_named_count].length = length;
      g_named[g_named_count].value = value;
      ++g_named_count;
    }
  }
  return value;
}

char* getenv(char const* name) {
  uint64_t length = 0;
  while (name[length] != 0 && name[length] != '=') ++length;
  if (length == 0 || name[length] == '=') return 0;
  if (qvs_snapshot_state() == QRV_SNAPSHOT_MAKING) return recorded_getenv(name, length);
  if (__environ == 0) return 0;
  for (char** entry = __environ; *entry != 0; ++entry)
    if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  return 0;
}
