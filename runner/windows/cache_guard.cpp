// qvrun's checks of its cache folders and files. One is the user's own when
// the user (or the Administrators group, which Windows makes the owner of
// what an elevated user creates) owns it and no entry of its access list
// that applies to it lets anyone else but the system and the administrators
// write it. What the runner makes gets a protected access list that names
// the user alone. A volume without access lists answers nothing, and is
// then not refused: the system gives nothing to check.
#include "runner/windows/cache_guard.h"

#include "runner/windows/handles.h"
#include "runner/windows/internal.h"

#include <windows.h>

#include <aclapi.h>

namespace runner::windows {

namespace {

constexpr ACCESS_MASK WRITES = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                               FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The user this process runs as; null when the token does not say.
PSID user_sid() {
  static union {
    TOKEN_USER user;
    unsigned char bytes[256];
  } token_user;
  static PSID const sid = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return PSID{};
    DWORD length = 0;
    BOOL got = GetTokenInformation(token, TokenUser, &token_user, sizeof token_user, &length);
    CloseHandle(token);
    return got ? token_user.user.User.Sid : PSID{};
  }();
  return sid;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Those whose writing a cache of this user can bear: the user, the system
// and the administrators, who could write anything anyway.
bool trusted(PSID sid) {
  PSID user = user_sid();
  return (user != nullptr && EqualSid(sid, user)) || is_well_known(sid, WinLocalSystemSid) ||
         is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinCreatorOwnerSid);
}

char const* fault_of(HANDLE h) {
  if (h == nullptr || user_sid() == nullptr) return nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    return nullptr;
  char const* fault = nullptr;
  if (owner != nullptr && !EqualSid(owner, user_sid()) && !is_well_known(owner, WinBuiltinAdministratorsSid))
    fault = "belongs to another user";
  else if (dacl == nullptr)
    fault = "can be written by other users";  // no access list: everyone may
  for (DWORD i = 0; fault == nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    if ((ace->Mask & WRITES) != 0 && !trusted(&ace->SidStart)) fault = "can be written by other users";
  }
  LocalFree(descriptor);
  return fault;
}

// A protected access list of one entry: the user, with every right, passed
// on to what is made inside (setting it needs READ_CONTROL as well). Wine
// turns such a list into the Unix mode 0770, which lets the file's group
// write it: there the mode the system's umask gave is kept.
void make_private(HANDLE h, bool folder) {
  PSID user = user_sid();
  if (user == nullptr || win_under_wine()) return;
  HANDLE writable = nullptr;
  if (folder) {
    UNICODE_STRING empty{0, 0, nullptr};
    if (nt_open_raw(h, &empty, READ_CONTROL | WRITE_DAC | SYNCHRONIZE, FILE_OPEN,
                    FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE, &writable) < 0)
      return;
  } else {
    writable = reopen_file(h, READ_CONTROL | WRITE_DAC | SYNCHRONIZE);
    if (writable == nullptr) return;
  }
  union {
    ACL acl;
    unsigned char bytes[256];
  } list;
  if (InitializeAcl(&list.acl, sizeof list, ACL_REVISION) &&
      AddAccessAllowedAceEx(&list.acl, ACL_REVISION, folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0,
                            FILE_ALL_ACCESS, user))
    SetSecurityInfo(writable, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                    nullptr, &list.acl, nullptr);
  CloseHandle(writable);
}

char const* folder_fault(qrv_dir directory) { return fault_of(handle_decode(directory)); }
char const* file_fault(qrv_file file) { return fault_of(handle_decode(file)); }
void private_folder(qrv_dir directory) { make_private(handle_decode(directory), true); }
void private_file(qrv_file file) { make_private(handle_decode(file), false); }

}  // namespace

CacheGuard windows_cache_guard() { return {folder_fault, file_fault, private_folder, private_file}; }

}  // namespace runner::windows
