// Starting programs: qrv_process_spawn. Not available in this build yet
// (status 7).
#include "runner/windows/internal.h"
#include "runtime/interface/qrv.h"

using namespace runner::windows;

extern "C" {

qrv_status qrv_process_spawn(const qrv_spawn_options*, const char*, uint64_t, const char* const*, const uint64_t*, uint64_t, const char* const*, const uint64_t*, uint64_t, const qrv_spawn_streams*, qrv_process*) { return QRV_ENOSYS; }

}  // extern "C"
