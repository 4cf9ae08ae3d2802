// The loader tells whoever traces an image what it leaves out on the
// runtime's error stream; here there is no runtime, and nothing to tell.
#include "runtime/interface/qrv.h"

extern "C" qrv_stream qrv_stderr(void) { return 0; }
extern "C" int64_t qrv_stream_write(qrv_stream, void const*, uint64_t length) { return static_cast<int64_t>(length); }
