// The platform record of qvrun: the loader host over the runtime's code
// memory, binding of imports, calls into image code in its own convention
// and floating-point settings, and the process end.
#pragma once

#include "runner/image/run.h"

namespace runner::windows {

void windows_platform(RunPlatform* platform);
// Opens an image for running: for reading, with writers kept out for as
// long as the file is held, so its bytes cannot change under the runner.
qrv_status win_open_image(qrv_dir directory, char const* name, uint64_t length, qrv_file* file);
// Sets the x87 control word to 0x37F and MXCSR to 0x1F80 where they differ;
// the previous control word in bits 0-15, the previous MXCSR in 16-47.
uint64_t set_image_fp_env();

}  // namespace runner::windows
