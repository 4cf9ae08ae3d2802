/* Directory listing in the Linux getdents64 format. An entry that does
 * not fit the caller's buffer waits in the record for the next call. */
#include <dirent.h>
#include <errno.h>
#include <string.h>

#include "runtime/port/qvs_fd.h"

/* Packs directory entries into the caller's buffer until it is full or the listing ends. The
   position lives in the descriptor, so successive calls continue one listing, and the descriptor
   stays pinned while it is used. */
static unsigned char type_of(uint32_t kind) {
  switch (kind) {
    case QRV_KIND_FILE: return DT_REG;
    case QRV_KIND_DIRECTORY: return DT_DIR;
    case QRV_KIND_LINK: return DT_LNK;
    default: return DT_UNKNOWN;
  }
}

static long list(qvs_desc* d, unsigned char* buffer, uint64_t size) {
  if (!d->listing_started) {
    uint64_t listing = 0;
    qrv_status const status = qrv_fs_list_begin(d->directory, &listing);
    if (status != QRV_OK) return -qvs_errno(status);
    d->listing = listing;
    d->listing_started = 1;
  }
  uint64_t used = 0;
  for (;;) {
    if (!d->pending_entry) {
      /* A started listing whose cursor is 0 has ended, so a further call returns 0. */
      if (d->listing == 0) return (long)used;
      char name[256];
      uint64_t length = 0;
      int32_t kind = 0;
      qrv_status const status = qrv_fs_list_next(d->directory, &d->listing, name, 255, &length, &kind);
      /* Entries already packed are returned first, in place of the error. */
      if (status != QRV_OK) return used > 0 ? (long)used : -qvs_errno(status);
      if (d->listing == 0) return (long)used;
      if (length > 255) continue;
      memcpy(d->pending_name, name, length);
      d->pending_name[length] = 0;
      d->pending_kind = (uint32_t)kind;
      d->pending_entry = 1;
    }
    uint64_t const length = strlen(d->pending_name);
    /* Room for the 19-byte header, the name and its zero, in multiples of 8: a 5-byte name takes
       32, an 8-byte name 40. */
    uint64_t const record = (length & ~UINT64_C(7)) + 32;
    /* The entry stays pending; EINVAL means not even one fits. */
    if (record > size - used) return used > 0 ? (long)used : -EINVAL;
    struct dirent* const e = (struct dirent*)(buffer + used);
    e->d_ino = 1;
    e->d_off = (off_t)(used + record);
    e->d_reclen = (unsigned short)record;
    e->d_type = type_of(d->pending_kind);
    memcpy(e->d_name, d->pending_name, length + 1);
    used += record;
    d->pending_entry = 0;
  }
}

QVS_HANDLER(qvs_sys_getdents64) {
  qvs_desc* const d = qvs_desc_pin((int)call->a[0]);
  if (d == 0) return -EBADF;
  long const r = d->kind == QVS_KIND_DIR ? list(d, (unsigned char*)call->a[1], (uint64_t)call->a[2]) : -ENOTDIR;
  qvs_desc_unpin(d);
  return r;
}
