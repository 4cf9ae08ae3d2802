// libFuzzer target for the ZIP reader: any bytes are walked and searched;
// every member reported must lie inside the bytes.
#include "runner/archive/zip.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct bounds {
  uint8_t const* data;
  size_t size;
};

int inside(runner::ZipMember const* m, void* context) {
  auto const* b = static_cast<bounds const*>(context);
  if (m->data_offset > b->size || b->size - m->data_offset < m->compressed_size) std::abort();
  if (m->compressed_size != 0) {
    uint8_t volatile first = b->data[m->data_offset];
    uint8_t volatile last = b->data[m->data_offset + m->compressed_size - 1];
    (void)first;
    (void)last;
  }
  if (m->name_length != 0) {
    char volatile name = m->name[m->name_length - 1];
    (void)name;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  bounds b{data, size};
  char message[runner::ZIP_MESSAGE];
  runner::zip_open(data, size, inside, &b, message);
  runner::ZipMember member;
  if (runner::zip_find_member(data, size, "qvk.json", &member, message) == 0) inside(&member, &b);
  return 0;
}
