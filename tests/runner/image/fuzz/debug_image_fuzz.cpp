// libFuzzer target for the debugger image: any bytes, copied to 8-aligned
// storage, made an object at a load base the input also chooses; a built
// object is read whole, so a write past its end shows.
#include "runner/image/debug_image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Large inflated sizes are refused rather than allocated.
constexpr uint64_t LIMIT = uint64_t{64} << 20;

void* alloc(uint64_t size, void*) { return size <= LIMIT ? std::malloc(size == 0 ? 1 : size) : nullptr; }
void free_memory(void* memory, uint64_t, void*) { std::free(memory); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  // The last byte of the identification (padding the object builder never
  // reads) chooses the load base, so that high bases reach the overflow
  // checks while the test images stay seeds as they are.
  uint64_t base = 0x7f0000000000;
  if (size >= 16 && data[15] != 0) base = ~uint64_t{0} << (data[15] % 64);
  auto* words = static_cast<uint64_t*>(std::malloc(size / 8 * 8 + 8));
  std::memcpy(words, data, size);
  runner::LoaderHost host{};
  host.alloc = alloc;
  host.free = free_memory;
  void* object = nullptr;
  uint64_t object_size = 0;
  char message[runner::LOADER_MESSAGE];
  if (runner::debug_image_build(words, size, base, &host, &object, &object_size, message)) {
    uint8_t sum = 0;
    for (uint64_t i = 0; i < object_size; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t*>(object)[i]);
    uint8_t volatile kept = sum;
    (void)kept;
    std::free(object);
  } else if (std::strncmp(message, "debugger image: ", 16) != 0) {
    std::abort();  // every refusal names the debugger image
  }
  std::free(words);
  return 0;
}
