/* poll over the runtime, which has no readiness call of its own: each
 * readable descriptor is probed by reading ahead one byte (kept in its
 * description record for the next read), or by taking in a connection or a
 * datagram (kept in the socket record). One descriptor with a time-out waits
 * inside one runtime call; several are probed without waiting, pass after
 * pass, with a sleep of at most 1 ms between passes.
 *
 * The time-out is kept by the monotonic clock, not by counting passes, so a
 * pass that takes longer than its sleep does not stretch it. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_net.h"
#include "runtime/port/qvs_proc.h"

#pragma weak qrv_timeout_read

#define POLL_MAX 1024u
#define NS_PER_MS UINT64_C(1000000)

static int readable(qvs_desc const* d) {
  if (d->kind == QVS_KIND_STREAM || d->kind == QVS_KIND_CHANNEL) return (d->status_flags & O_ACCMODE) != O_WRONLY;
  return d->kind == QVS_KIND_SOCKET && qvs_sock_shape(d) != 0;
}

static long read_ahead(qvs_desc* d, uint64_t ns) {
  if (atomic_load(&d->held) || atomic_load(&d->end_seen)) return 1;
  unsigned char byte = 0;
  int64_t got = qrv_timeout_read(d->stream, &byte, 1, ns);
  if (got == -QRV_EAGAIN) return 0;
  if (got < 0) return -qvs_errno((uint32_t)-got);
  if (got == 1) {
    atomic_store(&d->held, QVS_HELD_BYTE | byte);
  } else {
    atomic_store(&d->end_seen, 1);
  }
  return 1;
}

/* 1 input is there (or the end), 0 not yet, or a negated errno. One poll
 * reads ahead on a record at a time: a second one storing its byte over
 * the first's would lose it. The others wait on the word until it is done,
 * within their own time (ns, 0 for no limit). */
static long probe(qvs_desc* d, uint64_t ns) {
  if (atomic_load(&d->held) || atomic_load(&d->end_seen)) return 1;
  if (d->kind == QVS_KIND_SOCKET && qvs_sock_shape(d) == 2) return qvs_sock_wait_in(d, ns);
  if (!qrv_timeout_read) return -ENOSYS;
  uint64_t const deadline = ns ? qrv_time_monotonic() + ns : 0;
  uint32_t const* const word = (uint32_t const*)&d->probing;
  for (;;) {
    uint32_t seen = 0;
    if (atomic_compare_exchange_strong(&d->probing, &seen, 1)) break;
    if (seen == 1 && !atomic_compare_exchange_strong(&d->probing, &seen, 2)) continue;
    if (deadline) {
      uint64_t const now = qrv_time_monotonic();
      if (now >= deadline) return 0;
      ns = deadline - now;
    }
    if (qrv_task_wait(word, 2, ns) == QRV_ENOSYS) qrv_task_yield();
    if (atomic_load(&d->held) || atomic_load(&d->end_seen)) return 1;
  }
  if (deadline) {
    uint64_t const now = qrv_time_monotonic();
    ns = now >= deadline ? 1 : deadline - now;
  }
  long const r = read_ahead(d, ns);
  if (atomic_exchange(&d->probing, 0) == 2) qrv_task_wake(word, UINT32_MAX, 0);
  return r;
}

long qvs_poll(struct pollfd* fds, long count, long timeout_ms) {
  if (count > 0 && !fds) return -EFAULT;
  if (count < 0 || count > (long)POLL_MAX) return -EINVAL;
  int bounded = timeout_ms >= 0;
  uint64_t remaining = bounded ? (uint64_t)timeout_ms * NS_PER_MS : 0;
  uint64_t deadline = qrv_time_monotonic() + remaining;
  int single = count == 1 && fds[0].fd >= 0;
  for (;;) {
    uint64_t probe_ns = !single ? 1 : bounded ? (remaining ? remaining : 1) : 0;
    int last = bounded && remaining == 0;
    long ready = 0, error = 0;
    int probed = 0;
    for (long i = 0; i < count; i++) {
      struct pollfd* p = &fds[i];
      p->revents = 0;
      if (p->fd < 0) continue;
      qvs_desc* d = qvs_desc_pin(p->fd);
      if (!d) {
        p->revents = POLLNVAL;
        ready++;
        continue;
      }
      int writable = (d->status_flags & O_ACCMODE) != O_RDONLY;
      if (d->kind == QVS_KIND_FILE || d->kind == QVS_KIND_DIR || d->kind == QVS_KIND_NULL) {
        /* Never waits; but a read-only descriptor is never writable. */
        p->revents = (short)(p->events & POLLIN);
        if ((p->events & POLLOUT) && writable) p->revents |= POLLOUT;
      } else {
        if ((p->events & POLLIN) && readable(d)) {
          probed = 1;
          long r = probe(d, probe_ns);
          if (r > 0) {
            p->revents |= POLLIN;
            if (d->kind != QVS_KIND_STREAM && atomic_load(&d->end_seen)) p->revents |= POLLHUP;
          } else if (r < 0 && !error) {
            error = r;
          }
        }
        if ((p->events & POLLOUT) && writable) p->revents |= POLLOUT;
      }
      qvs_desc_unpin(d);
      if (p->revents) ready++;
    }
    if (ready) return ready;
    if (error) return error;
    if (last) return 0;
    if (single && probed) {
      if (bounded) return 0; /* the probe waited the whole time */
      continue;
    }
    uint64_t pause = NS_PER_MS;
    if (bounded) {
      uint64_t now = qrv_time_monotonic();
      remaining = now >= deadline ? 0 : deadline - now;
      if (remaining < pause) pause = remaining;
    }
    if (pause) qrv_time_sleep(pause);
    if (bounded) {
      uint64_t now = qrv_time_monotonic();
      remaining = now >= deadline ? 0 : deadline - now;
    }
  }
}
