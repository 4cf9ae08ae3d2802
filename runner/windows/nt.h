// The few NT system calls, information records and status values of the
// file layer that the mingw-w64 headers do not declare. Layouts are those
// the system defines; only what this layer uses is here.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>

extern "C" {
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, void* apc_context,
                                    PIO_STATUS_BLOCK io, void* buffer, ULONG length, FILE_INFORMATION_CLASS klass,
                                    BOOLEAN single_entry, PUNICODE_STRING file_name, BOOLEAN restart);
NTSTATUS NTAPI NtLockFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, void* apc_context, PIO_STATUS_BLOCK io,
                          PLARGE_INTEGER offset, PLARGE_INTEGER length, ULONG key, BOOLEAN fail_immediately,
                          BOOLEAN exclusive);
NTSTATUS NTAPI NtUnlockFile(HANDLE file, PIO_STATUS_BLOCK io, PLARGE_INTEGER offset, PLARGE_INTEGER length, ULONG key);
}

namespace runner::windows::nt {

inline constexpr NTSTATUS BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
inline constexpr NTSTATUS NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006);
inline constexpr NTSTATUS NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
inline constexpr NTSTATUS INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
inline constexpr NTSTATUS OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS NAME_TOO_LONG = static_cast<NTSTATUS>(0xC0000106);
inline constexpr NTSTATUS ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);

inline constexpr ULONG REMOTE_DEVICE = 0x10;  // FILE_REMOTE_DEVICE of a device's characteristics

// True for the answers that mean "this system does not know the class".
inline bool class_refused(NTSTATUS s) {
  return s == NOT_IMPLEMENTED || s == INVALID_INFO_CLASS || s == INVALID_PARAMETER || s == NOT_SUPPORTED;
}

inline FILE_INFORMATION_CLASS file_class(int value) { return static_cast<FILE_INFORMATION_CLASS>(value); }
inline FS_INFORMATION_CLASS fs_class(int value) { return static_cast<FS_INFORMATION_CLASS>(value); }

enum : int {
  CLASS_DIRECTORY = 1,
  CLASS_BASIC = 4,
  CLASS_STANDARD = 5,
  CLASS_INTERNAL = 6,
  CLASS_ACCESS = 8,
  CLASS_RENAME = 10,
  CLASS_DISPOSITION = 13,
  CLASS_END_OF_FILE = 20,
  CLASS_ID_FULL_DIRECTORY = 38,
  CLASS_DISPOSITION_EX = 64,
  CLASS_STAT = 68,
  CLASS_STAT_BASIC = 77,
  FS_VOLUME = 1,
  FS_SIZE = 3,
  FS_DEVICE = 4,
  FS_ATTRIBUTE = 5,
};

struct BasicInfo {
  LARGE_INTEGER creation;
  LARGE_INTEGER last_access;
  LARGE_INTEGER last_write;
  LARGE_INTEGER change;
  ULONG attributes;
};

struct StandardInfo {
  LARGE_INTEGER allocation;
  LARGE_INTEGER end_of_file;
  ULONG links;
  BOOLEAN delete_pending;
  BOOLEAN directory;
};

struct StatInfo {  // FileStatInformation, 72 bytes
  LARGE_INTEGER file_id;
  LARGE_INTEGER creation;
  LARGE_INTEGER last_access;
  LARGE_INTEGER last_write;
  LARGE_INTEGER change;
  LARGE_INTEGER allocation;
  LARGE_INTEGER end_of_file;
  ULONG attributes;
  ULONG reparse_tag;
  ULONG links;
  ACCESS_MASK access;
};
static_assert(sizeof(StatInfo) == 72);

struct StatBasicInfo {  // FileStatBasicInformation, 104 bytes
  LARGE_INTEGER file_id;
  LARGE_INTEGER creation;
  LARGE_INTEGER last_access;
  LARGE_INTEGER last_write;
  LARGE_INTEGER change;
  LARGE_INTEGER allocation;
  LARGE_INTEGER end_of_file;
  ULONG attributes;
  ULONG reparse_tag;
  ULONG links;
  ULONG device_type;
  ULONG device_characteristics;
  ULONG reserved;
  LARGE_INTEGER volume_serial;
  uint8_t file_id_128[16];
};
static_assert(sizeof(StatBasicInfo) == 104);

struct FsVolumeInfo {
  LARGE_INTEGER creation;
  ULONG serial;
  ULONG label_length;
  BOOLEAN supports_objects;
  WCHAR label[1];
};

struct FsSizeInfo {
  LARGE_INTEGER total_units;
  LARGE_INTEGER available_units;
  ULONG sectors_per_unit;
  ULONG bytes_per_sector;
};

struct FsAttributeInfo {
  ULONG attributes;
  LONG max_component;
  ULONG name_length;
  WCHAR name[1];
};

struct DirectoryInfo {  // FileDirectoryInformation
  ULONG next;
  ULONG index;
  LARGE_INTEGER creation;
  LARGE_INTEGER last_access;
  LARGE_INTEGER last_write;
  LARGE_INTEGER change;
  LARGE_INTEGER end_of_file;
  LARGE_INTEGER allocation;
  ULONG attributes;
  ULONG name_length;
  WCHAR name[1];
};

struct IdFullDirectoryInfo {  // FileIdFullDirectoryInformation
  ULONG next;
  ULONG index;
  LARGE_INTEGER creation;
  LARGE_INTEGER last_access;
  LARGE_INTEGER last_write;
  LARGE_INTEGER change;
  LARGE_INTEGER end_of_file;
  LARGE_INTEGER allocation;
  ULONG attributes;
  ULONG name_length;
  ULONG ea_size;
  LARGE_INTEGER file_id;
  WCHAR name[1];
};

struct RenameInfo {
  BOOLEAN replace;
  HANDLE root;
  ULONG name_length;
  WCHAR name[1];
};

}  // namespace runner::windows::nt
