// The Linux test loader's host: memory from mmap, protection by mprotect,
// every import bound through the catalogue to the Linux layer of the
// runtime interface (the argument functions answer for the image the run
// sequence records).
#include "runner/linux/host.h"

#include "runtime/interface/catalogue.h"
#include "runtime/linux/internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The image's arguments from its own path on, as the run sequence records
// them; the argument functions the image binds answer from it.
struct Invocation {
  int32_t count = 0;
  char const* const* arguments = nullptr;
  char const* name = nullptr;
  bool embedded = false;  // a payload of the runner: its path is the runner's
} invocation;

uint64_t length_of(char const* text) {
  uint64_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

int64_t copy_out(char const* text, char* buffer, uint64_t capacity) {
  uint64_t n = length_of(text);
  for (uint64_t i = 0; buffer != nullptr && i < n && i < capacity; ++i) buffer[i] = text[i];
  return static_cast<int64_t>(n);
}

uint64_t image_arg_count() { return static_cast<uint64_t>(invocation.count); }

int64_t image_arg(uint64_t index, char* buffer, uint64_t capacity) {
  if (index >= static_cast<uint64_t>(invocation.count)) return -QRV_ENOENT;
  return copy_out(invocation.arguments[index], buffer, capacity);
}

int64_t image_path(char* buffer, uint64_t capacity) {
  if (invocation.name == nullptr || invocation.embedded) return qrv_env_image(buffer, capacity);
  return copy_out(invocation.name, buffer, capacity);
}

void record_invocation(int32_t count, char const* const* arguments, char const* name, bool embedded) {
  invocation = {count, arguments, name, embedded};
}

struct Binding {
  char const* name;
  uint64_t address;
};

#define QVLOAD_BINDING(number, name, interface, result, binding) {#name, reinterpret_cast<uint64_t>(&name)},
Binding const BINDINGS[] = {QRV_CATALOGUE(QVLOAD_BINDING)};
#undef QVLOAD_BINDING

// Every name of the catalogue binds to the Linux layer's own function, but
// the argument and image-path ones, which answer for the image.
uint64_t resolve(char const* name, void*) {
  auto same = [](char const* a, char const* b) {
    for (; *a == *b; ++a, ++b)
      if (*a == 0) return true;
    return false;
  };
  if (same(name, "qrv_env_arg_count")) return reinterpret_cast<uint64_t>(&image_arg_count);
  if (same(name, "qrv_env_arg")) return reinterpret_cast<uint64_t>(&image_arg);
  if (same(name, "qrv_env_image")) return reinterpret_cast<uint64_t>(&image_path);
  for (Binding const& b : BINDINGS)
    if (same(name, b.name)) return b.address;
  return 0;
}

void* reserve(uint64_t size, void*) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* reserve_at(uint64_t address, uint64_t size, void*) {
  void* p = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (p != reinterpret_cast<void*>(address)) {
    munmap(p, size);
    return nullptr;
  }
  return p;
}

int protect(void* region, uint64_t offset, uint64_t length, int how) {
  return mprotect(static_cast<char*>(region) + offset, length, how) == 0 ? 0 : 1;
}

int publish(void* region, uint64_t offset, uint64_t length, void*) {
  return protect(region, offset, length, PROT_READ | PROT_EXEC);
}

int seal(void* region, uint64_t offset, uint64_t length, uint32_t, void*) {
  return protect(region, offset, length, PROT_READ);
}

void release(void* region, uint64_t size, void*) { munmap(region, size); }

// Maps part of an image or prepared-copy file over the reservation:
// executable pieces read-only, writable ones private; touched ones are
// asked to be read ahead.
// The loader's map flags (runner/image/loader.h), whose names the system's
// mman.h takes for its own.
constexpr uint32_t LOADER_EXECUTABLE = 1, LOADER_PREFETCH = 2, LOADER_PRIVATE_WRITABLE = 4;

int map_part(void* region, uint64_t offset, uint64_t length, qrv_file file, uint64_t file_offset, uint32_t flags) {
  int fd = qrv_linux::handle_fd(file, qrv_linux::Kind::file);
  bool const executable = (flags & LOADER_EXECUTABLE) != 0, writable = (flags & LOADER_PRIVATE_WRITABLE) != 0;
  if (fd < 0 || (executable && writable)) return 1;
  int protection = PROT_READ;
  if (executable) protection |= PROT_EXEC;
  if (writable) protection |= PROT_WRITE;
  void* at = static_cast<char*>(region) + offset;
  void* p = mmap(at, length, protection, MAP_PRIVATE | MAP_FIXED, fd, static_cast<off_t>(file_offset));
  if (p == MAP_FAILED) {
    // MAP_FIXED may have taken the range already: put zeroed memory back.
    mmap(at, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return 1;
  }
  if ((flags & LOADER_PREFETCH) != 0) madvise(at, length, MADV_WILLNEED);
  return 0;
}

uint64_t granularity(void*) {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint64_t>(page) : 4096;
}

void* alloc(uint64_t size, void*) { return reinterpret_cast<void*>(qrv_alloc(size, 16)); }

void free_memory(void* memory, uint64_t size, void*) { qrv_free(memory, size, 16); }

void call(uint64_t function, void*) { reinterpret_cast<void (*)()>(function)(); }

int32_t call_entry(uint64_t entry) { return reinterpret_cast<int32_t (*)()>(entry)(); }

// Whether a debugger traces this process: the kernel names its tracer in
// the process status.
bool traced() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = 0;
  char const key[] = "TracerPid:";
  for (char const* at = text; *at != 0; ++at) {
    uint64_t k = 0;
    while (key[k] != 0 && at[k] == key[k]) ++k;
    if (key[k] != 0) continue;
    at += k;
    while (*at == ' ' || *at == '\t') ++at;
    return *at >= '1' && *at <= '9';
  }
  return false;
}

// The loader's own path, from which it starts itself again.
int64_t loader_path(char* buffer, uint64_t capacity) { return qrv_env_loader(buffer, capacity); }

// The runner's cache folders and files: its user's own, written by no one
// else (the owner and the mode of the open descriptor, so nothing can be
// swapped between the check and the use).
char const* fault_of(int fd, mode_t kind) {
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0) return "cannot be checked";
  if ((st.st_mode & S_IFMT) != kind) return kind == S_IFDIR ? "is not a folder" : "is not a plain file";
  if (st.st_uid != geteuid()) return "belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "can be written by other users";
  return nullptr;
}

char const* folder_fault(qrv_dir directory) {
  return fault_of(qrv_linux::handle_fd(directory, qrv_linux::Kind::dir), S_IFDIR);
}

char const* file_fault(qrv_file file) { return fault_of(qrv_linux::handle_fd(file, qrv_linux::Kind::file), S_IFREG); }

void private_folder(qrv_dir directory) {
  int fd = qrv_linux::handle_fd(directory, qrv_linux::Kind::dir);
  if (fd >= 0) fchmod(fd, S_IRWXU);
}

void private_file(qrv_file file) {
  int fd = qrv_linux::handle_fd(file, qrv_linux::Kind::file);
  if (fd >= 0) fchmod(fd, S_IRUSR | S_IWUSR);
}

[[noreturn]] void finish(int32_t status) {
  qrv_exit(status);
  _exit(status);
}

}  // namespace

namespace runner {

void linux_platform(RunPlatform* platform) {
  *platform = {};
  platform->host.reserve = reserve;
  platform->host.publish = publish;
  platform->host.release = release;
  platform->host.granularity = granularity;
  platform->host.resolve = resolve;
  platform->host.alloc = alloc;
  platform->host.free = free_memory;
  platform->host.reserve_at = placement_allowed() ? reserve_at : nullptr;
  platform->host.seal = seal;
  platform->map_part = map_part;
  // Under a debugger every image is announced to it with its symbols. A
  // tracer may be no debugger at all (strace): an image that cannot have
  // its debugger image still runs.
  platform->host.debugger = traced() ? DEBUGGER_WHEN_POSSIBLE : 0;
  platform->record_invocation = record_invocation;
  platform->call = call;
  platform->call_entry = call_entry;
  platform->exit = finish;
  platform->loader_path = loader_path;
  platform->cache = {folder_fault, file_fault, private_folder, private_file};
}

}  // namespace runner
