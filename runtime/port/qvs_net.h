/* The socket records behind socket descriptors, shared by the socket calls
 * and poll. */
#ifndef QVS_NET_H
#define QVS_NET_H

#include <stdint.h>

#include "runtime/interface/qrv.h"
#include "runtime/port/qvs_fd.h"

#define QVS_SOCK_MAX 128

enum { QVS_SOCK_FREE = 0, QVS_SOCK_CREATED = 1, QVS_SOCK_LISTENING = 2, QVS_SOCK_CONNECTED = 3, QVS_SOCK_DATAGRAM = 4 };

typedef struct qvs_sock {
  int32_t state;
  int32_t family; /* as passed to socket; 0 for accepted sockets */
  int32_t type;
  int32_t protocol;
  int32_t bound;
  int32_t peer_set;
  qrv_address local;
  qrv_address peer; /* a datagram socket's default destination */
  qrv_connection connection;
  qrv_listener listener;
  qrv_socket datagram;
  uint64_t receive_timeout; /* ns, 0 none */
  uint64_t send_timeout;
  int32_t connection_waiting; /* accepted ahead by poll */
  qrv_connection waiting_connection;
  int32_t datagram_waiting; /* received ahead by poll into buffer */
  uint64_t waiting_length;
  qrv_address waiting_sender;
  void* buffer; /* 64 KiB, kept by the slot for later sockets */
} qvs_sock;

/* 0 not a usable socket, 1 a connected stream (readable through its stream),
 * 2 listening or datagram (readable through qvs_sock_wait_in). */
int qvs_sock_shape(qvs_desc const* d);
/* Takes in a connection or datagram for a later accept or recv, waiting at
 * most ns (0 without limit): 1 one waits, 0 none came, or a negated errno. */
long qvs_sock_wait_in(qvs_desc const* d, uint64_t ns);

#endif
