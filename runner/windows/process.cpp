// Processes of the Windows runtime layer: channels (anonymous pipes). The
// process, job and stop-request functions are not available in this build
// yet: they answer "not supported here" (7) or nothing.
#include "runner/windows/internal.h"
#include "runtime/interface/qrv.h"

using namespace runner::windows;

extern "C" {

qrv_status qrv_process_channel(qrv_stream* read_end, qrv_stream* write_end) {
  (void)read_end;
  (void)write_end;
  return QRV_ENOSYS;
}

void qrv_process_channel_close(qrv_stream end) {
  if (end != 0 && end != ~uint64_t{0}) CloseHandle(reinterpret_cast<HANDLE>(end));
}

void qrv_process_close(qrv_process) { }
int32_t qrv_process_end_as_requested(void) { return 0; }
qrv_status qrv_process_info(qrv_process, uint32_t, qrv_process_info_record*) { return QRV_ENOSYS; }
void qrv_process_job_close(qrv_job) { }
qrv_status qrv_process_job_create(qrv_job*, char*, uint64_t, uint64_t*) { return QRV_ENOSYS; }
qrv_status qrv_process_job_enter(qrv_job*) { return QRV_ENOSYS; }
qrv_status qrv_process_job_limit(qrv_job, uint64_t, uint64_t) { return QRV_ENOSYS; }
qrv_status qrv_process_job_observe(qrv_job, const char*, uint64_t, int32_t*) { return QRV_ENOSYS; }
qrv_status qrv_process_job_open(const char*, uint64_t, qrv_job*) { return QRV_ENOSYS; }
qrv_status qrv_process_job_retire(qrv_job, const char*, uint64_t, const qrv_job_holder*, int32_t*) { return QRV_ENOSYS; }
qrv_status qrv_process_job_terminate(qrv_job) { return QRV_ENOSYS; }
qrv_status qrv_process_job_usage(qrv_job, qrv_job_usage*) { return QRV_ENOSYS; }
qrv_status qrv_process_open_id(uint64_t, qrv_process*) { return QRV_ENOSYS; }
uint64_t qrv_process_props(void) { return 0; }
qrv_status qrv_process_self(qrv_process*) { return QRV_ENOSYS; }
uint64_t qrv_process_stop_requested(void) { return 0; }
qrv_status qrv_process_terminate(qrv_process process) { return process == 0 ? QRV_EINVAL : QRV_ENOSYS; }
qrv_status qrv_process_wait(qrv_process process, uint32_t*, int32_t*) { return process == 0 ? QRV_EINVAL : QRV_ENOSYS; }

}  // extern "C"
