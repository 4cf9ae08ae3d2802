// Handle tagging, status mapping, relative names and resolution beneath a
// directory: the conventions every area of the Linux runtime layer shares.
//
// The kernel reuses descriptor numbers at once, so a bare number handed out as
// a handle would let a stale handle reach whatever was opened next. Each
// descriptor number therefore has a generation word; a handle carries the
// generation it was made with, and every close bumps it.
#include "runtime/linux/internal.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qrv_linux {
namespace {

// Bits 0-23: generation; bits 24-31: kind. Zero-initialised static storage,
// touched only for the descriptor numbers actually used.
std::atomic<uint32_t> g_slots[MAX_FD];
std::atomic<uint8_t> g_flags[MAX_FD];

constexpr uint32_t GEN_MASK = 0xFFFFFF;

uint32_t slot_kind(uint32_t slot) { return slot >> 24; }

bool decode(uint64_t handle, int& fd, uint32_t& slot) {
  uint64_t low = handle & 0xFFFFFFFFu;
  if (low == 0 || low > static_cast<uint64_t>(MAX_FD) || (handle >> 56) != 0) return false;
  fd = static_cast<int>(low - 1);
  slot = g_slots[fd].load(std::memory_order_acquire);
  return (slot & GEN_MASK) == ((handle >> 32) & GEN_MASK);
}

uint64_t encode(int fd, uint32_t slot) {
  return static_cast<uint64_t>(fd + 1) | (static_cast<uint64_t>(slot & GEN_MASK) << 32);
}

std::atomic<bool> g_force_fallback{false};
std::atomic<bool> g_no_openat2{false};

}  // namespace

uint64_t handle_make(int fd, Kind kind) {
  if (fd < 0 || fd >= MAX_FD) return 0;
  uint32_t slot = g_slots[fd].load(std::memory_order_acquire);
  uint32_t updated = (slot & GEN_MASK) | (static_cast<uint32_t>(kind) << 24);
  g_slots[fd].store(updated, std::memory_order_release);
  g_flags[fd].store(0, std::memory_order_relaxed);
  return encode(fd, updated);
}

int handle_fd(uint64_t handle, Kind kind) {
  int fd = -1;
  uint32_t slot = 0;
  if (!decode(handle, fd, slot) || slot_kind(slot) != static_cast<uint32_t>(kind)) return -1;
  return fd;
}

int stream_fd(uint64_t handle) {
  int fd = -1;
  uint32_t slot = 0;
  if (!decode(handle, fd, slot)) return -1;
  switch (static_cast<Kind>(slot_kind(slot))) {
    case Kind::file:
    case Kind::pipe:
    case Kind::connection:
    case Kind::standard: return fd;
    default: return -1;
  }
}

int handle_retire(uint64_t handle, Kind kind) {
  int fd = -1;
  uint32_t slot = 0;
  if (!decode(handle, fd, slot) || slot_kind(slot) != static_cast<uint32_t>(kind)) return -1;
  uint32_t retired = (slot + 1) & GEN_MASK;
  // Only one of two racing closes of the same handle wins.
  if (!g_slots[fd].compare_exchange_strong(slot, retired, std::memory_order_acq_rel)) return -1;
  g_flags[fd].store(0, std::memory_order_relaxed);
  return fd;
}

uint64_t stream_handle_of(int fd) {
  if (fd < 0 || fd >= MAX_FD) return 0;
  uint32_t slot = g_slots[fd].load(std::memory_order_acquire);
  if (slot_kind(slot) == 0) {
    uint32_t standard = (slot & GEN_MASK) | (static_cast<uint32_t>(Kind::standard) << 24);
    if (g_slots[fd].compare_exchange_strong(slot, standard)) slot = standard;
  }
  return encode(fd, slot);
}

void set_read_shut(int fd, bool shut) {
  if (fd >= 0 && fd < MAX_FD) g_flags[fd].store(shut ? 1 : 0, std::memory_order_relaxed);
}

bool read_shut(int fd) { return fd >= 0 && fd < MAX_FD && g_flags[fd].load(std::memory_order_relaxed) != 0; }

int32_t status_of_errno(int error) {
  switch (error) {
    case 0: return QRV_OK;
    case EINVAL:
    case EBADF:
    case ENAMETOOLONG:
    case EFAULT:
    case ESPIPE:
    case ELOOP:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EISCONN:
    case ENOTSOCK:
    case ENOTCONN:
    case EDESTADDRREQ:
    case ENXIO: return QRV_EINVAL;
    case EAGAIN:
    case EINTR:
    case EINPROGRESS:
    case EALREADY:
    case ETIMEDOUT:
    case EDEADLK: return QRV_EAGAIN;
    case ENOMEM:
    case ENOBUFS: return QRV_ENOMEM;
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case EFBIG:
    case E2BIG: return QRV_ENOSPC;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY: return QRV_EACCES;
    case ENOSYS:
    case EOPNOTSUPP:
    case EPROTONOSUPPORT: return QRV_ENOSYS;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ESHUTDOWN: return QRV_EPIPE;
    case ENOENT:
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ESRCH: return QRV_ENOENT;
    case EEXIST:
    case EADDRINUSE: return QRV_EEXIST;
    case ENOTEMPTY: return QRV_ENOTEMPTY;
    case EISDIR: return QRV_EISDIR;
    case ENOTDIR: return QRV_ENOTDIR;
    case ENOEXEC:
    case ELIBBAD: return QRV_ENOEXEC;
    default: return QRV_EIO;
  }
}

int32_t status_of_transfer_errno(int error) { return error == EBADF ? QRV_EACCES : status_of_errno(error); }

int32_t status_of_resolve_errno(int error) { return error == EXDEV ? QRV_EACCES : status_of_errno(error); }

int64_t copy_text(std::string_view text, char* buffer, uint64_t capacity) {
  if (buffer != nullptr && capacity != 0 && !text.empty()) {
    std::memcpy(buffer, text.data(), text.size() < capacity ? text.size() : capacity);
  }
  return static_cast<int64_t>(text.size());
}

bool relative_name_valid(char const* name, uint64_t length) {
  if (name == nullptr || length == 0 || length > QRV_MAX_NAME) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  uint64_t start = 0;
  for (uint64_t i = 0; i <= length; ++i) {
    char c = i < length ? name[i] : '/';
    if (c == ':' || c == '\0') return false;
    if (c == '/' || c == '\\') {
      uint64_t n = i - start;
      if (n == 0) return false;
      if (n == 2 && name[start] == '.' && name[start + 1] == '.') return false;
      start = i + 1;
    }
  }
  return true;
}

bool relative_path(char const* name, uint64_t length, std::string& out) {
  if (!relative_name_valid(name, length)) return false;
  out.assign(name, length);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return true;
}

void force_resolve_fallback(bool on) { g_force_fallback.store(on); }

namespace {

// Component-wise resolution for kernels without openat2: every component is
// opened without following links, so a link anywhere in the name is refused
// rather than followed out of the tree.
// A failure to open `part` because it is a link counts as an escape.
int link_refusal(int at, std::string const& part, int error) {
  struct stat st{};
  if ((error == ELOOP || error == ENOTDIR) && fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return EXDEV;
  }
  return error;
}

int open_components(int dirfd, std::string const& path, int flags, unsigned mode) {
  int current = dirfd;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    bool last = slash == std::string::npos;
    // O_PATH with O_NOFOLLOW opens a final link itself, which is what asked.
    bool opens_link = last && (flags & O_PATH) != 0 && (flags & O_NOFOLLOW) != 0;
    int fd = last ? openat(current, part.c_str(), flags | O_NOFOLLOW, mode)
                  : openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = fd < 0 && !opens_link ? link_refusal(current, part, errno) : errno;
    if (current != dirfd) close(current);
    if (fd < 0 || last) {
      errno = saved;
      return fd;
    }
    current = fd;
    start = slash + 1;
  }
}

}  // namespace

// The file-system root is the whole machine: beneath it, absolute links are
// resolved against it instead of being refused.
bool is_root(int dirfd) {
  static const struct stat root = [] {
    struct stat st{};
    stat("/", &st);
    return st;
  }();
  struct stat st{};
  return fstat(dirfd, &st) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino;
}

namespace {

long openat2_resolving(int dirfd, std::string const& path, int flags, unsigned mode, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

int open_confined(int dirfd, std::string const& path, int flags, unsigned mode) {
  if (!g_force_fallback.load(std::memory_order_relaxed) && !g_no_openat2.load(std::memory_order_relaxed)) {
    // Beneath first, whatever the directory: beneath the root that resolves
    // every name as "in root" does except one through an absolute link or
    // above the root, which fails with EXDEV having made nothing. So the
    // root is asked after only then, and not at every lookup.
    long fd = openat2_resolving(dirfd, path, flags, mode, RESOLVE_BENEATH);
    if (fd < 0 && errno == EXDEV) {
      if (is_root(dirfd)) {
        fd = openat2_resolving(dirfd, path, flags, mode, RESOLVE_IN_ROOT);
      } else {
        errno = EXDEV;
      }
    }
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_no_openat2.store(true);
  }
  if (is_root(dirfd)) return openat(dirfd, path.c_str(), flags, mode);
  return open_components(dirfd, path, flags, mode);
}

}  // namespace

int open_beneath(int dirfd, std::string const& path, int flags, unsigned mode) {
  flags |= O_CLOEXEC;
  int fd = open_confined(dirfd, path, flags, mode);
  std::string from_root;
  if (fd >= 0 || errno != EXDEV || !default_directory_from_root(dirfd, path, from_root)) return fd;
  int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    errno = EXDEV;
    return -1;
  }
  fd = open_confined(root, from_root, flags, mode);
  int saved = errno;
  close(root);
  errno = saved;
  return fd;
}

int open_parent(int dirfd, std::string const& path, std::string& last) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    last = path;
    return open_beneath(dirfd, ".", O_PATH | O_DIRECTORY, 0);
  }
  last = path.substr(slash + 1);
  return open_beneath(dirfd, path.substr(0, slash), O_PATH | O_DIRECTORY, 0);
}

}  // namespace qrv_linux
