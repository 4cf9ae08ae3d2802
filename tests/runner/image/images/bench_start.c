/* The start-time benchmark's image: 2 MiB of addresses that relocation
 * has to fix (or a placed copy brings fixed), and an initialiser that
 * computes a 1 MiB table (which a snapshot brings computed). It takes part
 * in snapshots and its entry does nothing. */
#include "image.h"
#include "runtime/interface/snapshot.h"

qrv_snapshot_record __qvrun_snapshot;

static int anchor(void) { return 0; }

#define A1 (void*)&anchor,
#define A4 A1 A1 A1 A1
#define A16 A4 A4 A4 A4
#define A64 A16 A16 A16 A16
#define A256 A64 A64 A64 A64
#define A1K A256 A256 A256 A256
#define A4K A1K A1K A1K A1K
#define A16K A4K A4K A4K A4K
#define A64K A16K A16K A16K A16K
void* volatile addresses[262144] = {A64K A64K A64K A64K};

static uint64_t* table;
enum { WORDS = 131072, ROUNDS = 100 };

__attribute__((constructor)) static void compute(void) {
  table = (uint64_t*)qrv_alloc(WORDS * sizeof(uint64_t), 64);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t i = 0; i < WORDS; ++i) {
    for (int r = 0; r < ROUNDS; ++r) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    table[i] = x;
  }
}

void __qvrun_snapshot_start(void) {}

int qv_main(void) { return table[WORDS - 1] != 0 && addresses[7] == (void*)&anchor ? 0 : 1; }
