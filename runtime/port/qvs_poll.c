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

/* 1 input is there (or the end), 0 not yet, or a negated errno. */
static long probe(qvs_desc* d, uint64_t ns) {
  if (atomic_load(&d->held) || atomic_load(&d->end_seen)) return 1;
  if (d->kind == QVS_KIND_SOCKET && qvs_sock_shape(d) == 2) return qvs_sock_wait_in(d, ns);
  if (!qrv_timeout_read) return -ENOSYS;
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

long qvs_poll(struct pollfd* fds, uint64_t count, long timeout_ms) {
  if (count > 0 && !fds) return -EFAULT;
  if (count > POLL_MAX) return -EINVAL;
  int bounded = timeout_ms >= 0;
  uint64_t remaining = bounded ? (uint64_t)timeout_ms * NS_PER_MS : 0;
  uint64_t deadline = qrv_time_monotonic() + remaining;
  int single = count == 1 && fds[0].fd >= 0;
  for (;;) {
    uint64_t probe_ns = !single ? 1 : bounded ? (remaining ? remaining : 1) : 0;
    int last = bounded && remaining == 0;
    long ready = 0, error = 0;
    int probed = 0;
    for (uint64_t i = 0; i < count; i++) {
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

/* ---- Dispatcher entries ---------------------------------------------------- */

/* A time value as poll's milliseconds: none waits without limit, a zero one
 * not at all, anything else at least 1 ms and at most 2^31 - 1. */
static long milliseconds(long seconds, long fraction_ns, int given) {
  if (!given) return -1;
  if (seconds < 0 || fraction_ns < 0) return 0;
  if (seconds == 0 && fraction_ns == 0) return 0;
  uint64_t ms = (uint64_t)seconds * 1000u + (uint64_t)fraction_ns / 1000000u;
  if (ms == 0) ms = 1;
  return ms > 2147483647u ? 2147483647 : (long)ms;
}

QVS_HANDLER(qvs_sys_poll) { return qvs_poll((struct pollfd*)call->a[0], (uint64_t)call->a[1], (int)call->a[2]); }

QVS_HANDLER(qvs_sys_ppoll) {
  struct timespec const* t = (struct timespec const*)call->a[2];
  return qvs_poll((struct pollfd*)call->a[0], (uint64_t)call->a[1],
                  milliseconds(t ? t->tv_sec : 0, t ? t->tv_nsec : 0, t != 0));
}

#define SELECT_MAX 1024
#define SELECT_ENTRIES 128
#define WORD_BITS (8 * sizeof(unsigned long))

static int in_set(unsigned long const* set, int fd) { return set && (set[fd / WORD_BITS] >> (fd % WORD_BITS)) & 1; }
static void add_to(unsigned long* set, int fd) { set[fd / WORD_BITS] |= 1ul << (fd % WORD_BITS); }

static long select_common(long count, unsigned long* reading, unsigned long* writing, unsigned long* except,
                          long timeout_ms) {
  if (count < 0 || count > SELECT_MAX) return -EINVAL;
  struct pollfd entries[SELECT_ENTRIES];
  int n = 0;
  for (int fd = 0; fd < count; fd++) {
    short events = (short)((in_set(reading, fd) ? POLLIN : 0) | (in_set(writing, fd) ? POLLOUT : 0));
    if (!events) continue;
    if (n == SELECT_ENTRIES) return -EINVAL;
    entries[n++] = (struct pollfd){fd, events, 0};
  }
  long r = qvs_poll(entries, (uint64_t)n, timeout_ms);
  if (r < 0) return r;
  size_t bytes = SELECT_MAX / 8;
  if (reading) memset(reading, 0, bytes);
  if (writing) memset(writing, 0, bytes);
  if (except) memset(except, 0, bytes);
  long bits = 0;
  for (int i = 0; i < n; i++) {
    short got = entries[i].revents;
    if (reading && (got & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
      add_to(reading, entries[i].fd);
      bits++;
    }
    if (writing && (got & (POLLOUT | POLLERR | POLLNVAL))) {
      add_to(writing, entries[i].fd);
      bits++;
    }
  }
  return bits;
}

QVS_HANDLER(qvs_sys_select) {
  struct timeval const* t = (struct timeval const*)call->a[4];
  return select_common(call->a[0], (unsigned long*)call->a[1], (unsigned long*)call->a[2], (unsigned long*)call->a[3],
                       milliseconds(t ? t->tv_sec : 0, t ? t->tv_usec * 1000 : 0, t != 0));
}

QVS_HANDLER(qvs_sys_pselect6) {
  struct timespec const* t = (struct timespec const*)call->a[4];
  return select_common(call->a[0], (unsigned long*)call->a[1], (unsigned long*)call->a[2], (unsigned long*)call->a[3],
                       milliseconds(t ? t->tv_sec : 0, t ? t->tv_nsec : 0, t != 0));
}
