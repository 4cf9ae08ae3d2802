// Random bytes from the kernel's generator.
#include "runtime/linux/internal.h"

#include <cerrno>

#include <sys/random.h>

extern "C" {

qrv_status qrv_random_fill(void* buffer, uint64_t length) {
  // Tested before the pointer, so a null buffer with length 0 succeeds.
  if (length == 0) return QRV_OK;
  if (buffer == nullptr) return QRV_EINVAL;
  auto* at = static_cast<unsigned char*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    // One call may deliver fewer bytes than asked: after 256 of 1000, the next asks for 744 at
    // offset 256.
    ssize_t n = getrandom(at + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return QRV_EIO;
    done += static_cast<uint64_t>(n);
  }
  return QRV_OK;
}

uint64_t qrv_random_props(void) { return 0; }

}  // extern "C"
