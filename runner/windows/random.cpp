// Random bytes from the system's preferred generator.
#include "runner/windows/internal.h"
#include "runtime/interface/qrv.h"

#include <bcrypt.h>

extern "C" {

qrv_status qrv_random_fill(void* buffer, uint64_t length) {
  if (length == 0) return QRV_OK;
  if (buffer == nullptr) return QRV_EINVAL;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ULONG piece = length > 0x40000000 ? 0x40000000 : static_cast<ULONG>(length);
    if (BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return QRV_EIO;
    bytes += piece;
    length -= piece;
  }
  return QRV_OK;
}

uint64_t qrv_random_props(void) { return 0; }

}  // extern "C"
