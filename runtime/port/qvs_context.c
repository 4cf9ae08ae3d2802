/* The execution-context table: the runtime's task identifier of the calling
 * context mapped to its thread pointer (the library's thread-self) and its
 * thread record. Lock-free: a slot is claimed by a compare-and-swap of its
 * key, and only the context that owns a key writes its slot. */
#include <stdatomic.h>

#include "runtime/port/qvs_internal.h"

#define SLOTS 512
#define EMPTY UINT64_C(0)
#define TOMBSTONE UINT64_MAX

typedef struct slot {
  _Atomic uint64_t key;
  void* _Atomic tp;
  void* _Atomic record;
} slot;

static slot g_slots[SLOTS];
static _Atomic uint32_t g_recorded;

static uint64_t current_key(void) {
  uint64_t const key = qrv_task_current();
  return key == 0 ? UINT64_MAX - 1 : key;
}

static uint32_t home_of(uint64_t key) { return (uint32_t)((key * UINT64_C(1896216165397)) >> 32) & (SLOTS - 1); }

static slot* find(uint64_t key) {
  uint32_t index = home_of(key);
  for (int probe = 0; probe < SLOTS; ++probe, index = (index + 1) & (SLOTS - 1)) {
    uint64_t const k = atomic_load_explicit(&g_slots[index].key, memory_order_acquire);
    if (k == key) return &g_slots[index];
    if (k == EMPTY) return 0;
  }
  return 0;
}

/* The key's slot, claimed when it has none. A context that loses a slot to
 * another one probes again instead of giving up: the loser's key is still
 * unplaced and another free slot may well exist. */
static slot* claim(uint64_t key) {
  for (;;) {
    slot* tombstone = 0;
    slot* empty = 0;
    uint32_t index = home_of(key);
    for (int probe = 0; probe < SLOTS; ++probe, index = (index + 1) & (SLOTS - 1)) {
      uint64_t const k = atomic_load_explicit(&g_slots[index].key, memory_order_acquire);
      if (k == key) return &g_slots[index];
      if (k == TOMBSTONE && tombstone == 0) tombstone = &g_slots[index];
      if (k == EMPTY) {
        empty = &g_slots[index];
        break;
      }
    }
    slot* const chosen = tombstone != 0 ? tombstone : empty;
    if (chosen == 0) return 0;
    uint64_t expected = chosen == tombstone ? TOMBSTONE : EMPTY;
    if (atomic_compare_exchange_strong(&chosen->key, &expected, key)) return chosen;
  }
}

static void too_many(void) {
  static char const message[] = "quarvel-musl: more execution contexts than this port can record\n";
  qrv_abort(message, sizeof message - 1);
}

void* __qvs_get_tp(void) {
  slot* const s = find(current_key());
  if (s != 0) return atomic_load_explicit(&s->tp, memory_order_relaxed);
  if (atomic_load_explicit(&g_recorded, memory_order_relaxed)) {
    static char const message[] =
        "quarvel-musl: this execution context has no per-context state --- the implementation's qrv_task_current "
        "did not answer the same value here as it did when the context started\n";
    qrv_abort(message, sizeof message - 1);
  }
  return 0;
}

void __qvs_set_tp(void* tp) {
  slot* const s = claim(current_key());
  if (s == 0) too_many();
  atomic_store_explicit(&s->tp, tp, memory_order_relaxed);
  atomic_store_explicit(&g_recorded, 1, memory_order_relaxed);
}

void* __qvs_get_self(void) {
  slot* const s = find(current_key());
  return s != 0 ? atomic_load_explicit(&s->record, memory_order_relaxed) : 0;
}

void __qvs_set_self(void* record) {
  slot* const s = claim(current_key());
  if (s != 0) atomic_store_explicit(&s->record, record, memory_order_relaxed);
}

void __qvs_release_context(void) {
  slot* const s = find(current_key());
  if (s == 0) return;
  atomic_store_explicit(&s->tp, 0, memory_order_relaxed);
  atomic_store_explicit(&s->record, 0, memory_order_relaxed);
  atomic_store_explicit(&s->key, TOMBSTONE, memory_order_release);
}

/* After a restore: what the first context recorded under the key the
 * initialisers ran with moves to the key the runtime answers now. */
void __qvs_rebind_context(uint64_t old_key) {
  slot* const old = find(old_key == 0 ? UINT64_MAX - 1 : old_key);
  if (old == 0) return;
  void* const tp = atomic_load_explicit(&old->tp, memory_order_relaxed);
  void* const record = atomic_load_explicit(&old->record, memory_order_relaxed);
  atomic_store_explicit(&old->tp, 0, memory_order_relaxed);
  atomic_store_explicit(&old->record, 0, memory_order_relaxed);
  atomic_store_explicit(&old->key, TOMBSTONE, memory_order_release);
  slot* const s = claim(current_key());
  if (s == 0) too_many();
  atomic_store_explicit(&s->tp, tp, memory_order_relaxed);
  atomic_store_explicit(&s->record, record, memory_order_relaxed);
  atomic_store_explicit(&g_recorded, 1, memory_order_relaxed);
}
