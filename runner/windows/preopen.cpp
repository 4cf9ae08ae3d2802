// Preopened directories: the numbered list of directory handles an image
// starts with. A runner started by another runner takes exactly the
// directories its parent granted, with their rights; any other runner gives
// its image the current directory, the drives and the root of network
// shares. Grants fail closed: variables that are present but malformed, cut
// or addressed to another parent leave the image no directory at all, and
// the refusal says why.
#include "runner/windows/internal.h"
#include "runner/windows/nt.h"
#include "runtime/interface/qrv.h"

#include <atomic>
#include <cstring>

namespace runner::windows {
namespace {

constexpr int SLOT_COUNT = 28;

struct Slot {
  char name[4096];
  uint64_t name_length;
  uint64_t handle;  // runtime handle, 0 without a directory
};

SRWLOCK preopens_lock = SRWLOCK_INIT;
Slot slots[SLOT_COUNT];
int slot_count = 0;
std::atomic<bool> preopens_ready{false};
bool preopens_from_parent = false;
uint32_t drive_mask = 0;
char const* refusal = nullptr;

struct Lock {
  Lock() { AcquireSRWLockExclusive(&preopens_lock); }
  ~Lock() { ReleaseSRWLockExclusive(&preopens_lock); }
  Lock(Lock const&) = delete;
  Lock& operator=(Lock const&) = delete;
};

struct BasicProcessInfo {
  NTSTATUS exit_status;
  void* peb;
  ULONG_PTR affinity;
  LONG priority;
  ULONG_PTR process_id;
  ULONG_PTR parent_id;
};

uint64_t parent_process_id() {
  BasicProcessInfo info{};
  ULONG got = 0;
  if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info, &got) < 0) return 0;
  return info.parent_id;
}

// Reads a whole variable into a heap block. Answers false when it is absent
// (*present false) or cannot be read whole (*present true).
bool read_variable(char const* name, char** text, uint64_t* length, bool* present) {
  *text = nullptr;
  *length = 0;
  int64_t size = qrv_env_var(name, std::strlen(name), nullptr, 0);
  *present = size != -9;
  if (size < 0) return false;
  auto* block = reinterpret_cast<char*>(qrv_alloc(static_cast<uint64_t>(size) + 1, 1));
  if (block == nullptr) return false;
  int64_t again = qrv_env_var(name, std::strlen(name), block, static_cast<uint64_t>(size) + 1);
  if (again != size) {
    qrv_free(block, static_cast<uint64_t>(size) + 1, 1);
    return false;
  }
  block[size] = 0;
  *text = block;
  *length = static_cast<uint64_t>(size);
  return true;
}

struct Reader {
  char const* text;
  uint64_t length;
  uint64_t at = 0;

  bool end() const { return at >= length; }
  bool take(char c) {
    if (at < length && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  bool number(int64_t* out) {
    bool negative = take('-');
    uint64_t value = 0;
    uint64_t start = at;
    while (at < length && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[at] - '0');
      ++at;
    }
    if (at == start) return false;
    *out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
  }
  bool bytes(uint64_t count, char const** out) {
    if (count > length - at) return false;
    if (std::memchr(text + at, 0, count) != nullptr) return false;
    *out = text + at;
    at += count;
    return true;
  }
};

bool is_directory(HANDLE h) {
  nt::StandardInfo info{};
  IO_STATUS_BLOCK io;
  if (NtQueryInformationFile(h, &io, &info, sizeof info, nt::file_class(nt::CLASS_STANDARD)) < 0) return false;
  return info.directory != 0;
}

// Parses QRV_PREOPENS into the slots; answers why it was refused, or null.
char const* take_preopens(char const* text, uint64_t length) {
  Reader r{text, length};
  int64_t pid = 0;
  if (!r.number(&pid)) return "QRV_PREOPENS is malformed";
  if (pid == 0 || static_cast<uint64_t>(pid) != parent_process_id())
    return "QRV_PREOPENS was written for another process than this runner's parent";
  int count = 0;
  static Slot parsed[SLOT_COUNT];  // under preopens_lock
  while (!r.end()) {
    int64_t handle = 0, name_length = 0;
    char const* name = nullptr;
    if (!r.take(';') || !r.number(&handle) || !r.take(',') || !r.number(&name_length) || !r.take(',') ||
        name_length < 0 || name_length > 4095 || !r.bytes(static_cast<uint64_t>(name_length), &name))
      return "QRV_PREOPENS is malformed";
    if (count == SLOT_COUNT) return "QRV_PREOPENS names more directories than a runner can hold";
    Slot& s = parsed[count++];
    std::memcpy(s.name, name, static_cast<size_t>(name_length));
    s.name[name_length] = 0;
    s.name_length = static_cast<uint64_t>(name_length);
    s.handle = static_cast<uint64_t>(handle);
  }
  for (int i = 0; i < count; ++i) {
    slots[i] = parsed[i];
    HANDLE h = reinterpret_cast<HANDLE>(parsed[i].handle);
    if (parsed[i].handle >= 1 && is_directory(h)) {
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
      slots[i].handle = handle_encode(h);
    } else {
      slots[i].handle = 0;
    }
  }
  slot_count = count;
  return nullptr;
}

// Applies QRV_GRANT_RIGHTS to the slots taken from the parent. Answers why
// it was refused, or null.
char const* take_rights(char const* text, uint64_t length) {
  Reader r{text, length};
  int64_t pid = 0;
  if (!r.number(&pid)) return "QRV_GRANT_RIGHTS is malformed";
  if (pid == 0 || static_cast<uint64_t>(pid) != parent_process_id())
    return "QRV_GRANT_RIGHTS was written for another process than this runner's parent";
  while (!r.end()) {
    int64_t index = 0, rights = 0, journal = 0, prefix_length = 0;
    char const* prefix = nullptr;
    if (!r.take(';') || !r.number(&index) || !r.take(',') || !r.number(&rights) || !r.take(',') ||
        !r.number(&journal) || !r.take(',') || !r.number(&prefix_length) || !r.take(',') || prefix_length < 0 ||
        !r.bytes(static_cast<uint64_t>(prefix_length), &prefix))
      return "QRV_GRANT_RIGHTS is malformed";
    if (index < 0 || index >= slot_count || slots[index].handle == 0) continue;
    HANDLE dir = handle_decode(slots[index].handle);
    HANDLE journal_handle = journal < 0 ? nullptr : reinterpret_cast<HANDLE>(journal);
    if (!grant_register(dir, static_cast<uint32_t>(rights), journal_handle, prefix,
                        static_cast<uint64_t>(prefix_length))) {
      // Never hand out unrestricted what the parent restricted.
      handle_retire(dir);
      CloseHandle(dir);
      slots[index].handle = 0;
    }
  }
  return nullptr;
}

// Every directory handed down is a grant, with or without rights: it is
// registered so that opens beneath it cannot leave its tree through links.
void register_the_rest() {
  for (int i = 0; i < slot_count; ++i) {
    HANDLE dir = handle_decode(slots[i].handle);
    if (dir == nullptr || grant_registered(dir)) continue;
    if (!grant_register(dir, 0, nullptr, "", 0)) {
      handle_retire(dir);
      CloseHandle(dir);
      slots[i].handle = 0;
    }
  }
}

// Closes what was taken from the parent: after a refusal nothing of it may
// be reached.
void drop_all() {
  for (int i = 0; i < slot_count; ++i) {
    HANDLE h = handle_decode(slots[i].handle);
    if (h != nullptr) {
      grant_drop(h);
      handle_retire(h);
      CloseHandle(h);
    }
    slots[i].handle = 0;
  }
  slot_count = 0;
}

HANDLE open_path(wchar_t const* path) {
  HANDLE h =
      CreateFileW(path, GENERIC_READ | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void add_slot(HANDLE h, wchar_t const* name, uint64_t units) {
  Slot& s = slots[slot_count];
  s.name_length = win_wide_to_utf8(name, units, s.name, sizeof s.name, true);
  if (units > 0 && s.name_length == 0) {
    CloseHandle(h);  // a name that does not convert would read as empty
    return;
  }
  s.handle = handle_encode(h);
  ++slot_count;
}

void add_drive(wchar_t letter) {
  wchar_t root[4] = {letter, L':', L'\\', 0};
  HANDLE h = open_path(root);
  if (h != nullptr) add_slot(h, root, 2);
}

void build_default() {
  wchar_t cwd[4096];
  DWORD units = GetCurrentDirectoryW(4096, cwd);
  if (units >= 1 && units <= 4095) {
    HANDLE h = open_path(cwd);
    if (h != nullptr) add_slot(h, cwd, units);
  }
  drive_mask = GetLogicalDrives();
  wchar_t drives[512];
  DWORD length = GetLogicalDriveStringsW(512, drives);
  if (length >= 1 && length <= 511) {
    for (wchar_t const* d = drives; *d != 0 && slot_count < SLOT_COUNT; d += wcslen(d) + 1) {
      uint64_t n = wcslen(d);
      HANDLE h = open_path(d);
      if (h != nullptr) add_slot(h, d, n > 0 && d[n - 1] == L'\\' ? n - 1 : n);
    }
  }
  if (slot_count < SLOT_COUNT) {
    wchar_t unc[] = L"\\??\\UNC";
    UNICODE_STRING name{static_cast<USHORT>(7 * 2), static_cast<USHORT>(7 * 2), unc};
    HANDLE h = nullptr;
    if (nt_open_raw(nullptr, &name, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN,
                    FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &h) >= 0) {
      Slot& s = slots[slot_count++];
      std::memcpy(s.name, "//", 3);
      s.name_length = 2;
      s.handle = handle_encode(h);
    }
  }
}

void fix_list() {
  char* text = nullptr;
  uint64_t length = 0;
  bool present = false;
  if (read_variable("QRV_PREOPENS", &text, &length, &present)) {
    refusal = take_preopens(text, length);
    qrv_free(text, length + 1, 1);
    if (refusal == nullptr) {
      if (read_variable("QRV_GRANT_RIGHTS", &text, &length, &present)) {
        refusal = take_rights(text, length);
        qrv_free(text, length + 1, 1);
      } else if (present) {
        refusal = "QRV_GRANT_RIGHTS could not be read whole";
      }
    }
    if (refusal == nullptr) register_the_rest();
    if (refusal != nullptr) drop_all();
    preopens_from_parent = true;
  } else if (present) {
    refusal = "QRV_PREOPENS could not be read whole";
    preopens_from_parent = true;
  } else {
    build_default();
  }
  preopens_ready.store(true, std::memory_order_release);
}

}  // namespace

void preopens_fix() {
  if (!preopens_ready.load(std::memory_order_acquire)) {
    Lock lock;
    if (!preopens_ready.load(std::memory_order_relaxed)) fix_list();
  }
}

uint64_t preopens_init() {
  preopens_fix();
  if (!preopens_from_parent && GetLogicalDrives() != drive_mask) {
    Lock lock;
    uint32_t now = GetLogicalDrives();
    for (int i = 0; i < 26 && slot_count < SLOT_COUNT; ++i) {
      uint32_t bit = 1u << i;
      if ((now & bit) && !(drive_mask & bit)) add_drive(static_cast<wchar_t>(L'A' + i));
    }
    drive_mask = now;
  }
  Lock lock;
  return static_cast<uint64_t>(slot_count);
}

char const* preopens_refusal() {
  preopens_init();
  return refusal;
}

}  // namespace runner::windows

using namespace runner::windows;

extern "C" {

uint64_t qrv_fs_preopen_count(void) { return preopens_init(); }

qrv_status qrv_fs_preopen(uint64_t index, qrv_dir* directory, char* buffer, uint64_t capacity, uint64_t* name_length) {
  uint64_t count = preopens_init();
  if (directory == nullptr || index >= count) return QRV_EINVAL;
  Slot copy;
  {
    Lock lock;
    copy.handle = slots[index].handle;
    copy.name_length = slots[index].name_length;
    std::memcpy(copy.name, slots[index].name, copy.name_length);
  }
  if (copy.handle == 0) return QRV_EACCES;
  *directory = copy.handle;
  copy_text(copy.name, copy.name_length, buffer, capacity);
  if (name_length != nullptr) *name_length = copy.name_length;
  return QRV_OK;
}

}  // extern "C"
