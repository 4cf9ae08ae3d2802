// Directories, listings, links and file information.
//
// Every name is resolved beneath its directory handle. Operations on a name
// itself (make, remove, rename, link) resolve the parent beneath the handle
// and then act on the last component, so a link in the last place is acted
// on, never followed out of the tree.
#include "runtime/linux/internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qrv_linux;

namespace {

struct Listing {
  uint32_t generation = 0;
  bool used = false;
  uint64_t directory = 0;  // the directory handle it was made from
  DIR* stream = nullptr;
};

// Never destroyed: detached threads may still list while the process exits.
std::mutex& listings_lock() {
  static std::mutex* value = new std::mutex;
  return *value;
}
std::vector<Listing>& listings() {
  static std::vector<Listing>* value = new std::vector<Listing>;
  return *value;
}

uint32_t kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return QRV_KIND_DIRECTORY;
  if (S_ISLNK(mode)) return QRV_KIND_LINK;
  return QRV_KIND_FILE;
}

qrv_file_info info_of_stat(const struct stat& st) {
  qrv_file_info info{};
  info.valid =
      QRV_INFO_KIND | QRV_INFO_SIZE | QRV_INFO_MODIFIED | QRV_INFO_WRITABLE | QRV_INFO_IDENTITY | QRV_INFO_EXECUTABLE;
  info.bytes = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    info.modified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  }
  if (st.st_ctim.tv_sec > 0) {
    info.changed = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_ctim.tv_nsec);
    info.valid |= QRV_INFO_CHANGED;
  }
  info.volume = static_cast<uint64_t>(st.st_dev);
  info.index = static_cast<uint64_t>(st.st_ino);
  info.kind = kind_of_mode(st.st_mode);
  info.writable = (st.st_mode & 0222) != 0 ? 1 : 0;
  info.executable = S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 ? 1 : 0;
  return info;
}

qrv_file_info absent_info() {
  qrv_file_info info{};
  info.valid = QRV_INFO_KIND;
  return info;
}

bool record_ok(qrv_file_info const* record) { return record != nullptr && record->size > 7; }

// A record too short for the change time is not told that it holds one.
void fill_info(qrv_file_info* record, qrv_file_info info) {
  if (record->size < offsetof(qrv_file_info, changed) + sizeof info.changed) info.valid &= ~uint32_t{QRV_INFO_CHANGED};
  fill_record(record, info);
}

// Resolves the parent of `path` beneath dirfd; on failure answers the status.
int32_t with_parent(int dirfd, std::string const& path, int& parent, std::string& last) {
  parent = open_parent(dirfd, path, last);
  return parent < 0 ? status_of_resolve_errno(errno) : QRV_OK;
}

// The checks of an operation that changes a name, then its parent resolved
// beneath the directory: the caller acts on `last` in `parent` and closes it.
int32_t changing_name(qrv_dir directory, char const* name, uint64_t name_length, Named& target, int& parent,
                      std::string& last) {
  if (int32_t s = named(directory, name, name_length, true, target); s != QRV_OK) return s;
  return with_parent(target.dirfd, target.path, parent, last);
}

uint64_t listing_handle(size_t index, uint32_t generation) {
  return static_cast<uint64_t>(index + 1) | (static_cast<uint64_t>(generation & 0xFFFFFF) << 32);
}

// Finds the listing of a handle made from `directory`; nullptr when stale.
Listing* find_listing(uint64_t directory, uint64_t handle) {
  uint64_t low = handle & 0xFFFFFFFFu;
  if (low == 0 || low > listings().size() || (handle >> 56) != 0) return nullptr;
  Listing& l = listings()[low - 1];
  if (!l.used || (l.generation & 0xFFFFFF) != ((handle >> 32) & 0xFFFFFF) || l.directory != directory) return nullptr;
  return &l;
}

void end_listing(Listing& l) {
  if (l.stream != nullptr) closedir(l.stream);
  l.stream = nullptr;
  l.used = false;
  ++l.generation;
}

int32_t list_next(qrv_dir directory, uint64_t* listing, char* buffer, uint64_t capacity, uint64_t* name_length,
                  int32_t* kind, uint32_t fields, qrv_file_info* record) {
  if (handle_fd(directory, Kind::dir) < 0 || listing == nullptr || *listing == 0) return QRV_EINVAL;
  std::lock_guard guard(listings_lock());
  Listing* l = find_listing(directory, *listing);
  if (l == nullptr) return QRV_EINVAL;
  while (true) {
    errno = 0;
    dirent* entry = readdir(l->stream);
    if (entry == nullptr) {
      int saved = errno;
      end_listing(*l);
      *listing = 0;
      if (name_length != nullptr) *name_length = 0;
      if (record != nullptr) fill_record(record, absent_info());
      return saved == 0 ? QRV_OK : status_of_errno(saved);
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    int64_t length = copy_text(name, buffer, capacity);
    if (name_length != nullptr) *name_length = static_cast<uint64_t>(length);
    uint32_t entry_kind = entry->d_type == DT_DIR   ? QRV_KIND_DIRECTORY
                          : entry->d_type == DT_LNK ? QRV_KIND_LINK
                                                    : QRV_KIND_FILE;
    struct stat st{};
    bool have_stat = false;
    if (entry->d_type == DT_UNKNOWN || record != nullptr) {
      have_stat = fstatat(dirfd(l->stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (have_stat) entry_kind = kind_of_mode(st.st_mode);
    }
    if (kind != nullptr) *kind = static_cast<int32_t>(entry_kind);
    if (record != nullptr) {
      qrv_file_info info{};
      info.valid = QRV_INFO_KIND;
      info.kind = entry_kind;
      if (have_stat) {
        qrv_file_info full = info_of_stat(st);
        uint32_t wanted = fields & full.valid &
                          (QRV_INFO_SIZE | QRV_INFO_MODIFIED | QRV_INFO_WRITABLE | QRV_INFO_IDENTITY |
                           QRV_INFO_EXECUTABLE | QRV_INFO_CHANGED);
        if ((wanted & QRV_INFO_SIZE) != 0) info.bytes = full.bytes;
        if ((wanted & QRV_INFO_MODIFIED) != 0) info.modified = full.modified;
        if ((wanted & QRV_INFO_WRITABLE) != 0) info.writable = full.writable;
        if ((wanted & QRV_INFO_IDENTITY) != 0) {
          info.volume = full.volume;
          info.index = full.index;
        }
        if ((wanted & QRV_INFO_EXECUTABLE) != 0) info.executable = full.executable;
        if ((wanted & QRV_INFO_CHANGED) != 0) info.changed = full.changed;
        info.valid |= wanted;
      }
      fill_info(record, info);
    }
    return QRV_OK;
  }
}

}  // namespace

extern "C" {

qrv_status qrv_fs_open_dir(qrv_dir directory, char const* name, uint64_t name_length, qrv_dir* opened) {
  if (opened == nullptr) return QRV_EINVAL;
  Named target;
  if (int32_t s = named(directory, name, name_length, false, target); s != QRV_OK) return s;
  auto& [dirfd, path, rights] = target;
  int fd = open_beneath(dirfd, path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return lookup_failed(target, errno);
  if (fd >= MAX_FD) {
    close(fd);
    return QRV_ENOMEM;
  }
  grant_inherit(dirfd, fd, path);
  if (rights != 0) journal_record(dirfd, QRV_JOURNAL_STAT, path);
  *opened = handle_make(fd, Kind::dir);
  return QRV_OK;
}

void qrv_fs_close_dir(qrv_dir directory) {
  if (handle_fd(directory, Kind::dir) < 0) return;
  {
    std::lock_guard guard(listings_lock());
    for (Listing& l : listings()) {
      if (l.used && l.directory == directory) end_listing(l);
    }
  }
  int fd = handle_retire(directory, Kind::dir);
  if (fd < 0) return;
  grant_drop(fd);
  close(fd);
}

qrv_status qrv_fs_mkdir(qrv_dir directory, char const* name, uint64_t name_length) {
  Named target;
  int parent;
  std::string last;
  if (int32_t s = changing_name(directory, name, name_length, target, parent, last); s != QRV_OK) return s;
  auto& [dirfd, path, rights] = target;
  int rc = mkdirat(parent, last.c_str(), 0777);
  int saved = errno;
  close(parent);
  if (rc != 0) return status_of_errno(saved);
  if (rights != 0) journal_record(dirfd, QRV_JOURNAL_WRITE, path);
  return QRV_OK;
}

qrv_status qrv_fs_remove(qrv_dir directory, char const* name, uint64_t name_length) {
  Named target;
  int parent;
  std::string last;
  if (int32_t s = changing_name(directory, name, name_length, target, parent, last); s != QRV_OK) return s;
  auto& [dirfd, path, rights] = target;
  int rc = unlinkat(parent, last.c_str(), 0);
  if (rc != 0 && errno == EISDIR) rc = unlinkat(parent, last.c_str(), AT_REMOVEDIR);
  int saved = errno;
  close(parent);
  if (rc != 0) return saved == EEXIST ? QRV_ENOTEMPTY : status_of_errno(saved);
  if (rights != 0) journal_record(dirfd, QRV_JOURNAL_WRITE, path);
  return QRV_OK;
}

qrv_status qrv_fs_rename_flags(qrv_dir from_directory, char const* from_name, uint64_t from_length,
                               qrv_dir to_directory, char const* to_name, uint64_t to_length, uint64_t flags) {
  int from_fd = handle_fd(from_directory, Kind::dir);
  int to_fd = handle_fd(to_directory, Kind::dir);
  std::string from_path, to_path;
  if (from_fd < 0 || to_fd < 0 || !relative_path(from_name, from_length, from_path) ||
      !relative_path(to_name, to_length, to_path) || flags > QRV_RENAME_NOREPLACE) {
    return QRV_EINVAL;
  }
  uint32_t from_rights = grant_rights(from_fd);
  uint32_t to_rights = grant_rights(to_fd);
  if (((from_rights | to_rights) & QRV_RIGHT_READ_ONLY) != 0) return QRV_EACCES;
  int from_parent, to_parent;
  std::string from_last, to_last;
  if (int32_t s = with_parent(from_fd, from_path, from_parent, from_last); s != QRV_OK) return s;
  if (int32_t s = with_parent(to_fd, to_path, to_parent, to_last); s != QRV_OK) {
    close(from_parent);
    return s;
  }
  int rc = renameat2(from_parent, from_last.c_str(), to_parent, to_last.c_str(),
                     flags == QRV_RENAME_NOREPLACE ? RENAME_NOREPLACE : 0);
  int saved = errno;
  close(from_parent);
  close(to_parent);
  if (rc != 0) return status_of_errno(saved);
  if (from_rights != 0) journal_record(from_fd, QRV_JOURNAL_WRITE, from_path);
  if (to_rights != 0) journal_record(to_fd, QRV_JOURNAL_WRITE, to_path);
  return QRV_OK;
}

qrv_status qrv_fs_rename(qrv_dir from_directory, char const* from_name, uint64_t from_length, qrv_dir to_directory,
                         char const* to_name, uint64_t to_length) {
  return qrv_fs_rename_flags(from_directory, from_name, from_length, to_directory, to_name, to_length,
                             QRV_RENAME_REPLACE);
}

qrv_status qrv_fs_list_begin(qrv_dir directory, uint64_t* listing) {
  int dirfd = handle_fd(directory, Kind::dir);
  if (dirfd < 0 || listing == nullptr) return QRV_EINVAL;
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return status_of_errno(errno);
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    int saved = errno;
    close(fd);
    return status_of_errno(saved);
  }
  uint64_t handle;
  {
    std::lock_guard guard(listings_lock());
    size_t index = 0;
    while (index < listings().size() && listings()[index].used) ++index;
    if (index == listings().size()) listings().emplace_back();
    Listing& l = listings()[index];
    l.used = true;
    l.directory = directory;
    l.stream = stream;
    handle = listing_handle(index, l.generation);
  }
  if (grant_rights(dirfd) != 0) journal_record(dirfd, QRV_JOURNAL_LIST, "");
  *listing = handle;
  return QRV_OK;
}

qrv_status qrv_fs_list_next(qrv_dir directory, uint64_t* listing, char* buffer, uint64_t capacity,
                            uint64_t* name_length, int32_t* kind) {
  return list_next(directory, listing, buffer, capacity, name_length, kind, 0, nullptr);
}

qrv_status qrv_fs_list_next_info(qrv_dir directory, uint64_t* listing, char* buffer, uint64_t capacity,
                                 uint64_t* name_length, uint32_t fields, qrv_file_info* record) {
  if (!record_ok(record)) return QRV_EINVAL;
  return list_next(directory, listing, buffer, capacity, name_length, nullptr, fields, record);
}

qrv_status qrv_fs_info(qrv_dir directory, char const* name, uint64_t name_length, uint64_t flags, uint32_t fields,
                       qrv_file_info* record) {
  (void)fields;
  if (!record_ok(record)) return QRV_EINVAL;
  Named target;
  if (int32_t s = named(directory, name, name_length, false, target); s != QRV_OK) return s;
  auto& [dirfd, path, rights] = target;
  int fd = open_beneath(dirfd, path, O_PATH | ((flags & QRV_INFO_NOFOLLOW) != 0 ? O_NOFOLLOW : 0), 0);
  if (fd < 0) {
    int saved = errno;
    int32_t s = lookup_failed(target, saved);
    if (saved != ENOENT && saved != ENOTDIR) return s;
    fill_record(record, absent_info());
    return QRV_OK;
  }
  struct stat st{};
  int rc = fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  int saved = errno;
  close(fd);
  if (rc != 0) return status_of_errno(saved);
  if (rights != 0) journal_record(dirfd, QRV_JOURNAL_STAT, path);
  fill_info(record, info_of_stat(st));
  return QRV_OK;
}

qrv_status qrv_fs_file_info(qrv_file file, uint32_t fields, qrv_file_info* record) {
  (void)fields;
  int fd = handle_fd(file, Kind::file);
  if (fd < 0) fd = handle_fd(file, Kind::dir);
  if (fd < 0 || !record_ok(record)) return QRV_EINVAL;
  struct stat st{};
  if (fstat(fd, &st) != 0) return status_of_errno(errno);
  fill_info(record, info_of_stat(st));
  return QRV_OK;
}

qrv_status qrv_fs_link_create(qrv_dir directory, char const* name, uint64_t name_length, char const* target,
                              uint64_t target_length, uint64_t kind) {
  if (kind > QRV_LINK_DIRECTORY || target == nullptr || target_length == 0 || target_length > QRV_MAX_NAME) {
    return QRV_EINVAL;
  }
  std::string text(target, target_length);
  if (text.find('\0') != std::string::npos) return QRV_EINVAL;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  Named named_link;
  int parent;
  std::string last;
  if (int32_t s = changing_name(directory, name, name_length, named_link, parent, last); s != QRV_OK) return s;
  auto& [dirfd, path, rights] = named_link;
  int rc = symlinkat(text.c_str(), parent, last.c_str());
  int saved = errno;
  close(parent);
  if (rc != 0) return status_of_errno(saved);
  if (rights != 0) journal_record(dirfd, QRV_JOURNAL_WRITE, path);
  return QRV_OK;
}

int64_t qrv_fs_link_read(qrv_dir directory, char const* name, uint64_t name_length, char* buffer, uint64_t capacity) {
  int dirfd = handle_fd(directory, Kind::dir);
  std::string path;
  if (dirfd < 0 || !relative_path(name, name_length, path)) return negated(QRV_EINVAL);
  int parent;
  std::string last;
  if (int32_t s = with_parent(dirfd, path, parent, last); s != QRV_OK) return negated(s);
  char text[4096];
  ssize_t n = readlinkat(parent, last.c_str(), text, sizeof text);
  int saved = errno;
  close(parent);
  if (n < 0) return negated(status_of_errno(saved));
  if (n >= static_cast<ssize_t>(sizeof text)) return negated(QRV_EIO);
  return copy_text(std::string_view(text, static_cast<size_t>(n)), buffer, capacity);
}

int64_t qrv_fs_resolved_name(qrv_dir directory, char const* name, uint64_t name_length, char* buffer,
                             uint64_t capacity) {
  Named target;
  if (int32_t s = named(directory, name, name_length, false, target); s != QRV_OK) return negated(s);
  auto& [dirfd, path, rights] = target;
  int fd = open_beneath(dirfd, path, O_PATH, 0);
  if (fd < 0) return negated(lookup_failed(target, errno));
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  char text[4096];
  ssize_t n = readlink(proc, text, sizeof text);
  close(fd);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof text)) return negated(QRV_EIO);
  if (rights != 0) journal_record(dirfd, QRV_JOURNAL_STAT, path);
  return copy_text(std::string_view(text, static_cast<size_t>(n)), buffer, capacity);
}

uint64_t qrv_fs_props(qrv_handle handle) {
  int fd = handle_fd(handle, Kind::dir);
  if (fd < 0) fd = handle_fd(handle, Kind::file);
  if (fd < 0) return 0;
  uint64_t bits = QRV_FS_CASE_SENSITIVE | QRV_FS_REPARSE_POINTS | 0x4 | 0x8 | QRV_FS_LINKS | QRV_FS_LOCKS | 0x40 |
                  QRV_FS_ATTRIBUTES_READ | QRV_FS_LOCAL_SOCKETS | QRV_FS_POSIX_SEMANTICS | 0x800 | QRV_FS_ATTENUATE;
  uint32_t rights = grant_rights(fd);
  if ((rights & QRV_RIGHT_READ_ONLY) != 0) bits |= QRV_FS_RIGHT_READ_ONLY;
  if ((rights & QRV_RIGHT_UNCHANGING) != 0) bits |= QRV_FS_RIGHT_UNCHANGING;
  return bits;
}

}  // extern "C"
