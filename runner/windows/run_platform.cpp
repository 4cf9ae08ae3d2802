// qvrun's platform record. Image code follows the System V convention:
// imports bind to the binding tables' adapters (bind_lookup), initialisers
// and finalisers run through call_image, and the entry is called here.
#include "runner/windows/run_platform.h"

#include "runner/bindings.h"
#include "runner/invocation.h"
#include "runner/windows/cache_guard.h"
#include "runner/windows/internal.h"
#include "runner/windows/prof.h"

#include <windows.h>

#include <xmmintrin.h>

namespace runner::windows {

namespace {

#define SYSV __attribute__((sysv_abi))

uint64_t resolve(char const* name, void*) { return reinterpret_cast<uint64_t>(bind_lookup(name)); }

void* reserve(uint64_t size, void*) { return reinterpret_cast<void*>(qrv_exec_alloc(size)); }

void* reserve_at(uint64_t address, uint64_t size, void*) {
  return reinterpret_cast<void*>(qrv_exec_alloc_at(reinterpret_cast<void*>(address), size));
}

int publish(void* region, uint64_t offset, uint64_t length, void*) {
  return qrv_exec_publish_part(region, offset, length) == QRV_OK ? 0 : 1;
}

int seal(void* region, uint64_t offset, uint64_t length, uint32_t flag, void*) {
  return qrv_exec_seal_part(region, offset, length, flag) == QRV_OK ? 0 : 1;
}

void release(void* region, uint64_t size, void*) { qrv_exec_free(region, size); }

// The loader's map flags as the runtime's: executable and read ahead as
// they are, private writable as copy-on-write.
int map_part(void* region, uint64_t offset, uint64_t length, qrv_file file, uint64_t file_offset, uint32_t flags) {
  uint64_t mode = (flags & (MAP_EXECUTABLE | MAP_PREFETCH)) | ((flags & MAP_PRIVATE_WRITABLE) != 0 ? 8u : 0u);
  return qrv_exec_map_part(region, offset, length, file, file_offset, mode) == QRV_OK ? 0 : 1;
}

uint64_t granularity(void*) { return qrv_exec_granularity(); }

// Images are placed at their sealed base where code regions can be placed
// and QVRUN_PLACE allows it.
bool placement_wanted() { return (qrv_exec_props() & 8) != 0 && placement_allowed(); }

void* alloc(uint64_t size, void*) { return reinterpret_cast<void*>(qrv_alloc(size, 16)); }

void free_memory(void* memory, uint64_t size, void*) { qrv_free(memory, size, 16); }

void record_invocation(int32_t count, char const* const* arguments, char const* name, bool embedded) {
  ImageInvocation& record = image_invocation();
  record.argument_count = count;
  record.arguments = arguments;
  record.image_path = name;
  record.embedded = embedded ? 1 : 0;
  record.recorded = 1;
}

void call(uint64_t function, void*) { call_image(reinterpret_cast<void const*>(function)); }

int32_t call_entry(uint64_t entry) {
  set_image_fp_env();
  return reinterpret_cast<SYSV int32_t (*)()>(entry)();
}

void finish(int32_t status) {
  prof_write_report();
  win_exit(status);
}

void announce(char const* name, void const* bytes, uint64_t size, char const* path) {
  prof_add_image(name, bytes, size, path, 0);
  prof_write_perfmap();
}

}  // namespace

uint64_t set_image_fp_env() {
  uint16_t control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  uint32_t csr = _mm_getcsr();
  if (control != 0x37F) {
    uint16_t wanted = 0x37F;
    __asm__ volatile("fldcw %0" : : "m"(wanted));
  }
  // The six exception flags are state, not settings.
  if ((csr & ~0x3Fu) != 0x1F80) _mm_setcsr(0x1F80 | (csr & 0x3F));
  return control | (static_cast<uint64_t>(csr) << 16);
}

qrv_status win_open_image(qrv_dir directory, char const* name, uint64_t length, qrv_file* file) {
  qrv_file opened = 0;
  qrv_status status = qrv_fs_open(directory, name, length, QRV_OPEN_READ, &opened);
  if (status != QRV_OK) return status;
  // A second handle that shares reading (and renaming) but not writing; it
  // fails while a writer holds the file.
  HANDLE alone = ReOpenFile(handle_decode(opened), GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
  DWORD error = GetLastError();
  qrv_fs_close_file(opened);
  if (alone == INVALID_HANDLE_VALUE) return win_error_status(error);
  *file = handle_encode(alone);
  return QRV_OK;
}

void windows_platform(RunPlatform* platform) {
  *platform = {};
  platform->host.reserve = reserve;
  platform->host.publish = publish;
  platform->host.release = release;
  platform->host.granularity = granularity;
  platform->host.resolve = resolve;
  platform->host.alloc = alloc;
  platform->host.free = free_memory;
  platform->host.seal = seal;
  platform->host.reserve_at = placement_wanted() ? reserve_at : nullptr;
  // Segments and prepared data are mapped from their files where code
  // regions can take file views.
  if ((qrv_exec_props() & 4) != 0) platform->map_part = map_part;
  platform->record_invocation = record_invocation;
  platform->call = call;
  platform->call_entry = call_entry;
  platform->exit = finish;
  platform->open = win_open_image;
  platform->refusal = run_refusal;
  platform->loader_path = win_loader_path;
  platform->phase = prof_phase;
  platform->announce = announce;
  platform->started = prof_start;
  platform->decision = prof_decision;
  platform->end = win_exit;
  platform->cache = windows_cache_guard();
}

}  // namespace runner::windows
