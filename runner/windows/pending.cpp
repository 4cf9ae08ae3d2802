// The functions of the runtime interface whose Windows implementation comes
// with a later layer (processes, jobs, terminals, sockets, datagrams, timed
// operations, code memory, the profiler and symbolisation). Each answers
// "not supported here" (status 7, -7 for a length, 0 for a value) so that
// everything links and callers see a plain refusal.
#include "runtime/interface/qrv.h"

extern "C" {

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
qrv_status qrv_process_spawn(const qrv_spawn_options*, const char*, uint64_t, const char* const*, const uint64_t*, uint64_t, const char* const*, const uint64_t*, uint64_t, const qrv_spawn_streams*, qrv_process*) { return QRV_ENOSYS; }
uint64_t qrv_process_stop_requested(void) { return 0; }
qrv_status qrv_process_terminate(qrv_process process) { return process == 0 ? QRV_EINVAL : QRV_ENOSYS; }
qrv_status qrv_process_wait(qrv_process process, uint32_t*, int32_t*) { return process == 0 ? QRV_EINVAL : QRV_ENOSYS; }
uint64_t qrv_exec_alloc(uint64_t) { return 0; }
uint64_t qrv_exec_alloc_at(void*, uint64_t) { return 0; }
void qrv_exec_free(void*, uint64_t) { }
uint64_t qrv_exec_granularity(void) { return 0; }
qrv_status qrv_exec_map_part(void*, uint64_t, uint64_t, qrv_file, uint64_t, uint64_t) { return QRV_ENOSYS; }
uint64_t qrv_exec_props(void) { return 0; }
qrv_status qrv_exec_publish(void*, uint64_t) { return QRV_ENOSYS; }
qrv_status qrv_exec_publish_part(void*, uint64_t, uint64_t) { return QRV_ENOSYS; }
qrv_status qrv_exec_seal_part(void*, uint64_t, uint64_t, uint64_t) { return QRV_ENOSYS; }
qrv_status qrv_terminal_get_mode(qrv_stream, uint64_t*) { return QRV_ENOSYS; }
uint64_t qrv_terminal_props(qrv_stream) { return 0; }
qrv_status qrv_terminal_set_mode(qrv_stream, uint32_t) { return QRV_ENOSYS; }
qrv_status qrv_terminal_size(qrv_stream, uint64_t*, uint64_t*) { return QRV_ENOSYS; }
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
qrv_status qrv_timeout_accept(qrv_listener, uint64_t, qrv_connection*) { return QRV_ENOSYS; }
uint64_t qrv_timeout_granularity(void) { return QRV_TIMEOUT_GRANULARITY_NS; }
int64_t qrv_timeout_read(qrv_stream, void*, uint64_t, uint64_t) { return -QRV_ENOSYS; }
int64_t qrv_timeout_recv_from(qrv_socket, void*, uint64_t, qrv_address*, uint64_t) { return -QRV_ENOSYS; }
qrv_status qrv_timeout_wait_process(qrv_process, uint64_t, uint32_t*, int32_t*) { return QRV_ENOSYS; }
int64_t qrv_timeout_write(qrv_stream, const void*, uint64_t, uint64_t) { return -QRV_ENOSYS; }
int32_t qrv_prof_active(void) { return 0; }
qrv_status qrv_prof_counter(const char*, uint64_t, uint64_t*) { return QRV_ENOSYS; }
void qrv_prof_mark(const char*, uint64_t, int32_t) { }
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
