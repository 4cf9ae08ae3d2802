// A loader host over mmap for the fuzz targets: images are loaded into
// private memory, never run, every import bound to a harmless address.
#pragma once

#include "runner/image/loader.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace fuzz_host {

inline void* reserve(uint64_t size, void*) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}
inline int publish(void*, uint64_t, uint64_t, void*) { return 0; }
inline void release(void* region, uint64_t size, void*) { munmap(region, size); }
inline uint64_t granularity(void*) { return 4096; }
inline uint64_t resolve(char const*, void*) { return 0x1000; }
// A debugger object's inflated size comes from the input: large ones are
// refused rather than allocated.
inline void* alloc(uint64_t size, void*) {
  return size <= (uint64_t{64} << 20) ? std::malloc(size == 0 ? 1 : size) : nullptr;
}
inline void free_memory(void* memory, uint64_t, void*) { std::free(memory); }

inline runner::LoaderHost make() {
  runner::LoaderHost host{};
  host.reserve = reserve;
  host.publish = publish;
  host.release = release;
  host.granularity = granularity;
  host.resolve = resolve;
  host.alloc = alloc;
  host.free = free_memory;
  return host;
}

}  // namespace fuzz_host
