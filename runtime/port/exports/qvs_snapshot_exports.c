/* The two names the runner finds in an image's dynamic symbols to make and
 * restore snapshots. They live in an object of their own, linked beside the
 * library rather than inside it: the library's archive is linked with its
 * symbols kept local, and these must stay visible. Everything they do is
 * the library's (qvs_snapshot.c). */
#include "runtime/interface/snapshot.h"

void qvs_snapshot_restart(qrv_snapshot_record* record);

qrv_snapshot_record __qvrun_snapshot;

void __qvrun_snapshot_start(void) { qvs_snapshot_restart(&__qvrun_snapshot); }
