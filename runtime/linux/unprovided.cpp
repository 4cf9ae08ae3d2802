// The interfaces the Linux layer does not provide (code memory, the profiler and
// symbolisation) are still defined, so every caller links; they answer "not
// supported" (7, -7 for a length), 0 for a value, or nothing. The Windows
// layer (runner/windows) provides all of them itself.
#include "runtime/interface/qrv.h"

extern "C" {

uint64_t qrv_exec_alloc(uint64_t) { return 0; }
uint64_t qrv_exec_alloc_at(void*, uint64_t) { return 0; }
void qrv_exec_free(void*, uint64_t) {}
uint64_t qrv_exec_granularity(void) { return 0; }
qrv_status qrv_exec_map_part(void*, uint64_t, uint64_t, qrv_file, uint64_t, uint64_t) { return QRV_ENOSYS; }
uint64_t qrv_exec_props(void) { return 0; }
qrv_status qrv_exec_publish(void*, uint64_t) { return QRV_ENOSYS; }
qrv_status qrv_exec_publish_part(void*, uint64_t, uint64_t) { return QRV_ENOSYS; }
qrv_status qrv_exec_seal_part(void*, uint64_t, uint64_t, uint64_t) { return QRV_ENOSYS; }

int32_t qrv_prof_active(void) { return 0; }
qrv_status qrv_prof_counter(char const*, uint64_t, uint64_t*) { return QRV_ENOSYS; }
void qrv_prof_mark(char const*, uint64_t, int32_t) {}
uint64_t qrv_prof_props(void) { return 0; }
qrv_status qrv_prof_sample_begin(uint32_t) { return QRV_ENOSYS; }
qrv_status qrv_prof_sample_end(void) { return QRV_ENOSYS; }
int64_t qrv_prof_sample_take(qrv_prof_sample*, uint64_t) { return -QRV_ENOSYS; }
qrv_status qrv_prof_touch_begin(void*, uint64_t) { return QRV_ENOSYS; }
qrv_status qrv_prof_touch_end(void) { return QRV_ENOSYS; }
int64_t qrv_prof_touch_take(uint64_t*, uint64_t) { return -QRV_ENOSYS; }

uint64_t qrv_debug_props(void) { return 0; }
int64_t qrv_debug_symbolize(uint64_t, char*, uint64_t, uint64_t*) { return -QRV_ENOSYS; }

}  // extern "C"
