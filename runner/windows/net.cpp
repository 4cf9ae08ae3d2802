// Stream and datagram sockets. Not available in this build yet: the functions
// answer "not supported here" (7, -7 for a length, 0 for a value) or nothing.
#include "runner/windows/internal.h"
#include "runtime/interface/qrv.h"

using namespace runner::windows;

extern "C" {

qrv_status qrv_net_accept(qrv_listener, qrv_connection*) { return QRV_ENOSYS; }
void qrv_net_close(qrv_connection) { }
void qrv_net_close_listener(qrv_listener) { }
qrv_status qrv_net_connect(const qrv_address*, qrv_connection*) { return QRV_ENOSYS; }
qrv_status qrv_net_connect_at(qrv_dir, const char*, uint64_t, qrv_connection*) { return QRV_ENOSYS; }
qrv_status qrv_net_listen(const qrv_address*, qrv_listener*) { return QRV_ENOSYS; }
qrv_status qrv_net_listen_at(qrv_dir, const char*, uint64_t, qrv_listener*) { return QRV_ENOSYS; }
qrv_status qrv_net_listener_local(qrv_listener, qrv_address*) { return QRV_ENOSYS; }
qrv_status qrv_net_local(qrv_connection, qrv_address*) { return QRV_ENOSYS; }
qrv_status qrv_net_peer(qrv_connection, qrv_address*) { return QRV_ENOSYS; }
uint64_t qrv_net_props(void) { return 0; }
qrv_status qrv_net_shutdown(qrv_connection, int32_t) { return QRV_ENOSYS; }
qrv_stream qrv_net_stream(qrv_connection) { return 0; }
void qrv_datagram_close(qrv_socket) { }
qrv_status qrv_datagram_local(qrv_socket, qrv_address*) { return QRV_ENOSYS; }
qrv_status qrv_datagram_open(const qrv_address*, qrv_socket*) { return QRV_ENOSYS; }
uint64_t qrv_datagram_props(void) { return 0; }
int64_t qrv_datagram_recv_from(qrv_socket, void*, uint64_t, qrv_address*) { return -QRV_ENOSYS; }
int64_t qrv_datagram_send_to(qrv_socket, const void*, uint64_t, const qrv_address*) { return -QRV_ENOSYS; }

}  // extern "C"
