/* The image's side of a snapshot, as both deliverables see it: the names
 * the runner looks up in the image's dynamic symbols, the states of the
 * record (qrv_snapshot_record in qrv.h, exported as __qvrun_snapshot) and the
 * context key the initialisers run under while a snapshot is made. The
 * runner, the system library's start-up and the test images include it.
 * Plain C, like qrv.h. */
#ifndef QRV_SNAPSHOT_H
#define QRV_SNAPSHOT_H

#include "runtime/interface/qrv.h"

#define QRV_SNAPSHOT_RECORD_NAME "__qvrun_snapshot"
#define QRV_SNAPSHOT_START_NAME "__qvrun_snapshot_start"

/* A restored image moves what it keyed by this context to its own task. */
#define QRV_SNAPSHOT_CONTEXT 0x5EA1ED0000000001ULL

/* The record's state word. */
enum {
  QRV_SNAPSHOT_NORMAL = 0,   /* a normal start */
  QRV_SNAPSHOT_MAKING = 1,   /* the initialisers run for a snapshot */
  QRV_SNAPSHOT_RESTORED = 2, /* the image was restored from a snapshot */
};

#endif
