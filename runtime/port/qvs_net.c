/* IPv4 and IPv6 stream and datagram sockets on the runtime's connections,
 * listeners and datagram sockets. A socket descriptor points at one of 128
 * socket records; a connected stream socket also carries its connection's
 * stream, so read and write work on it as on a pipe.
 *
 * poll learns readiness by reading ahead: a listening socket's connection
 * or a datagram socket's datagram it took in waits in the record for the
 * next accept or recv, from whichever thread. */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_fd.h"
#include "runtime/port/qvs_net.h"
#include "runtime/port/qvs_proc.h"

#pragma weak qrv_net_connect
#pragma weak qrv_net_listen
#pragma weak qrv_net_accept
#pragma weak qrv_timeout_accept
#pragma weak qrv_net_stream
#pragma weak qrv_net_shutdown
#pragma weak qrv_net_local
#pragma weak qrv_net_peer
#pragma weak qrv_net_listener_local
#pragma weak qrv_net_close
#pragma weak qrv_net_close_listener
#pragma weak qrv_datagram_open
#pragma weak qrv_datagram_send_to
#pragma weak qrv_datagram_recv_from
#pragma weak qrv_timeout_recv_from
#pragma weak qrv_datagram_local
#pragma weak qrv_datagram_close
#pragma weak qrv_timeout_write

/* Implements the socket system calls over runtime handles, keeping per-socket state in a fixed
   table that descriptors refer to by slot. A socket starts as a bare record; listen, connect, or
   the first use of a datagram socket obtains the runtime handle and moves the state on. The public
   functions pin the descriptor and hand over to a static function that checks state and calls the
   runtime. Readiness checks may take in a connection or datagram early and leave it in the record
   behind an atomic flag, which accept and receive consume first. Release closes what the state
   says is open and then frees the slot. */
#define DATAGRAM_BUFFER 65536u

/* A state of 0 marks a free slot; bind_socket claims one under the lock and qvs_sock_release gives
   it back. */
qvs_sock g_sock[QVS_SOCK_MAX];

/* The runtime's transfer calls return a byte count or a negated status in one signed value; this
   turns the negative case into a negated errno. */
static long errno_of(int64_t negated_status) { return -qvs_errno((uint32_t)-negated_status); }
static long status_errno(qrv_status s) { return s == QRV_OK ? 0 : -qvs_errno((uint32_t)s); }

/* The socket record of a pinned description, or null. */
static qvs_sock* sock_of(qvs_desc const* d) {
  if (d->kind != QVS_KIND_SOCKET || d->socket_slot < 0 || d->socket_slot >= QVS_SOCK_MAX) return 0;
  return &g_sock[d->socket_slot];
}

/* A call on a socket descriptor: the description pinned for the call (a
 * close racing with it frees nothing under it), -EBADF when fd is not open,
 * -ENOTSOCK when it is no socket. */
#define ON_SOCKET(fd, body)                \
  do {                                     \
    qvs_desc* d = qvs_desc_pin((int)(fd)); \
    if (!d) return -EBADF;                 \
    qvs_sock* s = sock_of(d);              \
    long result_ = s ? (body) : -ENOTSOCK; \
    qvs_desc_unpin(d);                     \
    return result_;                        \
  } while (0)

/* Linux socket address -> runtime address. */
static long to_endpoint(struct sockaddr const* address, long length, qrv_address* out) {
  /* The whole result is cleared first, so an IPv4 address leaves the twelve address bytes it does
     not use, and the scope, at zero. */
  memset(out, 0, sizeof *out);
  if (!address) return -EFAULT;
  if (address->sa_family == AF_INET6) {
    if (length < (long)sizeof(struct sockaddr_in6)) return -EINVAL;
    struct sockaddr_in6 in6;
    memcpy(&in6, address, sizeof in6);
    memcpy(out->address, &in6.sin6_addr, 16);
    out->scope_id = in6.sin6_scope_id;
    /* The length field also tells the runtime which form the address has: a nonzero scope selects
       the scoped IPv6 form, zero the plain one. */
    out->length = in6.sin6_scope_id ? QRV_ADDRESS_IPV6_SCOPED : QRV_ADDRESS_IPV6;
    out->port = ntohs(in6.sin6_port);
    return 0;
  }
  if (address->sa_family == AF_INET) {
    if (length < (long)sizeof(struct sockaddr_in)) return -EINVAL;
    struct sockaddr_in in4;
    memcpy(&in4, address, sizeof in4);
    memcpy(out->address, &in4.sin_addr, 4);
    out->length = QRV_ADDRESS_IPV4;
    out->port = ntohs(in4.sin_port);
    return 0;
  }
  return -EAFNOSUPPORT;
}

/* Runtime address -> Linux socket address, cut to the caller's buffer; the
 * caller's length becomes the full size. */
static long from_endpoint(qrv_address const* in, struct sockaddr* address, uint32_t* length) {
  union {
    struct sockaddr_in in4;
    struct sockaddr_in6 in6;
  } out;
  memset(&out, 0, sizeof out);
  uint32_t size;
  if (in->length == QRV_ADDRESS_IPV4) {
    out.in4.sin_family = AF_INET;
    out.in4.sin_port = htons((uint16_t)in->port);
    memcpy(&out.in4.sin_addr, in->address, 4);
    size = sizeof out.in4;
  } else if (in->length == QRV_ADDRESS_IPV6 || in->length == QRV_ADDRESS_IPV6_SCOPED) {
    out.in6.sin6_family = AF_INET6;
    out.in6.sin6_port = htons((uint16_t)in->port);
    memcpy(&out.in6.sin6_addr, in->address, 16);
    out.in6.sin6_scope_id = in->length == QRV_ADDRESS_IPV6_SCOPED ? in->scope_id : 0;
    size = sizeof out.in6;
  } else {
    *length = 0;
    return -EAFNOSUPPORT;
  }
  /* A short buffer gets the leading part only. With room for 8 bytes and a 16-byte IPv4 address, 8
     bytes are copied and the length becomes 16, which tells the caller that the address was cut. */
  memcpy(address, &out, *length < size ? *length : size);
  *length = size;
  return 0;
}

/* Clears a record for a new socket, keeping the slot's datagram buffer. */
static void clear_record(qvs_sock* s) {
  /* The buffer is allocated once per slot by qvs_sock_wait_in and is not freed on release, so
     wiping the pointer would lose that memory each time the slot is reused. */
  void* buffer = s->buffer;
  memset(s, 0, sizeof *s);
  s->buffer = buffer;
}

/* Binds the lowest free descriptor to the first free socket record, under
 * the lock: the descriptor or -EMFILE / -ENFILE. */
static long bind_socket(int state, int family, int type, int protocol, qrv_connection connection, qrv_stream stream,
                        int flags) {
  /* One lock hold covers both searches and the binding, so two threads opening sockets cannot
     settle on the same descriptor or record. */
  qvs_lock();
  int fd = qvs_fd_alloc(0);
  int slot = -1;
  for (int i = 0; fd >= 0 && i < QVS_SOCK_MAX; i++) {
    if (g_sock[i].state == 0) {
      slot = i;
      break;
    }
  }
  /* A descriptor failure is reported ahead of a full socket table, and the table is not searched
     in that case. */
  long r = fd < 0 ? fd : slot < 0 ? -ENFILE : 0;
  if (r == 0) {
    qvs_sock* s = &g_sock[slot];
    clear_record(s);
    s->state = state;
    s->family = family;
    s->type = type;
    s->protocol = protocol;
    s->connection = connection;
    r = qvs_fd_bind(fd, QVS_KIND_SOCKET, stream, 0, 0, O_RDWR | flags);
    if (r >= 0) {
      qvs_desc_of(fd)->socket_slot = slot;
    } else {
      /* Binding the descriptor failed, so the record is marked free again; otherwise the slot
         would stay taken with nothing referring to it. */
      s->state = 0;
    }
  }
  qvs_unlock();
  return r;
}

long qvs_sock_open(long domain, long type, long protocol) {
  if (domain != AF_INET && domain != AF_INET6) return -EAFNOSUPPORT;
  /* Linux passes the non-blocking and close-on-exec flags inside the type argument, so they are
     stripped before the type is compared. */
  long base = type & ~(long)(SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (base != SOCK_STREAM && base != SOCK_DGRAM) return -ESOCKTNOSUPPORT;
  /* The weak runtime calls are null when not linked, and the address family is then refused at
     creation instead of failing at first use. Non-blocking sockets also need the timed calls,
     which the next check tests for. */
  if (base == SOCK_STREAM ? !qrv_net_connect : !qrv_datagram_open) return -EAFNOSUPPORT;
  if ((type & SOCK_NONBLOCK) && !qrv_timeout_read) return -ENOSYS;
  return bind_socket(QVS_SOCK_CREATED, (int)domain, (int)base, (int)protocol, 0, 0,
                     (int)(type & (SOCK_NONBLOCK | SOCK_CLOEXEC)));
}

/* Opens the runtime socket at the bound address, or with a null address when none was set. The
   state changes only on success, so after a failure a later send, receive or connect tries again. */
static long open_datagram(qvs_sock* s) {
  if (!qrv_datagram_open) return -ENOSYS;
  qrv_status st = qrv_datagram_open(s->bound ? &s->local : 0, &s->datagram);
  if (st != QRV_OK) return status_errno(st);
  s->state = QVS_SOCK_DATAGRAM;
  return 0;
}

static long sock_bind(qvs_desc* d, qvs_sock* s, struct sockaddr const* address, long length) {
  long r = 0;
  if (s->state != QVS_SOCK_CREATED) return -EINVAL;
  if ((r = to_endpoint(address, length, &s->local)) != 0) return r;
  s->bound = 1;
  /* A datagram socket is opened at once, so address errors from the runtime appear here. A stream
     socket only records the address; sock_listen uses it later and reports such errors then. */
  return s->type == SOCK_DGRAM ? open_datagram(s) : 0;
}

static long sock_listen(qvs_sock* s) {
  if (s->type != SOCK_STREAM) return -EOPNOTSUPP;
  if (s->state == QVS_SOCK_LISTENING) return 0;
  if (s->state != QVS_SOCK_CREATED) return -EINVAL;
  if (!qrv_net_connect || !qrv_net_listen) return -ENOSYS;
  /* A socket that was not bound listens on the all-zero address and port 0 of its family. */
  qrv_address any;
  memset(&any, 0, sizeof any);
  any.length = s->family == AF_INET6 ? QRV_ADDRESS_IPV6 : QRV_ADDRESS_IPV4;
  qrv_status st = qrv_net_listen(s->bound ? &s->local : &any, &s->listener);
  if (st != QRV_OK) return status_errno(st);
  s->state = QVS_SOCK_LISTENING;
  return 0;
}

static long sock_accept(qvs_desc* d, qvs_sock* s, struct sockaddr* address, uint32_t* length, long flags) {
  long r = 0;
  if ((flags & ~(long)(SOCK_NONBLOCK | SOCK_CLOEXEC)) || s->state != QVS_SOCK_LISTENING) return -EINVAL;
  if ((flags & SOCK_NONBLOCK) && !qrv_timeout_read) return -ENOSYS;
  qrv_connection connection = 0;
  /* The exchange lets just one thread take a connection that a readiness check left behind. Its
     acquire side pairs with the release store in qvs_sock_wait_in, so the handle written before
     the flag is visible here. */
  if (__atomic_exchange_n(&s->connection_waiting, 0, __ATOMIC_ACQ_REL)) {
    connection = s->waiting_connection;
  } else if (d->status_flags & O_NONBLOCK) {
    if (!qrv_timeout_accept) return -ENOSYS;
    /* A limit of 1 ns serves as "do not wait", and a timeout comes back as -EAGAIN. */
    qrv_status st = qrv_timeout_accept(s->listener, 1, &connection);
    if (st == QRV_EAGAIN) return -EAGAIN;
    if (st != QRV_OK) return status_errno(st);
  } else {
    qrv_status st = qrv_net_accept(s->listener, &connection);
    if (st != QRV_OK) return status_errno(st);
  }
  r = bind_socket(QVS_SOCK_CONNECTED, 0, SOCK_STREAM, 0, connection, qrv_net_stream(connection),
                  (int)(flags & (SOCK_NONBLOCK | SOCK_CLOEXEC)));
  if (r < 0) {
    /* With no descriptor to own it, the accepted connection has to be closed here or it would stay
       open for good. */
    qrv_net_close(connection);
    return r;
  }
  if (address && length) {
    qrv_address peer;
    /* Failure to learn the peer does not undo the accept: the descriptor is still returned, with
       an address length of 0. */
    if (qrv_net_peer(connection, &peer) != QRV_OK) {
      *length = 0;
    } else {
      from_endpoint(&peer, address, length);
    }
  }
  return r;
}

static long sock_connect(qvs_desc* d, qvs_sock* s, struct sockaddr const* address, long length) {
  long r = 0;
  qrv_address to;
  if ((r = to_endpoint(address, length, &to)) != 0) return r;
  if (s->type == SOCK_STREAM) {
    if (s->state == QVS_SOCK_CONNECTED) return -EISCONN;
    if (s->state != QVS_SOCK_CREATED) return -EINVAL;
    if (!qrv_net_connect) return -ENOSYS;
    qrv_status st = qrv_net_connect(&to, &s->connection);
    if (st != QRV_OK) return status_errno(st);
    s->peer = to;
    s->peer_set = 1;
    /* The stream goes into the description itself, which is what lets ordinary read and write work
       on the socket. The state is set last, and a failed connect returns before it, so the socket
       stays in the created state and may try again. */
    d->stream = qrv_net_stream(s->connection);
    s->state = QVS_SOCK_CONNECTED;
    return 0;
  }
  if (!qrv_datagram_open) return -ENOSYS;
  if (s->state == QVS_SOCK_CREATED && (r = open_datagram(s)) != 0) return r;
  /* Connecting a datagram socket sends nothing; it only records the default destination that
     sock_send uses when none is given. */
  s->peer = to;
  s->peer_set = 1;
  return 0;
}

static long sock_send(qvs_desc* d, qvs_sock* s, void const* buffer, uint64_t n, long flags, struct sockaddr const* to,
                      long to_length) {
  long r = 0;
  /* MSG_NOSIGNAL is accepted without further effect, MSG_DONTWAIT makes this one call
     non-blocking, and other flags are refused rather than ignored. */
  if (flags & ~(long)(MSG_DONTWAIT | MSG_NOSIGNAL)) return -ENOSYS;
  if (s->type == SOCK_STREAM) {
    if (s->state != QVS_SOCK_CONNECTED) return -ENOTCONN;
    if (to) return -EISCONN;
    int64_t sent;
    /* Non-blocking mode wins over a configured send timeout and uses a 1 ns limit. The timed
       helper's result is returned as it stands, while the plain runtime write needs errno_of. */
    if ((flags & MSG_DONTWAIT) || (d->status_flags & O_NONBLOCK)) {
      sent = qvs_timed_write(d->stream, buffer, n, 1);
    } else if (s->send_timeout) {
      sent = qvs_timed_write(d->stream, buffer, n, s->send_timeout);
    } else {
      sent = qrv_stream_write(d->stream, buffer, n);
      if (sent < 0) sent = errno_of(sent);
    }
    return (long)sent;
  }
  if (!qrv_datagram_open) return -ENOSYS;
  qrv_address dest;
  /* An explicit destination takes precedence over the connected one, and applies to this datagram
     only. */
  if (to) {
    if ((r = to_endpoint(to, to_length, &dest)) != 0) return r;
  } else if (s->peer_set) {
    dest = s->peer;
  } else {
    return -EDESTADDRREQ;
  }
  if (s->state == QVS_SOCK_CREATED && (r = open_datagram(s)) != 0) return r;
  int64_t sent = qrv_datagram_send_to(s->datagram, buffer, n, &dest);
  return sent < 0 ? errno_of(sent) : (long)sent;
}

static long sock_recv(qvs_desc* d, qvs_sock* s, void* buffer, uint64_t n, long flags, struct sockaddr* from,
                      uint32_t* from_length) {
  long r = 0;
  if (flags & ~(long)(MSG_DONTWAIT | MSG_NOSIGNAL)) return -ENOSYS;
  int quick = (flags & MSG_DONTWAIT) || (d->status_flags & O_NONBLOCK);
  if (s->type == SOCK_STREAM) {
    if (s->state != QVS_SOCK_CONNECTED) return -ENOTCONN;
    /* Stream data carries no sender address, so the caller is told that none was filled in. */
    if (from && from_length) *from_length = 0;
    /* A byte taken in earlier by a readiness check must be delivered before anything newer from
       the stream. A positive result means that byte is now in the buffer, so the call returns 1; a
       negative one is returned as 0, end of stream. */
    int ahead = qvs_take_ahead(d, buffer, n);
    if (ahead != 0) return ahead > 0 ? 1 : 0;
    int64_t got;
    if (quick) {
      got = qvs_timed_read(d->stream, buffer, n, 1);
    } else if (s->receive_timeout) {
      got = qvs_timed_read(d->stream, buffer, n, s->receive_timeout);
    } else {
      got = qrv_stream_read(d->stream, buffer, n);
      if (got < 0) got = errno_of(got);
    }
    return (long)got;
  }
  if (!qrv_datagram_open) return -ENOSYS;
  if (s->state == QVS_SOCK_CREATED && (r = open_datagram(s)) != 0) return r;
  qrv_address sender;
  memset(&sender, 0, sizeof sender);
  int64_t got;
  /* A datagram held by a readiness check goes first, and the exchange gives it to a single
     receiver. It is cut to the caller's size: 1000 waiting bytes read with n 100 return 100, and
     the rest is dropped because the flag is already clear. */
  if (__atomic_exchange_n(&s->datagram_waiting, 0, __ATOMIC_ACQ_REL)) {
    got = (int64_t)(s->waiting_length < n ? s->waiting_length : n);
    memcpy(buffer, s->buffer, (size_t)got);
    sender = s->waiting_sender;
  } else if (quick || s->receive_timeout) {
    if (!qrv_timeout_recv_from) return -ENOSYS;
    /* The same timed call serves both cases: 1 ns for non-blocking use, otherwise the configured
       limit. Running out of time is -EAGAIN in either case. */
    got = qrv_timeout_recv_from(s->datagram, buffer, n, &sender, quick ? 1 : s->receive_timeout);
    if (got == -QRV_EAGAIN) return -EAGAIN;
  } else {
    got = qrv_datagram_recv_from(s->datagram, buffer, n, &sender);
  }
  if (got < 0) return errno_of(got);
  if (from && from_length) from_endpoint(&sender, from, from_length);
  return (long)got;
}

static long sock_shutdown(qvs_sock* s, long how) {
  if (s->state != QVS_SOCK_CONNECTED) return -ENOTCONN;
  if (how < 0 || how > 2) return -EINVAL;
  if (!qrv_net_shutdown) return -ENOSYS;
  /* Linux numbers the directions 0 read, 1 write and 2 both; adding one gives 1, 2 and 3, so that
     both is the union of the read and write bits. */
  return status_errno(qrv_net_shutdown(s->connection, (int32_t)how + 1));
}

static long sock_setopt(qvs_sock* s, long level, long name, void const* value, long length) {
  if (level != SOL_SOCKET) return -ENOPROTOOPT;
  /* Accepted and not recorded, so programs that set it before every bind carry on. */
  if (name == SO_REUSEADDR) return 0;
  if (name != SO_RCVTIMEO && name != SO_SNDTIMEO) return -ENOPROTOOPT;
  if (length < (long)sizeof(struct timeval) || !value) return -EINVAL;
  struct timeval tv;
  memcpy(&tv, value, sizeof tv);
  uint64_t ns = 0;
  if (tv.tv_sec || tv.tv_usec) {
    if (!qrv_timeout_read) return -ENOSYS;
    ns = (uint64_t)tv.tv_sec * 1000000000u + (uint64_t)tv.tv_usec * 1000u;
    /* A stored 0 means no time limit, which an all-zero timeval asks for. A nonzero request must
       therefore not end up as 0. As an example, 2 s and 500000 us become 2500000000 ns. */
    if (!ns) ns = 1;
  }
  if (name == SO_RCVTIMEO) {
    s->receive_timeout = ns;
  } else {
    s->send_timeout = ns;
  }
  return 0;
}

static long sock_getopt(qvs_sock* s, long level, long name, void* value, uint32_t* length) {
  if (level != SOL_SOCKET) return -ENOPROTOOPT;
  if (!value || !length) return -EFAULT;
  if (name == SO_RCVTIMEO || name == SO_SNDTIMEO) {
    if (*length < sizeof(struct timeval)) return -EINVAL;
    uint64_t ns = name == SO_RCVTIMEO ? s->receive_timeout : s->send_timeout;
    /* The reverse of the conversion in sock_setopt: 2500000000 ns give 2 s and 500000 us. Anything
       below a microsecond is dropped. */
    struct timeval tv = {(time_t)(ns / 1000000000u), (suseconds_t)(ns % 1000000000u / 1000u)};
    memcpy(value, &tv, sizeof tv);
    *length = sizeof tv;
    return 0;
  }
  if (name == SO_TYPE || name == SO_ERROR) {
    if (*length < 4) return -EINVAL;
    /* SO_ERROR reads as 0 because no pending error is kept; failures are returned by the call that
       meets them. */
    int32_t v = name == SO_TYPE ? s->type : 0;
    memcpy(value, &v, 4);
    *length = 4;
    return 0;
  }
  return -ENOPROTOOPT;
}

/* Asks the runtime wherever a handle exists, since it knows the address actually in use. The
   recorded addresses serve only for a datagram socket's chosen peer and for a socket that is bound
   but has nothing open yet, where a requested port 0 still reads as 0. */
static long sock_name(qvs_sock* s, struct sockaddr* address, uint32_t* length, int peer) {
  if (!address || !length) return -EFAULT;
  qrv_address a;
  memset(&a, 0, sizeof a);
  qrv_status st = QRV_OK;
  if (peer) {
    if (s->state == QVS_SOCK_CONNECTED) {
      st = qrv_net_peer(s->connection, &a);
    } else if (s->peer_set) {
      a = s->peer;
    } else {
      return -ENOTCONN;
    }
  } else if (s->state == QVS_SOCK_LISTENING) {
    st = qrv_net_listener_local(s->listener, &a);
  } else if (s->state == QVS_SOCK_DATAGRAM) {
    st = qrv_datagram_local(s->datagram, &a);
  } else if (s->state == QVS_SOCK_CONNECTED) {
    st = qrv_net_local(s->connection, &a);
  } else if (s->bound) {
    a = s->local;
  } else {
    return -EINVAL;
  }
  if (st != QRV_OK) return status_errno(st);
  return from_endpoint(&a, address, length);
}

long qvs_sock_bind(long fd, struct sockaddr const* address, long length) {
  ON_SOCKET(fd, sock_bind(d, s, address, length));
}
long qvs_sock_listen(long fd, long backlog) {
  (void)backlog;
  ON_SOCKET(fd, sock_listen(s));
}
long qvs_sock_accept(long fd, struct sockaddr* address, uint32_t* length, long flags) {
  ON_SOCKET(fd, sock_accept(d, s, address, length, flags));
}
long qvs_sock_connect(long fd, struct sockaddr const* address, long length) {
  ON_SOCKET(fd, sock_connect(d, s, address, length));
}
long qvs_sock_send(int fd, void const* buffer, uint64_t n, int flags, void const* to, uint32_t to_length) {
  ON_SOCKET(fd, sock_send(d, s, buffer, n, flags, (struct sockaddr const*)to, (long)to_length));
}
long qvs_sock_recv(int fd, void* buffer, uint64_t n, int flags, void* from, uint32_t* from_length) {
  ON_SOCKET(fd, sock_recv(d, s, buffer, n, flags, (struct sockaddr*)from, from_length));
}
long qvs_sock_shutdown(long fd, long how) { ON_SOCKET(fd, sock_shutdown(s, how)); }
long qvs_sock_setopt(long fd, long level, long name, void const* value, long length) {
  ON_SOCKET(fd, sock_setopt(s, level, name, value, length));
}
long qvs_sock_getopt(int fd, int level, int name, void* value, uint32_t* length) {
  ON_SOCKET(fd, sock_getopt(s, level, name, value, length));
}
long qvs_sock_name(long fd, struct sockaddr* address, uint32_t* length, int peer) {
  ON_SOCKET(fd, sock_name(s, address, length, peer));
}

/* Closes the handle that matches the state, then any connection a readiness check took in that was
   not accepted. Clearing the state has to come last: from then on bind_socket may give the slot to
   a new socket and wipe the record. */
void qvs_sock_release(int slot) {
  if (slot < 0 || slot >= QVS_SOCK_MAX) return;
  qvs_sock* s = &g_sock[slot];
  if (s->state == QVS_SOCK_LISTENING && qrv_net_close_listener) qrv_net_close_listener(s->listener);
  if (s->state == QVS_SOCK_DATAGRAM && qrv_datagram_close) qrv_datagram_close(s->datagram);
  if (s->state == QVS_SOCK_CONNECTED && qrv_net_close) qrv_net_close(s->connection);
  if (__atomic_exchange_n(&s->connection_waiting, 0, __ATOMIC_ACQ_REL) && qrv_net_close) {
    qrv_net_close(s->waiting_connection);
  }
  s->datagram_waiting = 0;
  __atomic_store_n(&s->state, 0, __ATOMIC_RELEASE);
}

/* Tells how to wait on a socket: 1 when the connection's stream is the thing to watch, 2 when
   qvs_sock_wait_in must be used, 0 when there is nothing to wait for, as with a socket just
   created. */
int qvs_sock_shape(qvs_desc const* d) {
  if (!d || d->kind != QVS_KIND_SOCKET || d->socket_slot < 0 || d->socket_slot >= QVS_SOCK_MAX) return 0;
  int state = g_sock[d->socket_slot].state;
  if (state == QVS_SOCK_CONNECTED) return 1;
  return state == QVS_SOCK_LISTENING || state == QVS_SOCK_DATAGRAM ? 2 : 0;
}

/* Waits up to ns for input by actually taking it in. Returns 1 when something is held for the next
   accept or receive, 0 when time ran out or the state has nothing to wait for, and a negated errno
   otherwise. An item already held answers at once, so it is not overwritten by a second one. */
long qvs_sock_wait_in(qvs_desc const* d, uint64_t ns) {
  if (!d || d->kind != QVS_KIND_SOCKET || d->socket_slot < 0 || d->socket_slot >= QVS_SOCK_MAX) return -EBADF;
  qvs_sock* s = &g_sock[d->socket_slot];
  if (s->state == QVS_SOCK_DATAGRAM) {
    if (__atomic_load_n(&s->datagram_waiting, __ATOMIC_ACQUIRE)) return 1;
    if (!qrv_timeout_recv_from) return -ENOSYS;
    /* Allocated on the first wait and kept with the slot for later sockets. The size is enough for
       the largest UDP payload an ordinary IP packet can carry. */
    if (!s->buffer && !(s->buffer = (void*)(uintptr_t)qrv_alloc(DATAGRAM_BUFFER, 16))) return -ENOMEM;
    int64_t got = qrv_timeout_recv_from(s->datagram, s->buffer, DATAGRAM_BUFFER, &s->waiting_sender, ns);
    if (got == -QRV_EAGAIN) return 0;
    if (got < 0) return errno_of(got);
    s->waiting_length = (uint64_t)got;
    /* The flag is raised only after the data, sender and length are in place; a receiver that sees
       it set may use them straight away. */
    __atomic_store_n(&s->datagram_waiting, 1, __ATOMIC_RELEASE);
    return 1;
  }
  if (s->state == QVS_SOCK_LISTENING) {
    if (__atomic_load_n(&s->connection_waiting, __ATOMIC_ACQUIRE)) return 1;
    if (!qrv_timeout_accept) return -ENOSYS;
    qrv_connection c = 0;
    qrv_status st = qrv_timeout_accept(s->listener, ns, &c);
    if (st == QRV_EAGAIN) return 0;
    if (st != QRV_OK) return status_errno(st);
    s->waiting_connection = c;
    /* The same order as for datagrams: the handle first, then the flag that sock_accept exchanges. */
    __atomic_store_n(&s->connection_waiting, 1, __ATOMIC_RELEASE);
    return 1;
  }
  return 0;
}

/* ---- Dispatcher entries ---------------------------------------------------- */

QVS_HANDLER(qvs_sys_socket) { return qvs_sock_open(call->a[0], call->a[1], call->a[2]); }
QVS_HANDLER(qvs_sys_connect) {
  /* Socket address lengths are 32 bits wide, so the upper half of the argument register is
     discarded before widening; bind and setsockopt do the same. */
  return qvs_sock_connect(call->a[0], (struct sockaddr const*)call->a[1], (long)(uint32_t)call->a[2]);
}
QVS_HANDLER(qvs_sys_accept) {
  return qvs_sock_accept(call->a[0], (struct sockaddr*)call->a[1], (uint32_t*)call->a[2], 0);
}
QVS_HANDLER(qvs_sys_accept4) {
  return qvs_sock_accept(call->a[0], (struct sockaddr*)call->a[1], (uint32_t*)call->a[2], call->a[3]);
}
QVS_HANDLER(qvs_sys_sendto) {
  return qvs_sock_send((int)call->a[0], (void const*)call->a[1], (uint64_t)call->a[2], (int)call->a[3],
                       (void const*)call->a[4], (uint32_t)call->a[5]);
}
QVS_HANDLER(qvs_sys_recvfrom) {
  return qvs_sock_recv((int)call->a[0], (void*)call->a[1], (uint64_t)call->a[2], (int)call->a[3], (void*)call->a[4],
                       (uint32_t*)call->a[5]);
}
QVS_HANDLER(qvs_sys_shutdown) { return qvs_sock_shutdown(call->a[0], call->a[1]); }
QVS_HANDLER(qvs_sys_bind) {
  return qvs_sock_bind(call->a[0], (struct sockaddr const*)call->a[1], (long)(uint32_t)call->a[2]);
}
QVS_HANDLER(qvs_sys_listen) { return qvs_sock_listen(call->a[0], call->a[1]); }
QVS_HANDLER(qvs_sys_getsockname) {
  return qvs_sock_name(call->a[0], (struct sockaddr*)call->a[1], (uint32_t*)call->a[2], 0);
}
QVS_HANDLER(qvs_sys_getpeername) {
  return qvs_sock_name(call->a[0], (struct sockaddr*)call->a[1], (uint32_t*)call->a[2], 1);
}
QVS_HANDLER(qvs_sys_setsockopt) {
  return qvs_sock_setopt(call->a[0], call->a[1], call->a[2], (void const*)call->a[3], (long)(uint32_t)call->a[4]);
}
QVS_HANDLER(qvs_sys_getsockopt) {
  return qvs_sock_getopt((int)call->a[0], (int)call->a[1], (int)call->a[2], (void*)call->a[3], (uint32_t*)call->a[4]);
}
