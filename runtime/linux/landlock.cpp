// Holding a started program to its grants by the kernel: Landlock.
//
// The three system calls and the records they take are the kernel's ABI,
// written out here so that no header of the kernel's is needed to build.
// A ruleset is made in the parent, where files may still be opened; the
// child only adds its own /proc entry and restricts itself before exec.
#include "runtime/linux/internal.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qrv_linux {

namespace {

constexpr long SYS_CREATE_RULESET = 444;
constexpr long SYS_ADD_RULE = 445;
constexpr long SYS_RESTRICT_SELF = 446;
constexpr std::uint32_t CREATE_RULESET_VERSION = 1;
constexpr int RULE_PATH_BENEATH = 1;

// Access rights to files, in the kernel's bit order.
constexpr std::uint64_t EXECUTE = 1u << 0;
constexpr std::uint64_t WRITE_FILE = 1u << 1;
constexpr std::uint64_t READ_FILE = 1u << 2;
constexpr std::uint64_t READ_DIR = 1u << 3;
constexpr std::uint64_t REFER = 1u << 13;      // from ABI 2
constexpr std::uint64_t TRUNCATE = 1u << 14;   // from ABI 3
constexpr std::uint64_t IOCTL_DEV = 1u << 15;  // from ABI 5
// Every right of ABI 1: bits 0 to 12.
constexpr std::uint64_t ABI1 = (1u << 13) - 1;
// Rights a rule on a file (not a directory) may hold.
constexpr std::uint64_t FILE_RIGHTS = EXECUTE | WRITE_FILE | READ_FILE | TRUNCATE | IOCTL_DEV;
constexpr std::uint64_t READ = EXECUTE | READ_FILE | READ_DIR;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

std::uint64_t handled() {
  int const abi = landlock_abi();
  std::uint64_t rights = ABI1;
  if (abi >= 2) rights |= REFER;
  if (abi >= 3) rights |= TRUNCATE;
  if (abi >= 5) rights |= IOCTL_DEV;
  return rights;
}

// A rule for an open file or directory; a file keeps only file rights.
bool add_rule(int ruleset, int fd, std::uint64_t rights) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  std::uint64_t const allowed = (S_ISDIR(st.st_mode) ? rights : rights & FILE_RIGHTS) & handled();
  if (allowed == 0) return true;
  PathBeneathAttr attr{allowed, fd};
  return syscall(SYS_ADD_RULE, ruleset, RULE_PATH_BENEATH, &attr, 0) == 0;
}

// What any program needs to start and run at all, whatever it is granted:
// the loader's libraries and cache, the null and random devices, the
// processor and memory counts. A name that does not exist is skipped.
struct Place {
  char const* path;
  std::uint64_t rights;
};
constexpr Place BASE[] = {
    {"/usr", READ},
    {"/lib", READ},
    {"/lib64", READ},
    {"/lib32", READ},
    {"/libx32", READ},
    {"/etc/ld.so.cache", READ_FILE},
    {"/dev/null", READ_FILE | WRITE_FILE},
    {"/dev/zero", READ_FILE},
    {"/dev/urandom", READ_FILE},
    {"/dev/random", READ_FILE},
    {"/proc/cpuinfo", READ_FILE},
    {"/proc/meminfo", READ_FILE},
    {"/proc/stat", READ_FILE},
    {"/sys/devices/system/cpu", READ_FILE | READ_DIR},
};

}  // namespace

int landlock_abi() {
  static int const abi = [] {
    long const version = syscall(SYS_CREATE_RULESET, nullptr, 0, CREATE_RULESET_VERSION);
    return version < 0 ? 0 : static_cast<int>(version);
  }();
  return abi;
}

int confinement_ruleset(std::vector<std::pair<int, bool>> const& grants, int program) {
  if (landlock_abi() < 1) {
    errno = ENOSYS;
    return -1;
  }
  RulesetAttr attr{handled()};
  int const ruleset = static_cast<int>(syscall(SYS_CREATE_RULESET, &attr, sizeof attr, 0));
  if (ruleset < 0) return -1;
  bool ok = true;
  for (auto const& [fd, read_only] : grants) ok = ok && add_rule(ruleset, fd, read_only ? READ : ~std::uint64_t{0});
  ok = ok && add_rule(ruleset, program, EXECUTE | READ_FILE);
  for (Place const& place : BASE) {
    int const fd = open(place.path, O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    ok = ok && add_rule(ruleset, fd, place.rights);
    close(fd);
  }
  if (!ok) {
    int const saved = errno;
    close(ruleset);
    errno = saved;
    return -1;
  }
  return ruleset;
}

int confine_self(int ruleset) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // The program's own entry under /proc, which only the child can name.
  int const self = open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (self >= 0) {
    PathBeneathAttr attr{READ_FILE | READ_DIR, self};
    (void)syscall(SYS_ADD_RULE, ruleset, RULE_PATH_BENEATH, &attr, 0);
    close(self);
  }
  if (syscall(SYS_RESTRICT_SELF, ruleset, 0) != 0) return errno;
  return 0;
}

}  // namespace qrv_linux
