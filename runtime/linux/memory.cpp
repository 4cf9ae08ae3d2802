// Memory: the heap blocks of qrv_alloc and qrv_free, the allocation
// granularity and the memory figures of the machine (lowered to the
// process's control-group limit, when it has one). Regions and file maps are
// not provided by this layer.
#include "runtime/linux/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

uint64_t meminfo_kib(const char* key) {
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t value = 0;
  size_t key_length = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, key_length) == 0 && line[key_length] == ':') {
      value = std::strtoull(line + key_length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value * 1024;
}

// The memory limit and use of this process's control group (v2), if any.
bool cgroup_limit(uint64_t& limit, uint64_t& used) {
  FILE* f = std::fopen("/proc/self/cgroup", "re");
  if (f == nullptr) return false;
  char line[4096];
  std::string path;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "0::", 3) == 0) {
      path = line + 3;
      while (!path.empty() && path.back() == '\n') path.pop_back();
    }
  }
  std::fclose(f);
  if (path.empty()) return false;
  auto read_number = [&path](const char* file, uint64_t& out) {
    std::string name = "/sys/fs/cgroup" + path + "/" + file;
    FILE* g = std::fopen(name.c_str(), "re");
    if (g == nullptr) return false;
    char text[64] = {};
    bool ok = std::fgets(text, sizeof text, g) != nullptr && text[0] >= '0' && text[0] <= '9';
    std::fclose(g);
    if (ok) out = std::strtoull(text, nullptr, 10);
    return ok;
  };
  return read_number("memory.max", limit) && read_number("memory.current", used);
}

}  // namespace

extern "C" {

uint64_t qrv_alloc(uint64_t size, uint64_t alignment) {
  if (size == 0 || (alignment & (alignment - 1)) != 0) return 0;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size) != 0) return 0;
  return reinterpret_cast<uint64_t>(block);
}

void qrv_free(void* block, uint64_t size, uint64_t) {
  if (block != nullptr && size != 0) std::free(block);
}

uint64_t qrv_memory_granularity(void) {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

qrv_status qrv_memory_info(qrv_memory_info_record* record) {
  if (record == nullptr || record->size < 8) return QRV_EINVAL;
  qrv_memory_info_record info{};
  info.total = meminfo_kib("MemTotal");
  info.available = meminfo_kib("MemAvailable");
  if (info.total != 0) {
    info.valid = 3;
    uint64_t limit = 0, used = 0;
    if (cgroup_limit(limit, used)) {
      if (limit < info.total) info.total = limit;
      uint64_t left = used < limit ? limit - used : 0;
      if (left < info.available) info.available = left;
    }
  } else {
    info.available = 0;
  }
  qrv_linux::fill_record(record, info);
  return QRV_OK;
}

qrv_status qrv_map_file(qrv_file, uint64_t, uint64_t, uint64_t, void** address) {
  if (address == nullptr) return QRV_EINVAL;
  *address = nullptr;
  return QRV_ENOSYS;
}
void qrv_map_release(void*, uint64_t) {}
qrv_status qrv_map_sync(void*, uint64_t) { return QRV_ENOSYS; }
qrv_status qrv_region_commit(void*, uint64_t) { return QRV_ENOSYS; }
qrv_status qrv_region_decommit(void*, uint64_t) { return QRV_ENOSYS; }
qrv_status qrv_region_discard(void*, uint64_t) { return QRV_ENOSYS; }
uint64_t qrv_region_props(void) { return 0; }
void qrv_region_release(void*, uint64_t) {}
uint64_t qrv_region_reserve(uint64_t, uint64_t, uint64_t) { return 0; }

}  // extern "C"
