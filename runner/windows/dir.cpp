// Directories of the Windows runtime layer: opening and closing directories,
// making, removing and renaming names, listings, file information, links,
// final paths and the property bits of a file system. Every named operation
// goes through the same checks as the files: handle, name, grant rights,
// absence cache, and a record in the access journal afterwards.
#include "runner/windows/internal.h"
#include "runner/windows/nt.h"
#include "runtime/interface/qrv.h"

#include <winioctl.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace runner::windows {
namespace {

// Makes the handles synchronous, so a call such as NtSetInformationFile or NtQueryDirectoryFile
// has finished when it returns and its status block may live on the stack. NT accepts this option
// only together with SYNCHRONIZE access, which is why the opens here that pass it ask for that
// right too.
constexpr ULONG SYNC = FILE_SYNCHRONOUS_IO_NONALERT;
// Reparse tags found in the first four bytes of reparse data. make_junction writes the mount point
// tag, and qrv_fs_link_read accepts both. kind_of looks at the attribute and not at the tag, so a
// reparse point with another tag also counts as a link there, while qrv_fs_link_read answers -1
// for it.
constexpr uint32_t TAG_MOUNT_POINT = 0xA0000003;
constexpr uint32_t TAG_SYMLINK = 0xA000000C;

// One running enumeration of a directory. The caller holds its address as an opaque number, so
// list_next looks that address up in the listings chain before it reads through it. The links and
// the busy and closing marks change under listings_lock; the buffer position belongs to whichever
// call has set busy.
struct Listing {
  // The listing's own handle, opened by qrv_fs_list_begin and closed by free_listing. Its scan
  // position is separate from that of other listings of the same directory.
  HANDLE handle;
  // The caller's directory handle, kept for comparison and not owned: list_next refuses a listing
  // given with another directory, and qrv_fs_close_dir finds its listings by it.
  HANDLE dir;
  Listing* next;
  // Set while a list_next call works on the listing outside the lock. Whoever finds it set must
  // neither free the listing nor touch its buffer.
  uint32_t busy;
  // Set by qrv_fs_close_dir on a busy listing. The call that is using the listing then unlinks and
  // frees it when it is done.
  uint32_t closing;
  // Bytes of entries filled by the last query, and the position of the next unread record in them.
  // When offset reaches valid_bytes, both zero at the start, the next call asks the system for
  // more.
  uint32_t valid_bytes;
  uint32_t offset;
  // True until the first query has been answered; it makes the scan start at the beginning, and it
  // marks the time when the information class may still be changed.
  bool restart;
  // The information class of the records in entries. It starts as the one with file ids and falls
  // back to the plain one when the file system refuses it.
  int klass;
  // The volume serial is read once when the listing begins, since the entries of one directory
  // share it. Without it the entries carry no identity.
  uint64_t serial;
  bool serial_known;
  // The system writes records with 64-bit fields here, hence the alignment. Kept as the last
  // member so that qrv_fs_list_begin can clear what comes before it and leave these 8 KB alone.
  alignas(8) char entries[8192];
};

// Guards the chain of listings and the busy and closing marks. It is not held during directory
// queries, so a slow file system does not stop other listings.
SRWLOCK listings_lock = SRWLOCK_INIT;
Listing* listings = nullptr;

// Facts learnt once per process; a race only repeats a probe.
std::atomic<int> by_name_state{0};  // 0 unknown, 1 present, 2 missing
// These two are set once the system says it does not know the information class. Other failures
// concern a single file and leave them alone.
std::atomic<bool> skip_stat_basic{false};
std::atomic<bool> skip_stat_of_handle{false};
std::atomic<int> locks_state{0};    // 0 unknown, 1 work, 2 do not
std::atomic<int> sockets_state{0};  // 0 unknown, 1 available, 2 not

using QueryByName = NTSTATUS(NTAPI*)(POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, void*, ULONG, FILE_INFORMATION_CLASS);
// Written before by_name_state becomes 1 and called only after that state has been read as 1, so
// no thread calls it while it is still null.
QueryByName query_by_name = nullptr;

// Turns Windows time, 100-nanosecond steps since 1601, into nanoseconds since 1970. A time 3 steps
// after EPOCH_1970 gives 300. Earlier times, and the 0 of a file system that keeps none, give 0
// instead of wrapping round to a huge number.
uint64_t unix_time(int64_t t) {
  if (t < static_cast<int64_t>(EPOCH_1970)) return 0;
  return (static_cast<uint64_t>(t) - EPOCH_1970) * 100;
}

// The order matters: a junction or a directory symlink carries both attributes and must be
// reported as a link, not as a directory.
uint32_t kind_of(ULONG attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return QRV_KIND_LINK;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return QRV_KIND_DIRECTORY;
  return QRV_KIND_FILE;
}

// The kind, size, modification time, change time and writable fields of a
// full answer.
void take_common(qrv_file_info& local, ULONG attributes, LARGE_INTEGER end_of_file, LARGE_INTEGER last_write,
                 LARGE_INTEGER change) {
  local.bytes = static_cast<uint64_t>(end_of_file.QuadPart);
  local.modified = unix_time(last_write.QuadPart);
  local.changed = unix_time(change.QuadPart);
  local.kind = kind_of(attributes);
  local.writable = (attributes & FILE_ATTRIBUTE_READONLY) ? 0 : 1;
}

// The change time is valid when the file system keeps one (FAT does not)
// and the record has room for it.
void fill_record(qrv_file_info* record, qrv_file_info const& local) {
  qrv_file_info copy = local;
  // The copy below covers the size field too, so the caller's own value is put in first and
  // survives.
  copy.size = record->size;
  if (copy.changed != 0 && record->size >= offsetof(qrv_file_info, changed) + sizeof copy.changed)
    copy.valid |= QRV_INFO_CHANGED;
  uint64_t size = record->size < sizeof copy ? record->size : sizeof copy;
  std::memcpy(record, &copy, size);
}

// An absent name is an answer, not an error: the record says there is nothing there, and kind is
// the one field marked valid.
void fill_absent(qrv_file_info* record) {
  qrv_file_info local{};
  local.valid = QRV_INFO_KIND;
  local.kind = QRV_KIND_NONE;
  fill_record(record, local);
}

// Asks the system for the serial of the volume that holds h. False means unknown, and callers then
// leave out the identity.
bool volume_serial(HANDLE h, uint64_t* serial) {
  alignas(8) char buffer[64];
  IO_STATUS_BLOCK io;
  NTSTATUS status = NtQueryVolumeInformationFile(h, &io, buffer, sizeof buffer, nt::fs_class(nt::FS_VOLUME));
  // An overflow only means that the volume label, which comes last, did not fit; the serial lies
  // in the fixed part before it and has been written.
  if (status < 0 && status != nt::BUFFER_OVERFLOW) return false;
  *serial = reinterpret_cast<nt::FsVolumeInfo*>(buffer)->serial;
  return true;
}

// The NT name of an open object (device and path, "\Device\HarddiskVolume3\a"
// or under Wine "\??\Z:\a"), at most 4095 units; 0 when the system gives none.
uint32_t object_name(HANDLE h, wchar_t* out) {
  // Room for the string header and 4096 units of text, since the system puts the text in the same
  // buffer and points the header at it. The text must be copied out before this function returns.
  alignas(8) char buffer[sizeof(UNICODE_STRING) + 4096 * sizeof(wchar_t)];
  ULONG returned = 0;
  NTSTATUS status = NtQueryObject(h, ObjectNameInformation, buffer, sizeof buffer, &returned);
  if (status < 0) return 0;
  auto const* name = reinterpret_cast<UNICODE_STRING const*>(buffer);
  uint32_t units = name->Length / sizeof(wchar_t);
  // The limit of 4095 keeps the result within the 4096-unit arrays of the callers. The text is not
  // terminated, so they must go by the returned count.
  if (units == 0 || units > 4095 || name->Buffer == nullptr) return 0;
  std::memcpy(out, name->Buffer, units * sizeof(wchar_t));
  return units;
}

// The volume serial of a directory handle and the NT name the directory had
// when it was asked. The volume query is slow (under Wine it goes to the mount
// manager, a process of its own), and a stat asks it of every file. An object
// whose NT name starts with the directory's lies on the same device, hence on
// the same volume, whatever path led there: a junction or mount point crossed
// on the way shows in the name. A renamed directory only makes the name miss.
// Only local devices take the name: a share can hold another of the server's
// volumes under the same name on this side. What a handle's entry says holds
// while the handle is open; entries are keyed by the runtime handle with its
// generation, so a closed handle's entry never answers for a reused value, and
// closing the directory drops it.
struct DirVolume {
  // The runtime handle, or 0 for an empty slot.
  uint64_t key;
  uint64_t serial;
  bool serial_known;
  wchar_t* name;  // null when objects beneath cannot be told by their name
  // Length of name without its terminator. It is 0 when there is no name, which serial_beneath
  // uses as its test.
  uint32_t units;
};

// One entry per slot and no chaining: directories that fall on the same slot push each other out.
// That costs a repeated query, not a wrong answer, because readers compare the key.
constexpr uint32_t DIR_VOLUME_SLOTS = 256;
SRWLOCK dir_volumes_lock = SRWLOCK_INIT;
DirVolume dir_volumes[DIR_VOLUME_SLOTS];

// Windows handle values are multiples of 4, so dividing first spreads neighbours over neighbouring
// slots. Low halves 4 and 0x404 (1028) both land in slot 1, as 1028 / 4 is 257 and 257 modulo 256
// is 1. The caller holds dir_volumes_lock.
DirVolume& dir_volume_slot(qrv_dir directory) {
  uint64_t low = directory & 0xFFFFFFFF;
  return dir_volumes[(low / 4) % DIR_VOLUME_SLOTS];
}

// qrv_free is told the size, which must equal the one dir_volume allocated: the units plus the
// terminator, two bytes each.
void free_name(wchar_t* name, uint32_t units) {
  if (name != nullptr) qrv_free(name, (units + 1) * sizeof(wchar_t), 8);
}

void dir_volume_forget(qrv_dir directory) {
  DirVolume old{};
  AcquireSRWLockExclusive(&dir_volumes_lock);
  DirVolume& slot = dir_volume_slot(directory);
  // The slot may by now belong to another directory that pushed this one out; that entry must
  // stay.
  if (slot.key == directory) {
    old = slot;
    slot = DirVolume{};
  }
  ReleaseSRWLockExclusive(&dir_volumes_lock);
  // Freed after the lock is released. The slot was emptied under it, so no reader can still reach
  // this name.
  free_name(old.name, old.units);
}

// A copy of directory's entry (its Windows handle dir), made first when it
// is not there; its name is not copied.
DirVolume dir_volume(qrv_dir directory, HANDLE dir) {
  DirVolume found{};
  AcquireSRWLockShared(&dir_volumes_lock);
  if (dir_volume_slot(directory).key == directory) found = dir_volume_slot(directory);
  ReleaseSRWLockShared(&dir_volumes_lock);
  if (found.key == directory) return found;
  DirVolume made{directory, 0, false, nullptr, 0};
  made.serial_known = volume_serial(dir, &made.serial);
  FILE_FS_DEVICE_INFORMATION device{};
  IO_STATUS_BLOCK io;
  bool local = NtQueryVolumeInformationFile(dir, &io, &device, sizeof device, nt::fs_class(nt::FS_DEVICE)) >= 0 &&
               (device.Characteristics & nt::REMOTE_DEVICE) == 0 &&
               device.DeviceType != FILE_DEVICE_NETWORK_FILE_SYSTEM;
  wchar_t path[4096];
  // A name is of use only with a serial to go with it, so named entries have a known serial.
  // serial_within relies on this and hands out the serial without checking serial_known.
  uint32_t units = made.serial_known && local ? object_name(dir, path) : 0;
  if (units != 0) {
    made.name = reinterpret_cast<wchar_t*>(qrv_alloc((units + 1) * sizeof(wchar_t), 8));
    if (made.name != nullptr) {
      std::memcpy(made.name, path, units * sizeof(wchar_t));
      made.name[units] = 0;
      made.units = units;
    }
  }
  DirVolume old{};
  AcquireSRWLockExclusive(&dir_volumes_lock);
  DirVolume& slot = dir_volume_slot(directory);
  // Whatever the slot held is taken out, be it another directory or the same one entered by a
  // second thread, and its name is freed once the lock is gone.
  old = slot;
  slot = made;
  ReleaseSRWLockExclusive(&dir_volumes_lock);
  free_name(old.name, old.units);
  // The slot owns the name, and another thread may free it at any moment from here on. The
  // returned copy keeps units, which still tells whether a name was stored.
  made.name = nullptr;
  return made;
}

// The serial of dir's own volume.
bool dir_serial(qrv_dir directory, HANDLE dir, uint64_t* serial) {
  DirVolume entry = dir_volume(directory, dir);
  *serial = entry.serial;
  return entry.serial_known;
}

// True when the NT name path (units long) is the entry's directory or lies
// beneath it. The caller holds dir_volumes_lock.
bool named_within(wchar_t const* path, uint32_t units, DirVolume const& slot) {
  uint32_t n = slot.units;
  if (slot.name == nullptr || units < n ||
      CompareStringOrdinal(path, static_cast<int>(n), slot.name, static_cast<int>(n), TRUE) != CSTR_EQUAL)
    return false;
  // The last case is a directory whose own name ends in a separator, such as a volume root: there
  // the separator is already part of the compared text.
  return units == n || path[n] == L'\\' || slot.name[n - 1] == L'\\';
}

// The serial of a directory still open whose entry's name holds path (units
// long): directory's own entry first, then any other.
bool serial_within(wchar_t const* path, uint32_t units, qrv_dir directory, uint64_t* serial) {
  bool found = false;
  // Held over the whole search because named_within reads the names in the slots, which are freed
  // after they have been replaced under the exclusive lock.
  AcquireSRWLockShared(&dir_volumes_lock);
  DirVolume const& own = dir_volume_slot(directory);
  if (directory != 0 && own.key == directory && named_within(path, units, own)) {
    found = true;
    *serial = own.serial;
  }
  for (uint32_t i = 0; !found && i < DIR_VOLUME_SLOTS; ++i) {
    DirVolume const& slot = dir_volumes[i];
    // An entry counts only while its handle still decodes; after a close, the name might stand for
    // something else.
    if (slot.key != 0 && handle_decode(slot.key) != nullptr && named_within(path, units, slot)) {
      found = true;
      *serial = slot.serial;
    }
  }
  ReleaseSRWLockShared(&dir_volumes_lock);
  return found;
}

// The serial of the volume of h, an object just opened under directory (0
// when no directory is known). A directory gets its entry at its first
// object that no other entry covers.
bool serial_beneath(qrv_dir directory, HANDLE dir, HANDLE h, uint64_t* serial) {
  wchar_t path[4096];
  uint32_t units = object_name(h, path);
  if (units != 0) {
    if (serial_within(path, units, directory, serial)) return true;
    // The second search may still miss, for instance when a junction led to another volume and h's
    // name does not begin with the directory's. The serial must then come from h, not from the
    // directory.
    if (dir != nullptr && dir_volume(directory, dir).units != 0 && serial_within(path, units, directory, serial))
      return true;
  }
  return volume_serial(h, serial);
}

// directory and dir: what h was opened under, if known (serial_beneath).
int32_t file_info_of(HANDLE h, qrv_file_info* record, qrv_dir directory = 0, HANDLE dir = nullptr) {
  qrv_file_info local{};
  bool have_id = false;
  uint64_t id = 0;
  bool done = false;
  if (!skip_stat_of_handle.load()) {
    nt::StatInfo stat{};
    IO_STATUS_BLOCK io;
    NTSTATUS status = NtQueryInformationFile(h, &io, &stat, sizeof stat, nt::file_class(nt::CLASS_STAT));
    if (status >= 0) {
      take_common(local, stat.attributes, stat.end_of_file, stat.last_write, stat.change);
      id = static_cast<uint64_t>(stat.file_id.QuadPart);
      have_id = true;
      done = true;
    } else if (status == nt::NOT_IMPLEMENTED || status == nt::INVALID_INFO_CLASS) {
      skip_stat_of_handle.store(true);
    }
  }
  if (!done) {
    nt::BasicInfo basic{};
    nt::StandardInfo standard{};
    IO_STATUS_BLOCK io;
    NTSTATUS status = NtQueryInformationFile(h, &io, &basic, sizeof basic, nt::file_class(nt::CLASS_BASIC));
    if (status < 0) return nt_error_status(status);
    status = NtQueryInformationFile(h, &io, &standard, sizeof standard, nt::file_class(nt::CLASS_STANDARD));
    if (status < 0) return nt_error_status(status);
    take_common(local, basic.attributes, standard.end_of_file, basic.last_write, basic.change);
    LARGE_INTEGER internal{};
    // Here the file id is optional: without it the record is still filled, just without an
    // identity.
    if (NtQueryInformationFile(h, &io, &internal, sizeof internal, nt::file_class(nt::CLASS_INTERNAL)) >= 0) {
      id = static_cast<uint64_t>(internal.QuadPart);
      have_id = true;
    }
  }
  local.valid = QRV_INFO_KIND | QRV_INFO_SIZE | QRV_INFO_MODIFIED | QRV_INFO_WRITABLE;
  uint64_t serial = 0;
  // An index means something only within its volume, so the two are given together or not at all.
  if (have_id && serial_beneath(directory, dir, h, &serial)) {
    local.volume = serial;
    local.index = id;
    local.valid |= QRV_INFO_IDENTITY;
  }
  fill_record(record, local);
  return QRV_OK;
}

// The outcome of a query by name: the record is filled, the name does not exist, or the question
// could not be settled and the caller has to open the file. Errors other than absence count as
// slow, so that the open reports them.
enum class ByName { answered, absent, slow };

// Asks for the file's facts without opening a handle. Two classes are tried: the newer one, which
// brings the volume serial along, and then the older one, for which the serial must come from the
// directory.
ByName info_by_name(qrv_dir directory, HANDLE dir, char const* name, uint64_t length, uint64_t flags, uint32_t wanted,
                    qrv_file_info* record) {
  // Threads that arrive together may each look up the entry, but they find the same address. It is
  // stored before the state, so a thread that sees 1 also sees the pointer.
  if (by_name_state.load() == 0) {
    query_by_name = reinterpret_cast<QueryByName>(win_optional_entry(L"ntdll.dll", "NtQueryInformationByName"));
    by_name_state.store(query_by_name != nullptr ? 1 : 2);
  }
  if (by_name_state.load() != 1) return ByName::slow;
  WidePath wide;
  win_path_to_wide(&wide, name, length);
  if (!wide.valid) return ByName::slow;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &wide.string, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io;
  qrv_file_info local{};
  bool follow = (flags & QRV_INFO_NOFOLLOW) == 0;
  if (!skip_stat_basic.load()) {
    nt::StatBasicInfo basic{};
    NTSTATUS status = query_by_name(&attributes, &io, &basic, sizeof basic, nt::file_class(nt::CLASS_STAT_BASIC));
    if (status >= 0) {
      // The query describes the link itself. A caller who wants the target must take the path that
      // opens the name and follows it.
      if (follow && (basic.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return ByName::slow;
      take_common(local, basic.attributes, basic.end_of_file, basic.last_write, basic.change);
      local.valid = 15;
      // A file id of 0 is taken as no id, so the record then goes without volume and index.
      if (basic.file_id.QuadPart != 0) {
        local.volume = static_cast<uint64_t>(basic.volume_serial.QuadPart);
        local.index = static_cast<uint64_t>(basic.file_id.QuadPart);
        local.valid = 31;
      }
      fill_record(record, local);
      return ByName::answered;
    }
    if (status == nt::NOT_IMPLEMENTED || status == nt::INVALID_INFO_CLASS) {
      skip_stat_basic.store(true);
    } else if (status != nt::INVALID_PARAMETER && status != nt::NOT_SUPPORTED) {
      int32_t mapped = nt_error_status(status);
      return is_absence(mapped) ? ByName::absent : ByName::slow;
    }
  }
  nt::StatInfo stat{};
  NTSTATUS status = query_by_name(&attributes, &io, &stat, sizeof stat, nt::file_class(nt::CLASS_STAT));
  if (status < 0) {
    if (nt::class_refused(status)) return ByName::slow;
    int32_t mapped = nt_error_status(status);
    return is_absence(mapped) ? ByName::absent : ByName::slow;
  }
  if (follow && (stat.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return ByName::slow;
  take_common(local, stat.attributes, stat.end_of_file, stat.last_write, stat.change);
  local.valid = 15;
  if (wanted & QRV_INFO_IDENTITY) {
    bool separators = std::memchr(name, '/', length) != nullptr || std::memchr(name, '\\', length) != nullptr;
    // A path with several components may cross a junction or mount point onto another volume, so
    // the directory's serial proves nothing about its end. A single component lies on the
    // directory's own volume.
    if (separators) return ByName::slow;
    uint64_t serial = 0;
    if (stat.file_id.QuadPart != 0 && dir_serial(directory, dir, &serial)) {
      local.volume = serial;
      local.index = static_cast<uint64_t>(stat.file_id.QuadPart);
      local.valid = 31;
    }
  }
  fill_record(record, local);
  return ByName::answered;
}

// The final path of an open object, without the long-path prefix; a share
// reads \\server\share\... Answers the units, 0 on failure.
DWORD final_path(HANDLE h, wchar_t* out) {
  wchar_t path[4096];
  DWORD units = GetFinalPathNameByHandleW(h, path, 4096, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // A count of 4096 or more is the size the call would have needed, not a length written, so it is
  // a failure here.
  if (units == 0 || units >= 4096) return 0;
  wchar_t const* from = path;
  DWORD n = units;
  // Eight units of prefix give way to two backslashes, hence n - 6. "\\?\UNC\srv\pub" has 15 units
  // and becomes "\\srv\pub" with 9. This test must come before the shorter prefix, which also
  // matches such a path and would leave "UNC\srv\pub".
  if (n >= 8 && std::wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
    out[0] = L'\\';
    out[1] = L'\\';
    std::memcpy(out + 2, path + 8, (n - 8) * sizeof(wchar_t));
    out[n - 6] = 0;
    return n - 6;
  }
  if (n >= 4 && std::wcsncmp(path, L"\\\\?\\", 4) == 0) {
    from += 4;
    n -= 4;
  }
  std::memcpy(out, from, n * sizeof(wchar_t));
  out[n] = 0;
  return n;
}

// The listing must already be out of the chain and not busy, since nothing stops another thread
// from using it here.
void free_listing(Listing* listing) {
  CloseHandle(listing->handle);
  qrv_free(listing, sizeof(Listing), 8);
}

// The caller holds listings_lock exclusively. Walking the pointers to the links spares a special
// case for the head of the chain; a listing that is not there changes nothing.
void unlink_listing(Listing* listing) {
  for (Listing** at = &listings; *at != nullptr; at = &(*at)->next) {
    if (*at == listing) {
      *at = listing->next;
      return;
    }
  }
}

// Tries a lock of one byte at offset 0 on the first preopened directory and remembers the outcome
// for the process. Only QRV_ENOSYS counts as missing; a refusal for another reason, or no
// preopened directory to try, leaves locks reported as working.
bool locks_available() {
  if (locks_state.load() == 0) {
    int state = 1;
    qrv_dir first = 0;
    if (qrv_fs_preopen_count() > 0 && qrv_fs_preopen(0, &first, nullptr, 0, nullptr) == QRV_OK) {
      HANDLE h = handle_decode(first);
      LARGE_INTEGER at{}, size;
      size.QuadPart = 1;
      int32_t status = lock_range(h, at, size, true, true);
      if (status == QRV_OK) unlock_range(h, at, size);
      if (status == QRV_ENOSYS) state = 2;
    }
    locks_state.store(state);
  }
  return locks_state.load() == 1;
}

// Tells whether a Unix-domain socket can be made by making one and closing it. The entries are
// looked up at run time, so a system without the library or one of the functions simply answers
// no.
bool local_sockets_available() {
  if (sockets_state.load() == 0) {
    int state = 2;
    using Startup = int(WINAPI*)(WORD, void*);
    using Socket = uint64_t(WINAPI*)(int, int, int, void*, unsigned, DWORD);
    using Close = int(WINAPI*)(uint64_t);
    auto startup = reinterpret_cast<Startup>(win_optional_entry(L"ws2_32.dll", "WSAStartup"));
    auto make = reinterpret_cast<Socket>(win_optional_entry(L"ws2_32.dll", "WSASocketW"));
    auto close = reinterpret_cast<Close>(win_optional_entry(L"ws2_32.dll", "closesocket"));
    // WSAStartup writes its description of the library here; nothing reads it afterwards.
    alignas(8) char data[512];
    if (startup != nullptr && make != nullptr && close != nullptr && startup(0x0202, data) == 0) {
      uint64_t s = make(1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, nullptr, 0, 0x01 /* overlapped */);
      // All bits set is the invalid socket value; 0 would not mark a failure.
      if (s != ~uint64_t{0}) {
        close(s);
        state = 1;
      }
    }
    sockets_state.store(state);
  }
  return sockets_state.load() == 1;
}

// Opens the source under its directory and renames it through that handle. With replace false, an
// existing target gives QRV_EEXIST and stays as it is.
int32_t rename_names(qrv_dir from_directory, char const* from_name, uint64_t from_length, qrv_dir to_directory,
                     char const* to_name, uint64_t to_length, bool replace) {
  HANDLE from = handle_decode(from_directory);
  HANDLE to = handle_decode(to_directory);
  if (from == nullptr || to == nullptr || !relative_name_valid(from_name, from_length) ||
      !relative_name_valid(to_name, to_length))
    return QRV_EINVAL;
  // A rename changes both directories, so either one being read-only is enough to refuse it.
  if ((grant_find(from) & QRV_RIGHT_READ_ONLY) || (grant_find(to) & QRV_RIGHT_READ_ONLY)) return QRV_EACCES;
  HANDLE source = nullptr;
  // DELETE is the right a rename needs on the source. FILE_OPEN_REPARSE_POINT makes the rename act
  // on a link itself instead of the thing it points to.
  NTSTATUS status = nt_open_under(from, from_name, from_length, DELETE | SYNCHRONIZE, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | SYNC, &source);
  if (status < 0) return nt_error_status(status);
  // A target deeper than one component under a granted directory is named
  // relative to its parent, opened (and checked to lie inside the grant)
  // first.
  HANDLE target_root = to;
  HANDLE target_parent = nullptr;
  char const* leaf = to_name;
  uint64_t leaf_length = to_length;
  if (grant_registered(to)) {
    // The split is the position just after the last separator. For "a/b/c" it is 4: the parent is
    // the first 3 characters, "a/b", and the leaf is "c". A single component gives 0 and stays
    // relative to the directory itself.
    uint64_t split = last_separator(to_name, to_length);
    if (split > 0) {
      status = nt_open_under(to, to_name, split - 1, FILE_TRAVERSE | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE | SYNC,
                             &target_parent);
      if (status < 0) {
        CloseHandle(source);
        return nt_error_status(status);
      }
      target_root = target_parent;
      leaf = to_name + split;
      leaf_length = to_length - split;
    }
  }
  WidePath wide;
  win_path_to_wide(&wide, leaf, leaf_length);
  int32_t result = QRV_OK;
  if (!wide.valid) {
    result = QRV_EINVAL;
  } else {
    // 8216 bytes are 24 for the fixed part and 8192 for a name of 4096 units. On the heap, because
    // rename_names already keeps a WidePath on its stack.
    auto* info = reinterpret_cast<nt::RenameInfo*>(qrv_alloc(8216, 8));
    if (info == nullptr) {
      result = QRV_ENOMEM;
    } else {
      std::memset(info, 0, 8216);
      info->replace = replace ? TRUE : FALSE;
      info->root = target_root;
      info->name_length = wide.string.Length;
      std::memcpy(info->name, wide.text, wide.string.Length);
      IO_STATUS_BLOCK io;
      status = NtSetInformationFile(source, &io, info, wide.string.Length + 24, nt::file_class(nt::CLASS_RENAME));
      qrv_free(info, 8216, 8);
      if (!replace && status == nt::OBJECT_NAME_COLLISION)
        result = QRV_EEXIST;
      else
        result = nt_error_status(status);
    }
  }
  // From here on every path comes through, so both handles are closed whether or not the rename
  // took place.
  CloseHandle(source);
  if (target_parent != nullptr) CloseHandle(target_parent);
  // Both names have changed their state: the old one is gone and the new one exists. After a
  // failure neither has, so nothing is noted.
  if (result == QRV_OK) {
    note_change(from, from_name, from_length);
    note_change(to, to_name, to_length);
  }
  return result;
}

// Returns one entry per call, refilling the buffer when it runs out. It claims the listing, reads
// without the lock, and gives it back or frees it at the end. Reaching the end answers QRV_OK with
// the reference set to 0 and an empty name; a further call with that 0 gives QRV_EINVAL.
int32_t list_next(qrv_dir directory, uint64_t* listing_ref, char* buffer, uint64_t capacity, uint64_t* name_length,
                  int32_t* kind, uint32_t wanted, qrv_file_info* record) {
  HANDLE dir = handle_decode(directory);
  if (dir == nullptr || listing_ref == nullptr || *listing_ref == 0) return QRV_EINVAL;
  auto* listing = reinterpret_cast<Listing*>(*listing_ref);
  // The address is only compared with the chain until it is found there, so a number that belongs
  // to no listing is refused without being read through. The search starts afresh after each wait,
  // because the listing may have been freed meanwhile.
  for (;;) {
    AcquireSRWLockExclusive(&listings_lock);
    Listing* found = listings;
    while (found != nullptr && found != listing) found = found->next;
    if (found == nullptr || found->dir != dir || found->closing) {
      ReleaseSRWLockExclusive(&listings_lock);
      return QRV_EINVAL;
    }
    if (!found->busy) {
      found->busy = 1;
      ReleaseSRWLockExclusive(&listings_lock);
      break;
    }
    ReleaseSRWLockExclusive(&listings_lock);
    SwitchToThread();
  }
  int32_t result = QRV_OK;
  bool finished = false;
  for (;;) {
    if (listing->offset >= listing->valid_bytes) {
      IO_STATUS_BLOCK io{};
      NTSTATUS status = NtQueryDirectoryFile(listing->handle, nullptr, nullptr, nullptr, &io, listing->entries,
                                             sizeof listing->entries, nt::file_class(listing->klass), FALSE, nullptr,
                                             listing->restart);
      // The class may change only before the first answer, as records of two layouts must not mix
      // within one scan. restart stays true for the second try, so the plain class begins at the
      // first entry.
      if (status < 0 && listing->restart && listing->klass == nt::CLASS_ID_FULL_DIRECTORY &&
          nt::class_refused(status)) {
        listing->klass = nt::CLASS_DIRECTORY;
        continue;
      }
      listing->restart = false;
      // The end and a real error both finish the listing, which is then freed below; after an
      // error the caller must begin a new one.
      if (status < 0) {
        result = status == nt::NO_MORE_FILES ? QRV_OK : nt_error_status(status);
        finished = true;
        break;
      }
      listing->valid_bytes = io.Information == 0 ? sizeof listing->entries : static_cast<uint32_t>(io.Information);
      listing->offset = 0;
    }
    char* at = listing->entries + listing->offset;
    ULONG next, attributes, name_bytes;
    const WCHAR* name;
    LARGE_INTEGER end_of_file, last_write, change, file_id{};
    // Both classes carry these fields; only the full one has the file id.
    auto take = [&](auto const* e) {
      next = e->next;
      attributes = e->attributes;
      name_bytes = e->name_length;
      name = e->name;
      end_of_file = e->end_of_file;
      last_write = e->last_write;
      change = e->change;
    };
    if (listing->klass == nt::CLASS_ID_FULL_DIRECTORY) {
      auto* e = reinterpret_cast<nt::IdFullDirectoryInfo*>(at);
      take(e);
      file_id = e->file_id;
    } else {
      take(reinterpret_cast<nt::DirectoryInfo*>(at));
    }
    // next is the distance to the following record, and 0 marks the last one. Then offset goes to
    // the end of the valid bytes, so the next round queries again. This happens before an entry
    // can be skipped; otherwise the same record would come up for ever.
    listing->offset = next == 0 ? listing->valid_bytes : listing->offset + next;
    uint64_t units = name_bytes / 2;
    if (is_dot_entry(name, units)) continue;
    // Room for any name the interface can name; a longer one could not be
    // used and is passed over rather than returned cut.
    char utf8[4096];
    uint64_t size = win_wide_to_utf8(name, units, utf8, sizeof utf8, false);
    if (units > 0 && size == 0) continue;
    // The entry is already used up, so a capacity too small for the name does not bring it back
    // with the next call. name_length gives the size of the whole name.
    copy_text(utf8, size, buffer, capacity);
    if (name_length != nullptr) *name_length = size;
    uint32_t entry_kind = kind_of(attributes);
    if (kind != nullptr) *kind = static_cast<int32_t>(entry_kind);
    if (record != nullptr) {
      qrv_file_info local{};
      local.valid = QRV_INFO_KIND;
      local.kind = entry_kind;
      if (wanted & QRV_INFO_SIZE) {
        local.bytes = static_cast<uint64_t>(end_of_file.QuadPart);
        local.valid |= QRV_INFO_SIZE;
      }
      if (wanted & QRV_INFO_MODIFIED) {
        local.modified = unix_time(last_write.QuadPart);
        local.valid |= QRV_INFO_MODIFIED;
      }
      // No valid bit is set here, because fill_record adds it when the time is not 0 and the
      // record has room.
      if (wanted & QRV_INFO_CHANGED) local.changed = unix_time(change.QuadPart);
      if (wanted & QRV_INFO_WRITABLE) {
        local.writable = (attributes & FILE_ATTRIBUTE_READONLY) ? 0 : 1;
        local.valid |= QRV_INFO_WRITABLE;
      }
      // The plain class has no file id, so its entries go without an identity and a caller who
      // needs one has to ask for the name itself.
      if ((wanted & QRV_INFO_IDENTITY) && listing->klass == nt::CLASS_ID_FULL_DIRECTORY && listing->serial_known &&
          file_id.QuadPart != 0) {
        local.volume = listing->serial;
        local.index = static_cast<uint64_t>(file_id.QuadPart);
        local.valid |= QRV_INFO_IDENTITY;
      }
      fill_record(record, local);
    }
    break;
  }
  // Giving the listing back and deciding about its release happen under one lock. qrv_fs_close_dir
  // thus either sees busy and sets closing in time for this test, or finds the listing idle and
  // frees it itself.
  AcquireSRWLockExclusive(&listings_lock);
  listing->busy = 0;
  bool release = finished || listing->closing;
  // Taken out of the chain before the lock is released, so a waiting call no longer finds it and
  // answers QRV_EINVAL.
  if (release) unlink_listing(listing);
  ReleaseSRWLockExclusive(&listings_lock);
  if (release) free_listing(listing);
  if (finished) {
    *listing_ref = 0;
    if (name_length != nullptr) *name_length = 0;
    if (kind != nullptr) *kind = 0;
    if (record != nullptr) fill_absent(record);
  }
  return result;
}

// Asks for attributes alone, which a file opened by others without sharing still allows. With
// reparse the handle is the link itself, without it the thing the link leads to.
int32_t open_for_attributes(HANDLE dir, char const* name, uint64_t length, bool reparse, HANDLE* out) {
  ULONG options = FILE_OPEN_FOR_BACKUP_INTENT | SYNC | (reparse ? FILE_OPEN_REPARSE_POINT : 0);
  return nt_error_status(nt_open_under(dir, name, length, SYNCHRONIZE | FILE_READ_ATTRIBUTES, FILE_OPEN, options, out));
}

// Absolute junction target: targets with a drive or "\\" stand as they are,
// others are resolved against base ("..", never above the drive root).
DWORD combine_target(wchar_t const* base, DWORD base_units, wchar_t const* target, DWORD target_units, wchar_t* out) {
  if ((target_units >= 2 && target[1] == L':') || (target_units >= 2 && target[0] == L'\\' && target[1] == L'\\')) {
    if (target_units > 4095) return 0;
    std::memcpy(out, target, target_units * sizeof(wchar_t));
    out[target_units] = 0;
    return target_units;
  }
  if (base_units > 4095) return 0;
  std::memcpy(out, base, base_units * sizeof(wchar_t));
  DWORD used = base_units;
  DWORD start = 0;
  // Runs one step past the last character, so that the final component is handled like one that
  // ends in a separator.
  for (DWORD i = 0; i <= target_units; ++i) {
    if (i < target_units && target[i] != L'\\' && target[i] != L'/') continue;
    DWORD size = i - start;
    wchar_t const* c = target + start;
    start = i + 1;
    // Doubled or trailing separators and "." add nothing.
    if (size == 0 || (size == 1 && c[0] == L'.')) continue;
    if (size == 2 && c[0] == L'.' && c[1] == L'.') {
      while (used > 3 && out[used - 1] != L'\\') --used;
      // Drops the separator as well, unless what is left is the three units of a drive root:
      // "C:\a" becomes "C:\" and not "C:".
      if (used > 3) --used;
      continue;
    }
    // A drive root already ends in a separator and must not get a second one.
    bool sep = used > 0 && out[used - 1] != L'\\';
    if (used + size + (sep ? 1 : 0) > 4095) return 0;
    if (sep) out[used++] = L'\\';
    std::memcpy(out + used, c, size * sizeof(wchar_t));
    used += size;
  }
  out[used] = 0;
  return used;
}

// A junction stores an absolute path, so a relative target is first resolved against the folder
// that holds the link. The steps are to create an empty directory and then attach the reparse data
// to it.
int32_t make_junction(HANDLE dir, char const* name, uint64_t length, wchar_t const* link_path, DWORD link_units,
                      wchar_t const* target, DWORD target_units) {
  // Cuts link_path down to its parent: "C:\a\link" loses the name first and then the separator,
  // leaving "C:\a".
  DWORD parent_units = link_units;
  while (parent_units > 0 && link_path[parent_units - 1] != L'\\') --parent_units;
  if (parent_units > 0) --parent_units;
  wchar_t absolute[4096];
  DWORD units = combine_target(link_path, parent_units, target, target_units, absolute);
  if (units == 0) return QRV_EINVAL;
  HANDLE h = nullptr;
  // FILE_CREATE fails if the name exists, so an existing directory is not turned into a junction.
  // DELETE is asked for so that discard can remove the new directory again.
  NTSTATUS status =
      nt_open_under(dir, name, length, DELETE | SYNCHRONIZE | FILE_WRITE_ATTRIBUTES, FILE_CREATE,
                    FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | SYNC, &h);
  if (status < 0) return nt_error_status(status);
  // Undoes the creation when a later step fails; otherwise an ordinary empty directory would stay
  // behind under the link's name. The deletion takes effect when the handle is closed.
  auto discard = [&](int32_t result) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    IO_STATUS_BLOCK io;
    NtSetInformationFile(h, &io, &disposition, sizeof disposition, nt::file_class(nt::CLASS_DISPOSITION));
    CloseHandle(h);
    return result;
  };
  // The data sent below takes 4 * units + 28 bytes, and Windows accepts at most 16384 for a
  // reparse point. 4089 units come to exactly 16384, so 4090 is the first length too long.
  if (units >= 4090) return discard(QRV_EINVAL);
  alignas(8) char data[16 + 2 * (4 + 4096 + 1 + 4096 + 1)];
  std::memset(data, 0, sizeof data);
  // Stores a 16-bit number with the low byte first, as the reparse layout wants it.
  auto put16 = [&](int at, uint32_t v) {
    data[at] = static_cast<char>(v & 0xFF);
    data[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  uint32_t tag = TAG_MOUNT_POINT;
  std::memcpy(data, &tag, 4);
  put16(4, 4 * units + 20);
  put16(8, 0);
  put16(10, 2 * units + 8);
  put16(12, 2 * units + 10);
  put16(14, 2 * units);
  auto* names = reinterpret_cast<wchar_t*>(data + 16);
  // The first name, with the NT prefix, is the one the system follows; the second is the one shown
  // to users, which qrv_fs_link_read prefers.
  std::memcpy(names, L"\\??\\", 8);
  std::memcpy(names + 4, absolute, units * 2);
  names[4 + units] = 0;
  std::memcpy(names + 5 + units, absolute, units * 2);
  names[5 + 2 * units] = 0;
  DWORD returned = 0;
  // The total is the data length plus the 8 bytes of header in front of it, which that length does
  // not count.
  if (!DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data, 4 * units + 20 + 8, nullptr, 0, &returned, nullptr))
    return discard(win_error_status(GetLastError()));
  CloseHandle(h);
  note_change(dir, name, length);
  return QRV_OK;
}

}  // namespace
}  // namespace runner::windows

using namespace runner::windows;

extern "C" {

// Opens a directory below another one. When the parent is registered as granted, the new handle
// takes over its grant, so the limits hold further down as well.
qrv_status qrv_fs_open_dir(qrv_dir directory, char const* name, uint64_t name_length, qrv_dir* opened) {
  HANDLE dir = handle_decode(directory);
  if (dir == nullptr || opened == nullptr || !relative_name_valid(name, name_length)) return QRV_EINVAL;
  uint32_t rights = grant_find(dir);
  bool registered = grant_registered(dir);
  // An absence may be remembered only where the grant says the tree does not change; elsewhere the
  // name could have appeared since.
  if ((rights & QRV_RIGHT_UNCHANGING) && known_absent(dir, name, name_length)) {
    journal_record(dir, 'a', name, name_length);
    return QRV_ENOENT;
  }
  HANDLE h = nullptr;
  NTSTATUS status = nt_open_under(dir, name, name_length, FILE_GENERIC_READ | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                  FILE_OPEN, FILE_DIRECTORY_FILE | SYNC, &h);
  if (status < 0) {
    int32_t mapped = nt_error_status(status);
    if (is_absence(mapped)) journal_record(dir, 'a', name, name_length);
    return mapped;
  }
  if (registered) {
    // A handle without its grant must not reach the caller, as later checks would find no limits
    // for it. So a failure here closes it.
    if (!grant_inherit(dir, h, name, name_length)) {
      CloseHandle(h);
      return QRV_ENOMEM;
    }
    journal_record(dir, 's', name, name_length);
  }
  *opened = handle_encode(h);
  return QRV_OK;
}

// Ends what depends on the directory before the handle itself: its listings, its volume entry, its
// grant and its runtime handle.
void qrv_fs_close_dir(qrv_dir directory) {
  HANDLE dir = handle_decode(directory);
  if (dir == nullptr) return;
  Listing* freed = nullptr;
  AcquireSRWLockExclusive(&listings_lock);
  for (Listing** at = &listings; *at != nullptr;) {
    Listing* l = *at;
    if (l->dir != dir) {
      at = &l->next;
      continue;
    }
    // Another thread is reading this listing, so it stays in the chain, marked, and list_next
    // frees it on leaving.
    if (l->busy) {
      l->closing = 1;
      at = &l->next;
      continue;
    }
    *at = l->next;
    // Idle listings are gathered in a chain of their own and closed after the lock is released,
    // which keeps the handle closing out of the locked part.
    l->next = freed;
    freed = l;
  }
  ReleaseSRWLockExclusive(&listings_lock);
  while (freed != nullptr) {
    Listing* next = freed->next;
    free_listing(freed);
    freed = next;
  }
  dir_volume_forget(directory);
  grant_drop(dir);
  handle_retire(dir);
  // Must come last: Windows may give the same value to a new handle at once, and a grant or
  // runtime handle dropped after that would hit the new one.
  CloseHandle(dir);
}

qrv_status qrv_fs_mkdir(qrv_dir directory, char const* name, uint64_t name_length) {
  HANDLE dir = handle_decode(directory);
  if (dir == nullptr || !relative_name_valid(name, name_length)) return QRV_EINVAL;
  if (grant_find(dir) & QRV_RIGHT_READ_ONLY) return QRV_EACCES;
  HANDLE h = nullptr;
  // FILE_CREATE makes an existing name an error instead of opening it. The handle is needed only
  // for the creation and is closed at once.
  NTSTATUS status = nt_open_under(dir, name, name_length, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_CREATE,
                                  FILE_DIRECTORY_FILE | SYNC, &h);
  if (status < 0) return nt_error_status(status);
  CloseHandle(h);
  note_change(dir, name, name_length);
  return QRV_OK;
}

// Removes files, directories and links alike, since the open does not ask for a certain type. A
// link is removed itself, not its target.
qrv_status qrv_fs_remove(qrv_dir directory, char const* name, uint64_t name_length) {
  HANDLE dir = handle_decode(directory);
  if (dir == nullptr || !relative_name_valid(name, name_length)) return QRV_EINVAL;
  if (grant_find(dir) & QRV_RIGHT_READ_ONLY) return QRV_EACCES;
  HANDLE h = nullptr;
  NTSTATUS status = nt_open_under(dir, name, name_length, DELETE | SYNCHRONIZE, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | SYNC, &h);
  if (status < 0) return nt_error_status(status);
  // With POSIX semantics the name disappears when this handle is closed, even if others still have
  // the file open. The classic form keeps the name until the last handle is gone.
  ULONG flags = 3;  // delete, POSIX semantics
  IO_STATUS_BLOCK io;
  status = NtSetInformationFile(h, &io, &flags, sizeof flags, nt::file_class(nt::CLASS_DISPOSITION_EX));
  if (nt::class_refused(status)) {
    // Systems without POSIX deletion (Wine among them) take the classic form.
    FILE_DISPOSITION_INFO disposition{TRUE};
    status = NtSetInformationFile(h, &io, &disposition, sizeof disposition, nt::file_class(nt::CLASS_DISPOSITION));
  }
  // The deletion is carried out at the close, so this must come before the change is noted.
  CloseHandle(h);
  int32_t result = nt_error_status(status);
  if (result == QRV_OK) note_change(dir, name, name_length);
  return result;
}

qrv_status qrv_fs_rename(qrv_dir from_directory, char const* from_name, uint64_t from_length, qrv_dir to_directory,
                         char const* to_name, uint64_t to_length) {
  return rename_names(from_directory, from_name, from_length, to_directory, to_name, to_length, true);
}

qrv_status qrv_fs_rename_flags(qrv_dir from_directory, char const* from_name, uint64_t from_length,
                               qrv_dir to_directory, char const* to_name, uint64_t to_length, uint64_t flags) {
  // Flags 0 replaces an existing target and 1 refuses to; further values are rejected, so a caller
  // does not believe in a flag that has no effect.
  if (flags > 1) return QRV_EINVAL;
  return rename_names(from_directory, from_name, from_length, to_directory, to_name, to_length, flags == 0);
}

// Starts a listing; no entry is read yet. The memory is freed by list_next at the end or on an
// error, or by qrv_fs_close_dir, so a listing given up early lives until its directory is closed.
qrv_status qrv_fs_list_begin(qrv_dir directory, uint64_t* listing_out) {
  HANDLE dir = handle_decode(directory);
  if (dir == nullptr || listing_out == nullptr) return QRV_EINVAL;
  HANDLE h = nullptr;
  NTSTATUS status =
      nt_open_under(dir, "", 0, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE | SYNC, &h);
  if (status < 0) return nt_error_status(status);
  auto* listing = reinterpret_cast<Listing*>(qrv_alloc(sizeof(Listing), 8));
  if (listing == nullptr) {
    CloseHandle(h);
    return QRV_ENOMEM;
  }
  // Clears the fields up to the buffer. The zero offset and valid_bytes make the first list_next
  // run a query before it reads any record.
  std::memset(static_cast<void*>(listing), 0, offsetof(Listing, entries));
  listing->handle = h;
  listing->dir = dir;
  listing->restart = true;
  listing->klass = nt::CLASS_ID_FULL_DIRECTORY;
  listing->serial_known = volume_serial(h, &listing->serial);
  // The listing is complete before it enters the chain, where other threads can find it.
  AcquireSRWLockExclusive(&listings_lock);
  listing->next = listings;
  listings = listing;
  ReleaseSRWLockExclusive(&listings_lock);
  *listing_out = reinterpret_cast<uint64_t>(listing);
  journal_record(dir, 'l', "", 0);
  return QRV_OK;
}

qrv_status qrv_fs_list_next(qrv_dir directory, uint64_t* listing, char* buffer, uint64_t capacity,
                            uint64_t* name_length, int32_t* kind) {
  return list_next(directory, listing, buffer, capacity, name_length, kind, 0, nullptr);
}

qrv_status qrv_fs_list_next_info(qrv_dir directory, uint64_t* listing, char* buffer, uint64_t capacity,
                                 uint64_t* name_length, uint32_t fields, qrv_file_info* record) {
  // The record must hold at least 8 bytes; its size is also the limit fill_record copies by.
  if (record == nullptr || record->size <= 7) return QRV_EINVAL;
  return list_next(directory, listing, buffer, capacity, name_length, nullptr, fields, record);
}

// Gives the facts about a name. An absent name is a success with kind QRV_KIND_NONE; error
// statuses are left for names that could not be examined.
qrv_status qrv_fs_info(qrv_dir directory, char const* name, uint64_t name_length, uint64_t flags, uint32_t fields,
                       qrv_file_info* record) {
  HANDLE dir = handle_decode(directory);
  if (dir == nullptr || record == nullptr || record->size <= 7 || !relative_name_valid(name, name_length))
    return QRV_EINVAL;
  uint32_t rights = grant_find(dir);
  bool registered = grant_registered(dir);
  if ((rights & QRV_RIGHT_UNCHANGING) && known_absent(dir, name, name_length)) {
    journal_record(dir, 'a', name, name_length);
    fill_absent(record);
    return QRV_OK;
  }
  // The by-name query cannot tell whether it left the granted tree, so
  // granted directories always take the path that opens the name.
  if (!registered) {
    ByName answer = info_by_name(directory, dir, name, name_length, flags, fields, record);
    if (answer == ByName::answered) return QRV_OK;
    if (answer == ByName::absent) {
      fill_absent(record);
      return QRV_OK;
    }
  }
  HANDLE h = nullptr;
  int32_t status = open_for_attributes(dir, name, name_length, (flags & QRV_INFO_NOFOLLOW) != 0, &h);
  if (is_absence(status)) {
    journal_record(dir, 'a', name, name_length);
    fill_absent(record);
    return QRV_OK;
  }
  if (status != QRV_OK) return status;
  journal_record(dir, 's', name, name_length);
  // Passes the directory along, so that the volume serial can come from its entry instead of a
  // query for each file.
  status = file_info_of(h, record, directory, dir);
  CloseHandle(h);
  return status;
}

qrv_status qrv_fs_file_info(qrv_file file, uint32_t fields, qrv_file_info* record) {
  (void)fields;
  HANDLE h = handle_decode(file);
  if (h == nullptr || record == nullptr || record->size <= 7) return QRV_EINVAL;
  // No directory is known here, so the serial comes from an entry whose name covers the file or
  // from a query on the handle.
  return file_info_of(h, record);
}

// Gives the full path a name leads to, with links followed. Failures are negative; otherwise the
// answer is that of copy_text.
int64_t qrv_fs_resolved_name(qrv_dir directory, char const* name, uint64_t name_length, char* buffer,
                             uint64_t capacity) {
  HANDLE dir = handle_decode(directory);
  if (dir == nullptr || !relative_name_valid(name, name_length)) return -1;
  if ((grant_find(dir) & QRV_RIGHT_UNCHANGING) && known_absent(dir, name, name_length)) {
    journal_record(dir, 'a', name, name_length);
    return -9;
  }
  HANDLE h = nullptr;
  int32_t status = open_for_attributes(dir, name, name_length, false, &h);
  if (status != QRV_OK) {
    if (is_absence(status)) journal_record(dir, 'a', name, name_length);
    return -status;
  }
  journal_record(dir, 's', name, name_length);
  wchar_t path[4096];
  DWORD units = final_path(h, path);
  CloseHandle(h);
  if (units == 0) return -3;
  // One UTF-16 unit takes at most 3 bytes in UTF-8, and 3 * 4096 is 12288, so any path final_path
  // can give fits.
  char utf8[12288];
  uint64_t size = win_wide_to_utf8(path, units, utf8, sizeof utf8, false);
  if (size == 0) return -3;
  return copy_text(utf8, size, buffer, capacity);
}

// Makes a symbolic link, where kind 1 is a directory link and 0 a file link. CreateSymbolicLinkW
// takes no directory handle, so the full path of the link is put together first.
qrv_status qrv_fs_link_create(qrv_dir directory, char const* name, uint64_t name_length, char const* target,
                              uint64_t target_length, uint64_t kind) {
  HANDLE dir = handle_decode(directory);
  if (dir == nullptr || kind > 1 || target == nullptr || target_length == 0 || !relative_name_valid(name, name_length))
    return QRV_EINVAL;
  if ((qrv_fs_props(directory) & QRV_FS_LINKS) == 0) return QRV_ENOSYS;
  if (grant_find(dir) & QRV_RIGHT_READ_ONLY) return QRV_EACCES;
  auto* work = reinterpret_cast<wchar_t*>(qrv_alloc(49152, 8));
  if (work == nullptr) return QRV_ENOMEM;
  wchar_t* link_path = work;           // 8192 units
  wchar_t* target_wide = work + 8192;  // 4096 units
  auto done = [&](int32_t status) {
    qrv_free(work, 49152, 8);
    return status;
  };
  DWORD dir_units = final_path(dir, link_path);
  if (dir_units == 0) return done(win_error_status(GetLastError()));
  WidePath wide_name;
  win_path_to_wide(&wide_name, name, name_length);
  if (!wide_name.valid) return done(QRV_EINVAL);
  DWORD name_units = wide_name.string.Length / 2;
  // Leaves room for the separator and the terminator: 4093 units and these two make 4095.
  if (dir_units + name_units > 4093) return done(QRV_EINVAL);
  link_path[dir_units] = L'\\';
  std::memcpy(link_path + dir_units + 1, wide_name.text, name_units * 2);
  DWORD link_units = dir_units + 1 + name_units;
  link_path[link_units] = 0;
  // The conversion takes an int, so a longer length is refused instead of being cut by the cast.
  // Invalid UTF-8 also gives 0 and ends in QRV_EINVAL.
  int target_units = target_length > 0x7FFFFFFF
                         ? 0
                         : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, target, static_cast<int>(target_length),
                                               target_wide, 4095);
  if (target_units <= 0 || target_units >= 4095) return done(QRV_EINVAL);
  // Separators are turned to backslashes, since the text is stored in the link as it stands and
  // combine_target tests for a leading "\\" in that form.
  for (int i = 0; i < target_units; ++i) {
    if (target_wide[i] == L'/') target_wide[i] = L'\\';
  }
  target_wide[target_units] = 0;
  // 2 lets accounts without the link privilege create links when the system is in developer mode;
  // 1 marks a directory link.
  DWORD flags = 2 | (kind == 1 ? 1 : 0);
  BOOL made = CreateSymbolicLinkW(link_path, target_wide, flags);
  DWORD error = made ? 0 : GetLastError();
  HANDLE h = nullptr;
  if (open_for_attributes(dir, name, name_length, true, &h) == QRV_OK) {
    nt::BasicInfo basic{};
    IO_STATUS_BLOCK io;
    bool is_link = NtQueryInformationFile(h, &io, &basic, sizeof basic, nt::file_class(nt::CLASS_BASIC)) >= 0 &&
                   (basic.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    CloseHandle(h);
    if (is_link) {
      note_change(dir, name, name_length);
      return done(QRV_OK);
    }
  }
  // The call reported success, yet no link is found under the name.
  if (made) return done(QRV_EIO);
  // Without the privilege a directory link can still be made as a junction, which needs none. A
  // junction cannot point to a file, so a file link ends here.
  if (error == ERROR_PRIVILEGE_NOT_HELD) {
    if (kind == 0) return done(QRV_EACCES);
    return done(
        make_junction(dir, name, name_length, link_path, link_units, target_wide, static_cast<DWORD>(target_units)));
  }
  return done(win_error_status(error));
}

// Reads the target text stored in a link without following it. Failures are negative, and a name
// that is not a link gives -1.
int64_t qrv_fs_link_read(qrv_dir directory, char const* name, uint64_t name_length, char* buffer, uint64_t capacity) {
  HANDLE dir = handle_decode(directory);
  if (dir == nullptr || !relative_name_valid(name, name_length)) return -1;
  HANDLE h = nullptr;
  int32_t status = open_for_attributes(dir, name, name_length, true, &h);
  if (status != QRV_OK) return -status;
  // 16384 bytes is the most reparse data Windows keeps for a file.
  auto* data = reinterpret_cast<unsigned char*>(qrv_alloc(16384, 8));
  if (data == nullptr) {
    CloseHandle(h);
    return -4;
  }
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, 16384, &returned, nullptr);
  // Read before CloseHandle, which may set another error.
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  auto done = [&](int64_t result) {
    qrv_free(data, 16384, 8);
    return result;
  };
  if (!ok) return done(error == ERROR_NOT_A_REPARSE_POINT ? -1 : -win_error_status(error));
  auto u16 = [&](int at) { return static_cast<uint32_t>(data[at] | (data[at + 1] << 8)); };
  uint32_t tag = 0;
  std::memcpy(&tag, data, 4);
  // Where the names begin. The symlink layout has a 4-byte flags field that the mount point layout
  // lacks, hence 20 and not 16.
  int header = 0;
  bool relative = false;
  if (tag == TAG_MOUNT_POINT) {
    header = 16;
  } else if (tag == TAG_SYMLINK) {
    header = 20;
    uint32_t link_flags = 0;
    std::memcpy(&link_flags, data + 16, 4);
    relative = link_flags & 1;
  } else {
    return done(-1);
  }
  uint32_t sub_offset = u16(8), sub_length = u16(10), print_offset = u16(12), print_length = u16(14);
  // The offsets come from the disk and are checked against the bytes received. The junction to
  // "C:\a\x" has 52 bytes, and its second name ends at 16 + 22 + 12 = 50.
  if (header + sub_offset + sub_length > returned || header + print_offset + print_length > returned) return done(-3);
  auto const* sub = reinterpret_cast<wchar_t const*>(data + header + sub_offset);
  auto const* print = reinterpret_cast<wchar_t const*>(data + header + print_offset);
  wchar_t const* text;
  uint64_t units;
  // The print name is the readable form. If it is empty, the name the system follows is used,
  // without its NT prefix.
  if (print_length > 0) {
    text = print;
    units = print_length / 2;
  } else {
    text = sub;
    units = sub_length / 2;
    // A relative symlink is a plain path with no NT prefix, so its text stays as stored.
    bool strip = tag == TAG_MOUNT_POINT ? units >= 4 : !relative;
    if (strip && units >= 4 && std::wcsncmp(text, L"\\??\\", 4) == 0) {
      text += 4;
      units -= 4;
    }
  }
  char utf8[12288];
  uint64_t size = win_wide_to_utf8(text, units, utf8, sizeof utf8, true);
  if (units > 0 && size == 0) return done(-3);
  return done(copy_text(utf8, size, buffer, capacity));
}

// Describes what the file system behind a handle can do, together with the rights of its grant. An
// invalid handle gives 0.
uint64_t qrv_fs_props(qrv_handle handle) {
  HANDLE h = handle_decode(handle);
  // The grants the answer reads come with the list; new drives do not
  // change it.
  preopens_fix();
  bool locks = locks_available();
  if (h == nullptr) return 0;
  uint32_t rights = grant_find(h);
  uint64_t bits = 0x0004 | 0x0008 | 0x0040 | 0x0800 | QRV_FS_ATTENUATE;
  if (locks) bits |= QRV_FS_LOCKS;
  if (rights & QRV_RIGHT_READ_ONLY) bits |= QRV_FS_RIGHT_READ_ONLY;
  if (rights & QRV_RIGHT_UNCHANGING) bits |= QRV_FS_RIGHT_UNCHANGING;
  alignas(8) char buffer[144];
  IO_STATUS_BLOCK io;
  NTSTATUS status = NtQueryVolumeInformationFile(h, &io, buffer, sizeof buffer, nt::fs_class(nt::FS_ATTRIBUTE));
  // An overflow means only that the file system's name was cut; the attributes stand before it. On
  // another failure the bits so far are returned without QRV_FS_ATTRIBUTES_READ, so a caller can
  // tell "unknown" from "not supported".
  if (status < 0 && status != nt::BUFFER_OVERFLOW) return bits;
  ULONG attributes = reinterpret_cast<nt::FsAttributeInfo*>(buffer)->attributes;
  bits |= QRV_FS_ATTRIBUTES_READ;
  if (attributes & FILE_CASE_SENSITIVE_SEARCH) bits |= QRV_FS_CASE_SENSITIVE;
  if (attributes & FILE_SUPPORTS_REPARSE_POINTS) {
    // qrv_fs_link_create refuses to work without the links bit, so this test also decides where
    // links can be made.
    bits |= QRV_FS_REPARSE_POINTS | QRV_FS_LINKS;
    // Local sockets need both: they appear in the file system as reparse points, and the system
    // must be able to make them.
    if (local_sockets_available()) bits |= QRV_FS_LOCAL_SOCKETS;
  }
  if (attributes & 0x00000400 /* FILE_SUPPORTS_POSIX_UNLINK_RENAME */) bits |= QRV_FS_POSIX_SEMANTICS;
  if (attributes & FILE_SUPPORTS_OPEN_BY_FILE_ID) bits |= QRV_FS_OPEN_BY_INDEX;
  return bits;
}

}  // extern "C"
