/* An image of a few MiB: a table of addresses that relocation fills at
 * every start (a relocated RELRO part and a writable part, each more than
 * one 64 KiB piece) and read-only data, for the start-time benchmark and
 * the tests of mapped pieces. Ends with 0 when every address is right. */
#include "image.h"

#define RELRO_SLOTS 196608   /* 1.5 MiB */
#define WRITABLE_SLOTS 65536 /* 512 KiB */
#define TABLE_BYTES 2097152  /* 2 MiB */

static char marker;
char* const volatile fixed[RELRO_SLOTS] = {[0 ... RELRO_SLOTS - 1] = &marker};
char* volatile changing[WRITABLE_SLOTS] = {[0 ... WRITABLE_SLOTS - 1] = &marker};
unsigned char const table[TABLE_BYTES] = {[0 ... TABLE_BYTES - 1] = 7};

int qv_main(void) {
  for (uint64_t i = 0; i < RELRO_SLOTS; i += 4099)
    if (fixed[i] != &marker) return 1;
  for (uint64_t i = 0; i < WRITABLE_SLOTS; i += 1021)
    if (changing[i] != &marker) return 2;
  if (fixed[RELRO_SLOTS - 1] != &marker || changing[WRITABLE_SLOTS - 1] != &marker) return 3;
  for (uint64_t i = 0; i < TABLE_BYTES; i += 65536)
    if (table[i] != 7) return 4;
  changing[0] = 0;
  return 0;
}
