// Timed operations. Not available in this build yet: the functions answer
// "not supported here" (7, -7 for a length); the granularity is known.
#include "runner/windows/internal.h"
#include "runtime/interface/qrv.h"

using namespace runner::windows;

extern "C" {

qrv_status qrv_timeout_accept(qrv_listener, uint64_t, qrv_connection*) { return QRV_ENOSYS; }
uint64_t qrv_timeout_granularity(void) { return QRV_TIMEOUT_GRANULARITY_NS; }
int64_t qrv_timeout_read(qrv_stream, void*, uint64_t, uint64_t) { return -QRV_ENOSYS; }
int64_t qrv_timeout_recv_from(qrv_socket, void*, uint64_t, qrv_address*, uint64_t) { return -QRV_ENOSYS; }
qrv_status qrv_timeout_wait_process(qrv_process, uint64_t, uint32_t*, int32_t*) { return QRV_ENOSYS; }
int64_t qrv_timeout_write(qrv_stream, const void*, uint64_t, uint64_t) { return -QRV_ENOSYS; }

}  // extern "C"
