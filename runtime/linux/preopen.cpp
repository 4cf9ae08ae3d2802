// Preopened directories: the numbered list of directories a program may
// reach, fixed at first use.
//
// A program started by qrv_process_spawn receives exactly its grants, as
// inherited descriptors listed in QRV_PREOPENS, with their rights in
// QRV_GRANT_RIGHTS. Any other program gets the current directory, named by
// its absolute path, and the file-system root ("/"). The list fails closed:
// variables that are present but malformed give no directories at all (with
// a note on standard error) rather than the whole machine.
#include "runtime/linux/internal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrv_linux {
namespace {

constexpr size_t MAX_PREOPENS = 28;

struct Slot {
  std::string name;
  uint64_t handle = 0;
};

// Never destroyed: detached threads may still ask while the process exits.
std::mutex& preopens_lock() {
  static std::mutex* value = new std::mutex;
  return *value;
}
bool g_ready = false;
std::vector<Slot>& slots() {
  static std::vector<Slot>* value = new std::vector<Slot>;
  return *value;
}

// A reader of the variables' text: numbers with an optional "-", raw names
// delimited by their length only.
struct Reader {
  std::string_view text;
  size_t at = 0;

  bool end() const { return at >= text.size(); }
  bool expect(char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  bool number(int64_t& out) {
    bool negative = expect('-');
    size_t start = at;
    uint64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[at] - '0');
      ++at;
    }
    if (at == start) return false;
    out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
  }
  bool bytes(int64_t length, std::string& out) {
    if (length < 0 || static_cast<uint64_t>(length) > text.size() - at) return false;
    out.assign(text.substr(at, static_cast<size_t>(length)));
    at += static_cast<size_t>(length);
    return out.find('\0') == std::string::npos;
  }
};

// The parent as it was when this program was loaded.
pid_t const g_parent_at_load = getppid();

// Whether the pid a variable names is the program that started this one. A
// parent that ends soon after the start leaves this program to another
// parent before its list is fixed; the variable still names the old one,
// whose id then names no process at all. Only a live process other than the
// parent makes the variable foreign (one inherited through a program that
// is not a runtime).
bool from_parent(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (pid == g_parent_at_load || pid == getppid()) return true;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool read_variable(char const* name, std::string& out) {
  uint64_t length = std::char_traits<char>::length(name);
  int64_t n = qrv_env_var(name, length, nullptr, 0);
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  qrv_env_var(name, length, out.data(), out.size());
  return true;
}

struct Received {
  int64_t fd;
  std::string name;
};

enum class Parse { accepted, foreign, malformed };

Parse parse_preopens(std::string_view text, std::vector<Received>& out) {
  Reader r{text};
  int64_t pid = 0;
  if (!r.number(pid)) return Parse::malformed;
  if (!r.end() && text[r.at] != ';') return Parse::malformed;
  while (!r.end()) {
    Received entry;
    int64_t length = 0;
    if (!r.expect(';') || !r.number(entry.fd) || !r.expect(',') || !r.number(length) || !r.expect(',')) {
      return Parse::malformed;
    }
    if (length < 0 || length > static_cast<int64_t>(QRV_MAX_NAME) || !r.bytes(length, entry.name)) {
      return Parse::malformed;
    }
    out.push_back(std::move(entry));
    if (out.size() > MAX_PREOPENS) return Parse::malformed;
  }
  if (!from_parent(pid)) return Parse::foreign;
  return Parse::accepted;
}

struct RightsEntry {
  int64_t index;
  int64_t rights;
  int64_t journal;
  std::string prefix;
};

bool parse_rights(std::string_view text, std::vector<RightsEntry>& out) {
  Reader r{text};
  int64_t pid = 0;
  if (!r.number(pid) || !from_parent(pid)) return false;
  while (!r.end()) {
    RightsEntry entry;
    int64_t length = 0;
    if (!r.expect(';') || !r.number(entry.index) || !r.expect(',') || !r.number(entry.rights) || !r.expect(',') ||
        !r.number(entry.journal) || !r.expect(',') || !r.number(length) || !r.expect(',') ||
        !r.bytes(length, entry.prefix)) {
      return false;
    }
    out.push_back(std::move(entry));
  }
  return true;
}

void refuse(char const* why) { std::fprintf(stderr, "quarvel: %s; no directory is preopened\n", why); }

void close_received(std::vector<Slot>& slots) {
  for (Slot& slot : slots) {
    int fd = handle_retire(slot.handle, Kind::dir);
    if (fd >= 0) close(fd);
    slot.handle = 0;
  }
}

void build_from_parent(std::vector<Received> const& received) {
  for (Received const& entry : received) {
    Slot slot;
    slot.name = entry.name;
    struct stat st{};
    if (entry.fd >= 0 && entry.fd < MAX_FD && fstat(static_cast<int>(entry.fd), &st) == 0 && S_ISDIR(st.st_mode)) {
      int fd = static_cast<int>(entry.fd);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      slot.handle = handle_make(fd, Kind::dir);
    }
    slots().push_back(std::move(slot));
  }
  std::string rights_text;
  if (!read_variable("QRV_GRANT_RIGHTS", rights_text)) return;
  std::vector<RightsEntry> rights;
  if (!parse_rights(rights_text, rights)) {
    // Without their rights the directories would be handed out unrestricted.
    refuse("QRV_GRANT_RIGHTS is malformed or not from the parent");
    close_received(slots());
    return;
  }
  for (RightsEntry const& entry : rights) {
    if (entry.index < 0 || static_cast<uint64_t>(entry.index) >= slots().size()) continue;
    Slot& slot = slots()[static_cast<size_t>(entry.index)];
    int fd = handle_fd(slot.handle, Kind::dir);
    if (fd < 0) continue;
    int journal = -1;
    if (entry.journal >= 0 && entry.journal < MAX_FD && fcntl(static_cast<int>(entry.journal), F_GETFL) >= 0) {
      journal = static_cast<int>(entry.journal);
      fcntl(journal, F_SETFD, FD_CLOEXEC);
    }
    grant_register(fd, static_cast<uint32_t>(entry.rights), journal, entry.prefix);
  }
}

void add_default(char const* path, std::string name) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  uint64_t handle = handle_make(fd, Kind::dir);
  if (handle == 0) {
    close(fd);
    return;
  }
  slots().push_back(Slot{std::move(name), handle});
}

// The default list's current directory, published once the list is fixed:
// its descriptor, path and identity.
std::atomic<int> g_default_fd{-1};
std::string g_default_path;
dev_t g_default_device = 0;
ino_t g_default_inode = 0;

// The current directory is named by its absolute path, since an image takes
// the first directory's name as its working directory and makes relative
// names whole with it. A current directory without such a name (removed,
// or too long for a name) is left out.
void build_default() {
  char here[QRV_MAX_NAME + 1];
  if (getcwd(here, sizeof here) != nullptr && here[0] == '/') {
    add_default(".", here);
    struct stat st{};
    if (!slots().empty() && fstat(handle_fd(slots().back().handle, Kind::dir), &st) == 0) {
      g_default_path = here;
      g_default_device = st.st_dev;
      g_default_inode = st.st_ino;
      g_default_fd.store(handle_fd(slots().back().handle, Kind::dir), std::memory_order_release);
    }
  }
  add_default("/", "/");
}

bool same_directory(struct stat const& st) { return st.st_dev == g_default_device && st.st_ino == g_default_inode; }

}  // namespace

// Beneath the root, which the default list also holds, a link that leaves
// the current directory leads nowhere the program could not reach anyway;
// so a name beneath that one handle is resolved as from the root, as it was
// when the current directory's paths were all reached through the root.
// Directories opened beneath it, narrowed ones and granted ones keep to
// their own tree. The descriptor must still be that directory, not one that
// took its number, and the path must still lead there.
bool default_directory_from_root(int dirfd, std::string const& path, std::string& from_root) {
  int fd = g_default_fd.load(std::memory_order_acquire);
  if (fd < 0 || dirfd != fd) return false;
  uint32_t rights = 0;
  int journal = -1;
  std::string prefix;
  if (grant_describe(dirfd, rights, journal, prefix)) return false;
  struct stat held{}, named{};
  if (fstat(dirfd, &held) != 0 || !same_directory(held)) return false;
  if (stat(g_default_path.c_str(), &named) != 0 || !same_directory(named)) return false;
  from_root = g_default_path.substr(1) + "/" + path;
  return true;
}

uint64_t preopens_init() {
  std::lock_guard guard(preopens_lock());
  if (!g_ready) {
    g_ready = true;
    std::string text;
    if (read_variable("QRV_PREOPENS", text)) {
      std::vector<Received> received;
      switch (parse_preopens(text, received)) {
        case Parse::accepted: build_from_parent(received); break;
        case Parse::foreign: build_default(); break;
        case Parse::malformed: refuse("QRV_PREOPENS is malformed"); break;
      }
    } else {
      build_default();
    }
  }
  return slots().size();
}

}  // namespace qrv_linux

using namespace qrv_linux;

extern "C" {

uint64_t qrv_fs_preopen_count(void) { return preopens_init(); }

qrv_status qrv_fs_preopen(uint64_t index, qrv_dir* directory, char* buffer, uint64_t capacity, uint64_t* name_length) {
  uint64_t count = preopens_init();
  if (directory == nullptr || index >= count) return QRV_EINVAL;
  std::lock_guard guard(preopens_lock());
  Slot const& slot = slots()[index];
  if (slot.handle == 0) return QRV_EACCES;
  *directory = slot.handle;
  int64_t length = copy_text(slot.name, buffer, capacity);
  if (name_length != nullptr) *name_length = static_cast<uint64_t>(length);
  return QRV_OK;
}

}  // extern "C"
