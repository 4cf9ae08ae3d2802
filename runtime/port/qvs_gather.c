/* The dispatcher's conversions onto the socket area's entries: poll,
 * ppoll, select and pselect6 become one qvs_poll, sendmsg and recvmsg a
 * loop of qvs_sock_send / qvs_sock_recv. Without the socket area linked
 * they answer -ENOSYS. */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>

#include "runtime/port/qvs_internal.h"

/* Room for the descriptors one select may watch. Unwatched ones take no entry, so descriptor 900
   alone is fine, while a 129th watched one gives -EINVAL. */
#define SELECT_ENTRIES 128

/* Turns a time-out into whole milliseconds for qvs_poll. A wait under one millisecond becomes 1,
   because 0 would mean not waiting at all: 500000 ns gives 1, and 1 s with 1999999 ns gives 1001.
   Long waits are capped at 2147483647. The negative result is -EINVAL, which callers tell from
   their own -1 (no limit) by testing for less than -1. */
static long wait_of(long seconds, long nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return -EINVAL;
  if (seconds == 0 && nanoseconds == 0) return 0;
  if (seconds > 2147483) return 2147483647;
  long const ms = seconds * 1000 + nanoseconds / 1000000;
  if (ms == 0) return 1;
  return ms > 2147483647 ? 2147483647 : ms;
}

QVS_HANDLER(qvs_sys_poll) {
  if (qvs_poll == 0) return -ENOSYS;
  return qvs_poll((struct pollfd*)call->a[0], call->a[1], call->a[2]);
}

QVS_HANDLER(qvs_sys_ppoll) {
  if (qvs_poll == 0) return -ENOSYS;
  struct timespec const* t = (struct timespec const*)call->a[2];
  long const ms = t == 0 ? -1 : wait_of(t->tv_sec, t->tv_nsec);
  if (ms < -1) return ms;
  return qvs_poll((struct pollfd*)call->a[0], call->a[1], ms);
}

/* Packs the sets into a pollfd array, polls once and rebuilds the sets from the answers. The bound
   on count keeps FD_ISSET inside the sets. A descriptor found only in excepts is not polled. */
static long select_on(long count, fd_set* reads, fd_set* writes, fd_set* excepts, long ms) {
  if (count < 0 || count > FD_SETSIZE) return -EINVAL;
  if (qvs_poll == 0) return -ENOSYS;
  struct pollfd entries[SELECT_ENTRIES];
  long n = 0;
  for (int fd = 0; fd < count; ++fd) {
    short events = 0;
    if (reads != 0 && FD_ISSET(fd, reads)) events |= POLLIN;
    if (writes != 0 && FD_ISSET(fd, writes)) events |= POLLOUT;
    if (events == 0) continue;
    if (n == SELECT_ENTRIES) return -EINVAL;
    entries[n++] = (struct pollfd){fd, events, 0};
  }
  long const r = qvs_poll(entries, n, ms);
  /* The sets are cleared only after a successful poll, so on an error the caller's sets are
     unchanged. */
  if (r < 0) return r;
  if (reads != 0) FD_ZERO(reads);
  if (writes != 0) FD_ZERO(writes);
  if (excepts != 0) FD_ZERO(excepts);
  /* Counts set bits, not descriptors: one that is both readable and writable adds 2. A hang-up
     marks only the read set, while an error marks both. */
  long bits = 0;
  for (long i = 0; i < n; ++i) {
    short const got = entries[i].revents;
    if (reads != 0 && (got & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) FD_SET(entries[i].fd, reads), ++bits;
    if (writes != 0 && (got & (POLLOUT | POLLERR | POLLNVAL))) FD_SET(entries[i].fd, writes), ++bits;
  }
  return bits;
}

QVS_HANDLER(qvs_sys_select) {
  long const* tv = (long const*)call->a[4];
  long ms = -1;
  if (tv != 0) {
    /* Microseconds must be below one second; they are then scaled to the nanoseconds wait_of
       takes, so 1500 becomes 1500000 and waits 1 ms. */
    if (tv[1] < 0 || tv[1] >= 1000000) return -EINVAL;
    ms = wait_of(tv[0], tv[1] * 1000);
  }
  if (ms < -1) return ms;
  return select_on(call->a[0], (fd_set*)call->a[1], (fd_set*)call->a[2], (fd_set*)call->a[3], ms);
}

QVS_HANDLER(qvs_sys_pselect6) {
  struct timespec const* t = (struct timespec const*)call->a[4];
  long const ms = t == 0 ? -1 : wait_of(t->tv_sec, t->tv_nsec);
  if (ms < -1) return ms;
  return select_on(call->a[0], (fd_set*)call->a[1], (fd_set*)call->a[2], (fd_set*)call->a[3], ms);
}

/* Also proves that all three socket entries are linked, so gather may call send and receive
   without testing them again. */
static long socket_type(int fd) {
  if (qvs_sock_getopt == 0 || qvs_sock_send == 0 || qvs_sock_recv == 0) return -ENOSYS;
  int type = 0;
  uint32_t length = sizeof type;
  long const r = qvs_sock_getopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
  return r < 0 ? r : type;
}

static long gather(int fd, struct msghdr* m, int flags, int sending) {
  if (m == 0) return -EFAULT;
  if (m->msg_controllen != 0) return -ENOSYS;
  if (!sending) m->msg_flags = 0;
  long const type = socket_type(fd);
  if (type < 0) return type;
  /* Each send or receive handles one whole datagram, so looping over buffers would split the
     message. Only one non-empty buffer is therefore accepted; with none, a zero-length call is
     still made. */
  if (type == SOCK_DGRAM) {
    struct iovec const* one = 0;
    for (int i = 0; i < m->msg_iovlen; ++i) {
      if (m->msg_iov[i].iov_len == 0) continue;
      if (one != 0) return -ENOSYS;
      one = &m->msg_iov[i];
    }
    void* const base = one != 0 ? one->iov_base : 0;
    uint64_t const length = one != 0 ? one->iov_len : 0;
    if (sending) return qvs_sock_send(fd, base, length, flags, m->msg_name, m->msg_namelen);
    return qvs_sock_recv(fd, base, length, flags, m->msg_name, &m->msg_namelen);
  }
  /* The loop below asks for no source address, so the name is reported as empty. */
  if (!sending && m->msg_name != 0) m->msg_namelen = 0;
  long moved = 0;
  for (int i = 0; i < m->msg_iovlen; ++i) {
    struct iovec const* v = &m->msg_iov[i];
    if (v->iov_len == 0) continue;
    long const r = sending ? qvs_sock_send(fd, v->iov_base, v->iov_len, flags, 0, 0)
                           : qvs_sock_recv(fd, v->iov_base, v->iov_len, flags, 0, 0);
    /* Bytes already moved win over a later error: 100 bytes and then a failure return 100. */
    if (r < 0) return moved > 0 ? moved : r;
    moved += r;
    /* A short transfer, end of stream included, ends the loop; going on would leave a gap in the
       buffers. */
    if ((uint64_t)r < v->iov_len) break;
  }
  return moved;
}

QVS_HANDLER(qvs_sys_sendmsg) { return gather((int)call->a[0], (struct msghdr*)call->a[1], (int)call->a[2], 1); }
QVS_HANDLER(qvs_sys_recvmsg) { return gather((int)call->a[0], (struct msghdr*)call->a[1], (int)call->a[2], 0); }
