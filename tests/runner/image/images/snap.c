/* An image that takes part in snapshots, as the system library's start-up
 * does: it exports the record and the restart function. Its initialiser
 * allocates from the runtime, fills the block and reads SNAP_GREETING, all
 * of which a snapshot carries; its entry says how it started and what the
 * initialiser left. With SNAP_WAY=open the initialiser asks for a file
 * (which a snapshot cannot carry), with "keep" it keeps the address of a
 * binding in a variable, with "large" it fills 600 MiB. */
#include "image.h"
#include "runtime/interface/snapshot.h"

qrv_snapshot_record __qvrun_snapshot;

static char* block;
static char greeting[64];
static int64_t greeting_length;
static int restarted;
static uint64_t initialised_in;
void* volatile kept;

static int argument_is(char const* text) {
  char buffer[16];
  int64_t length = qrv_env_arg(1, buffer, sizeof buffer);
  uint64_t n = text_length(text);
  if (length != (int64_t)n) return 0;
  for (uint64_t i = 0; i < n; ++i)
    if (buffer[i] != text[i]) return 0;
  return 1;
}

/* The way of the initialiser is chosen by a variable, not an argument:
 * arguments belong to each start, and the initialisers may not read them. */
static int way_is(char const* text) {
  char buffer[16];
  int64_t length = qrv_env_var("SNAP_WAY", 8, buffer, sizeof buffer);
  uint64_t n = text_length(text);
  if (length != (int64_t)n) return 0;
  for (uint64_t i = 0; i < n; ++i)
    if (buffer[i] != text[i]) return 0;
  return 1;
}

__attribute__((constructor)) static void start(void) {
  initialised_in = qrv_task_current();
  block = (char*)qrv_alloc(100, 8);
  for (int i = 0; i < 99; ++i) block[i] = (char)('a' + i % 26);
  greeting_length = qrv_env_var("SNAP_GREETING", 13, greeting, sizeof greeting);
  if (way_is("open")) {
    qrv_file file;
    qrv_fs_open(0, "x", 1, QRV_OPEN_READ, &file);
  }
  if (way_is("keep")) kept = (void*)&qrv_stdout;
  if (way_is("large")) {
    char* large = (char*)qrv_alloc(600u << 20, 65536);
    for (uint64_t at = 0; at < (600u << 20); at += 65536) large[at] = 1;
  }
}

void __qvrun_snapshot_start(void) {
  if (__qvrun_snapshot.state == QRV_SNAPSHOT_RESTORED) restarted = 1;
}

int qv_main(void) {
  /* Memory from a snapshot was initialised in the making's context; its
   * restart must have seen the record of a restore. */
  int from_snapshot = initialised_in == QRV_SNAPSHOT_CONTEXT;
  say(from_snapshot ? "restored\n" : "initialised\n");
  if (from_snapshot != restarted) say("the restart did not see the restore\n");
  if (greeting_length > 0 && greeting_length <= (int64_t)sizeof greeting) {
    qrv_stream_write(qrv_stdout(), greeting, (uint64_t)greeting_length);
    say("\n");
  }
  for (int i = 0; i < 99; ++i)
    if (block[i] != (char)('a' + i % 26)) say("the block is lost\n");
  if (argument_is("twice")) say("twice\n");
  return 7;
}
