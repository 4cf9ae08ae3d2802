// libFuzzer target for prepared copies: any bytes read as a copy (each
// accepted block must lie in the bytes, and a copy written again from what
// was read must read back the same), and any bytes taken as an image whose
// placement copy is made, relocating its writable segments by its own
// tables.
#include "runner/image/prepared.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t LIMIT = uint64_t{8} << 20;

struct Input {
  uint8_t const* data;
  uint64_t size;
  runner::PreparedBlock const* blocks;
  uint32_t count;
};

uint8_t const* block_bytes(uint64_t target, uint64_t count, void* context) {
  auto const* input = static_cast<Input const*>(context);
  for (uint32_t i = 0; i < input->count; ++i)
    if (input->blocks[i].target == target && input->blocks[i].byte_count == count)
      return input->data + input->blocks[i].file_offset;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  // An exact-size copy, so that a read past the input shows.
  auto* bytes = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  std::memcpy(bytes, data, size);
  runner::PreparedDescriptor descriptor;
  static runner::PreparedBlock blocks[runner::PREPARED_MOST_BLOCKS];
  uint32_t capacity = size > 0 ? bytes[size - 1] % (runner::PREPARED_MOST_BLOCKS + 1) : 0;
  if (runner::prepared_copy_read(bytes, size, &descriptor, blocks, capacity) == 0) {
    uint32_t taken = descriptor.block_count < capacity ? descriptor.block_count : capacity;
    for (uint32_t i = 0; i < taken; ++i)
      if (blocks[i].file_offset > size || blocks[i].byte_count > size - blocks[i].file_offset) std::abort();
    Input input{bytes, size, blocks, taken};
    runner::PreparedDescriptor again = descriptor;
    again.block_count = taken;
    static runner::PreparedBlock placed[runner::PREPARED_MOST_BLOCKS];
    std::memcpy(placed, blocks, sizeof(runner::PreparedBlock) * taken);
    uint64_t length = runner::prepared_copy_write(&again, placed, block_bytes, &input, nullptr, 0, nullptr, 0);
    if (length != 0 && length <= LIMIT) {
      std::vector<uint8_t> out(length);
      if (runner::prepared_copy_write(&again, placed, block_bytes, &input, nullptr, 0, out.data(), length) == length) {
        runner::PreparedDescriptor read;
        static runner::PreparedBlock read_blocks[runner::PREPARED_MOST_BLOCKS];
        if (runner::prepared_copy_read(out.data(), length, &read, read_blocks, taken) != 0 ||
            read.block_count != taken || read.image_base != descriptor.image_base)
          std::abort();
        for (uint32_t i = 0; i < taken; ++i)
          if (std::memcmp(out.data() + read_blocks[i].file_offset, bytes + blocks[i].file_offset,
                          blocks[i].byte_count) != 0)
            std::abort();
      }
    }
  }
  char message[runner::LOADER_MESSAGE];
  uint64_t base = 0x7e0000000000;
  uint64_t length = runner::placement_copy_write(bytes, size, base, nullptr, nullptr, 0, message);
  if (length != 0 && length <= LIMIT) {
    std::vector<uint8_t> out(length);
    runner::placement_copy_write(bytes, size, base, nullptr, out.data(), length, message);
  }
  std::free(bytes);
  return 0;
}
