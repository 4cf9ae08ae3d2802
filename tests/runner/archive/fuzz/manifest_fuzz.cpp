// libFuzzer target for the manifest reader: the record, a digest and the
// chunk reading over any text; a record read must hold NUL-terminated
// fields, at most eight architectures, each with its dir and entry.
#include "runner/archive/manifest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int visit(uint64_t, uint8_t const* digest, void* context) {
  *static_cast<uint64_t*>(context) += digest[0] + digest[31];
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  runner::QvkManifest manifest;
  char message[runner::MANIFEST_MESSAGE] = "";
  if (runner::manifest_read(data, size, &manifest, message) == 0) {
    if (manifest.architecture_count == 0 || manifest.architecture_count > runner::MANIFEST_ARCHITECTURES) std::abort();
    for (uint32_t i = 0; i < manifest.architecture_count; ++i) {
      auto const& a = manifest.architectures[i];
      // The dir defaults to the name, which may itself be empty.
      if (std::strlen(a.dir) == 0 && a.name[0] != 0) std::abort();
      if (std::strlen(a.entry) == 0 || a.name[sizeof a.name - 1] != 0) std::abort();
    }
  }
  if (std::strlen(message) >= runner::MANIFEST_MESSAGE) std::abort();
  uint8_t digest[32];
  runner::manifest_digest(data, size, "x86_64/app.qve", 14, digest);
  runner::JsonReaderState state;
  runner::json_reader_start(&state, data, size);
  uint64_t chunk_size = 0, sum = 0;
  state.chunk_member = "x86_64/big.qve";
  state.chunk_member_length = 14;
  state.chunk_size = &chunk_size;
  state.chunk_visit = visit;
  state.chunk_context = &sum;
  runner::json_read_document(&state);
  return 0;
}
