// libFuzzer target for the DEFLATE decoder: any input, decoded into a room
// large enough for the fixture streams and into a room too small for most,
// must end within both buffers with a count no larger than the room.
#include "core/deflate.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void decode(uint8_t const* data, size_t size, uint64_t room) {
  std::vector<uint8_t> output(room);
  int success = -1;
  uint64_t written = core::deflate_decode(data, size, output.data(), room, &success);
  if (written > room || (success != 0 && success != 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  decode(data, size, 65536);
  decode(data, size, (size * 3) % 4099);
  return 0;
}
