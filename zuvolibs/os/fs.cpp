// Path spelling, preopened directories, whole-file reads and writes, file
// stamps, identities and canonical paths.
#include "zuvolibs/os/fs.h"

#include <algorithm>
#include <atomic>
#include <format>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/path.h"
#include "core/text.h"
#include "runtime/interface/qrv.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/platform.h"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#define MARNEL_POSIX_OWNERS 1
#endif

namespace os::fs {

namespace {

bool is_windows() { return os::host() == os::platform::windows; }

bool is_slash(char c) { return c == '/' || c == '\\'; }

void backslashes_to_slashes(std::string& s) {
  for (char& c : s)
    if (c == '\\') c = '/';
}

// Back slashes to slashes, trailing slashes removed down to "/" or "//".
std::string trimmed_slashes(std::string t) {
  backslashes_to_slashes(t);
  while (t.size() > 1 && t.back() == '/' && t != "//") t.pop_back();
  return t;
}

}  // namespace

// ---- Path spelling ----

std::string utf8(std::filesystem::path const& p) { return p.native(); }

std::string generic_utf8(std::filesystem::path const& p) { return p.native(); }

std::string detail::slashed(std::filesystem::path const& p) {
  std::string s = p.native();
  if (is_windows()) backslashes_to_slashes(s);
  return s;
}

std::filesystem::path from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::expected<std::filesystem::path, os::error> current_directory() {
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (!ec) return here;
  condition c = ec == std::errc::no_such_file_or_directory ? condition::not_found
                : ec == std::errc::permission_denied       ? condition::permission_denied
                                                           : condition::io_error;
  return std::unexpected(make_error(c, "reading the current directory"));
}

std::filesystem::path absolute(std::filesystem::path const& p) {
  std::string const& s = p.native();
  bool already = false;
  if (is_windows()) {
    already = (s.size() >= 3 && core::is_letter_ascii(s[0]) && s[1] == ':' && is_slash(s[2])) ||
              (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1]));
  } else {
    already = !s.empty() && s[0] == '/';
  }
  if (already) return p;
  auto cwd = current_directory();
  if (!cwd) return p;
  return detail::absolute_against(cwd->native(), p);
}

std::filesystem::path detail::absolute_against(std::string_view current, std::filesystem::path const& p) {
  std::string const& s = p.native();
  std::string c = trimmed_slashes(std::string(current));
  if (c.empty()) return p;
  if (is_windows() && !s.empty() && is_slash(s.front())) {
    // Only the root of the current directory: its drive or share.
    c.resize(core::root_length(c, true));
    while (!c.empty() && c.back() == '/') c.pop_back();
    return std::filesystem::path(c + s);
  }
  if (c.back() != '/') c += '/';
  c += s;
  return std::filesystem::path(std::move(c));
}

std::string generic(std::filesystem::path const& p) {
  return core::normalize_path(p.native(), is_windows() ? core::PathStyle::windows : core::PathStyle::posix);
}

std::string native(std::filesystem::path const& p) {
  std::string g = generic(p);
  if (is_windows())
    for (char& c : g)
      if (c == '/') c = '\\';
  return g;
}

bool names_a_place(std::string_view text) {
  if (is_windows()) {
    if (text.find_first_of("/\\") != std::string_view::npos) return true;
    return text.size() >= 2 && core::is_letter_ascii(text[0]) && text[1] == ':';
  }
  return text.find('/') != std::string_view::npos;
}

// ---- Preopened directories ----

namespace {

struct supplied {
  qrv_dir handle = 0;
  std::string name;
};

constexpr std::size_t PREOPEN_NAME_CAPACITY = 1024;

std::mutex g_table_lock;
std::vector<supplied> g_table;
std::optional<std::vector<supplied>> g_test_table;

bool g_table_read = false;

// A copy of the table; with refresh (or the first time) brought up to the
// runtime's count first. Refused rows stay as unusable placeholders so
// indexes keep matching the runtime's.
std::vector<supplied> table(bool refresh) {
  std::lock_guard lock(g_table_lock);
  if (g_test_table) return *g_test_table;
  if (g_table_read && !refresh) return g_table;
  g_table_read = true;
  std::uint64_t count = qrv_fs_preopen_count();
  for (std::uint64_t i = g_table.size(); i < count; ++i) {
    char buffer[PREOPEN_NAME_CAPACITY] = {};
    qrv_dir handle = 0;
    std::uint64_t length = 0;
    qrv_status status = qrv_fs_preopen(i, &handle, buffer, sizeof buffer, &length);
    if (status != QRV_OK || length > PREOPEN_NAME_CAPACITY) {
      g_table.push_back(supplied{});
    } else {
      g_table.push_back(supplied{handle, std::string(buffer, static_cast<std::size_t>(length))});
    }
  }
  return g_table;
}

bool prefix_matches(std::string_view s, std::string_view n, bool fold_case) {
  if (s.size() < n.size()) return false;
  std::string_view head = s.substr(0, n.size());
  return fold_case ? core::iequals_ascii(head, n) : head == n;
}

// The row of rows with the longest name that holds s, as a location.
std::optional<located> best_row(std::vector<supplied> const& rows, std::string const& s, bool fold_case) {
  std::optional<located> best;
  std::size_t best_length = 0;
  for (supplied const& row : rows) {
    if (row.handle == 0 || row.name.empty()) continue;
    std::string n = trimmed_slashes(row.name);
    if (!prefix_matches(s, n, fold_case)) continue;
    bool boundary = n.back() == '/' || s.size() == n.size() || s[n.size()] == '/';
    if (!boundary) continue;
    if (best && n.size() <= best_length) continue;
    std::string_view rest = std::string_view(s).substr(n.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    best = located{row.handle, row.name, rest.empty() ? std::string(".") : std::string(rest)};
    best_length = n.size();
  }
  return best;
}

// The path located, or the not_found error that names the verb and path.
std::expected<located, os::error> where(std::filesystem::path const& p, std::string_view verb) {
  if (auto found = locate(p)) return *found;
  return std::unexpected(
      make_error(condition::not_found,
                 std::format("{} {}: beneath no directory this program was given", verb, detail::slashed(p))));
}

}  // namespace

std::optional<located> locate(std::filesystem::path const& p) {
  std::string t = trimmed_slashes(p.native());
  if (is_windows() && t.size() >= 4 && t.starts_with("//?/")) {
    if (t.size() >= 9 && (t.compare(4, 4, "UNC/") == 0 || t.compare(4, 4, "unc/") == 0)) {
      t = "//" + t.substr(8);
    } else if (t.size() >= 6 && core::is_letter_ascii(t[4]) && t[5] == ':') {
      t = t.substr(4);
    }
  }
  // generic() keeps a Windows drive or UNC root whole while it resolves "."
  // and "..", where a POSIX-only normalisation would fold "//server" into
  // "/server".
  std::string s = trimmed_slashes(generic(os::fs::absolute(from_utf8(t))));

  bool fold_case = os::host() != os::platform::linux;
  // The runtime's list only grows, by a drive attached since (a list from
  // the parent never changes), and a new drive covers no path an earlier
  // row covers: the runtime is asked again only for a path no row holds.
  // Asking on every path cost a drive enumeration each under Wine.
  for (bool refresh : {false, true}) {
    if (auto found = best_row(table(refresh), s, fold_case)) return found;
  }
  return std::nullopt;
}

// ---- Reading and writing ----

namespace {

// Owner of one runtime file handle.
class opened_file {
 public:
  opened_file() = default;
  explicit opened_file(qrv_file handle) : handle_(handle) {}
  opened_file(opened_file const&) = delete;
  opened_file& operator=(opened_file const&) = delete;
  ~opened_file() { close(); }
  void close() {
    if (handle_ != 0) qrv_fs_close_file(handle_);
    handle_ = 0;
  }
  qrv_file get() const { return handle_; }
  qrv_stream stream() const { return qrv_fs_stream(handle_); }

 private:
  qrv_file handle_ = 0;
};

constexpr std::uint32_t FLAGS_READ = QRV_OPEN_READ;
constexpr std::uint32_t FLAGS_WRITE = QRV_OPEN_WRITE | QRV_OPEN_CREATE | QRV_OPEN_TRUNCATE;
constexpr std::uint32_t FLAGS_TEMPORARY = QRV_OPEN_WRITE | QRV_OPEN_CREATE | QRV_OPEN_EXCLUSIVE;
constexpr std::uint32_t FLAGS_APPEND = QRV_OPEN_WRITE | QRV_OPEN_CREATE | QRV_OPEN_APPEND;
constexpr std::uint64_t READ_STEP = 65536;

std::expected<opened_file, os::error> open_at(located const& at, std::uint32_t flags, std::string const& what) {
  qrv_file file = 0;
  qrv_status status = qrv_fs_open(at.directory, at.relative.data(), at.relative.size(), flags, &file);
  if (status != QRV_OK) return std::unexpected(from_qrv(status, what));
  return std::expected<opened_file, os::error>(std::in_place, file);
}

// `what` names the read in the errors of the caller's later calls too.
std::expected<opened_file, os::error> open_reading(std::filesystem::path const& p, std::string& what) {
  auto at = where(p, "reading");
  if (!at) return std::unexpected(at.error());
  what = "reading " + detail::slashed(p);
  return open_at(*at, FLAGS_READ, what);
}

std::expected<std::string, os::error> read_opened(opened_file const& file, std::optional<std::uint64_t> limit,
                                                  std::string const& what, std::string_view shown) {
  qrv_stream stream = file.stream();

  std::string text;
  while (true) {
    std::uint64_t ask = READ_STEP;
    // One byte past the limit is enough to tell that the file is longer.
    if (limit) {
      std::uint64_t room = *limit - text.size();
      if (room < READ_STEP) ask = room + 1;
    }
    std::size_t old_size = text.size();
    text.resize(old_size + static_cast<std::size_t>(ask));
    std::int64_t got = qrv_stream_read(stream, text.data() + old_size, ask);
    if (got < 0) return std::unexpected(from_qrv(static_cast<int>(-got), what));
    text.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) return text;
    if (limit && text.size() > *limit) {
      return std::unexpected(
          make_error(condition::too_large, std::format("reading {} (more than {} bytes)", shown, *limit)));
    }
  }
}

std::expected<std::string, os::error> read_up_to(std::filesystem::path const& p, std::optional<std::uint64_t> limit) {
  std::string what;
  auto file = open_reading(p, what);
  if (!file) return std::unexpected(file.error());
  return read_opened(*file, limit, what, detail::slashed(p));
}

std::expected<void, os::error> write_all(opened_file const& file, std::string_view bytes, std::string const& what) {
  qrv_stream stream = file.stream();
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::int64_t wrote = qrv_stream_write(stream, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) return std::unexpected(from_qrv(static_cast<int>(-wrote), what));
    if (wrote == 0) return std::unexpected(make_error(condition::io_error, what));
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

std::mutex g_temporary_source_lock;
std::function<std::optional<std::array<std::uint8_t, 8>>()> g_temporary_source;

std::optional<std::array<std::uint8_t, 8>> random_temporary_bytes() {
  {
    std::lock_guard lock(g_temporary_source_lock);
    if (g_temporary_source) return g_temporary_source();
  }
  std::array<std::uint8_t, 8> bytes{};
  if (qrv_random_fill(bytes.data(), bytes.size()) != QRV_OK) return std::nullopt;
  return bytes;
}

// Bytes for a temporary name when the random generator fails: the clocks
// and a process-wide counter, so that no two attempts share one fixed name.
// The multipliers are the odd 64-bit constants of the splitmix64 mixer.
constexpr std::uint64_t MIX_GOLDEN = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t MIX_SECOND = 0xBF58476D1CE4E5B9ull;

std::array<std::uint8_t, 8> fallback_temporary_bytes() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t mixed = qrv_time_monotonic() * MIX_GOLDEN;
  mixed ^= qrv_time_wall();
  mixed ^= (counter.fetch_add(1) + 1) * MIX_SECOND;
  mixed ^= mixed >> 31;
  std::array<std::uint8_t, 8> bytes{};
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(mixed & 0xff);
    mixed >>= 8;
  }
  return bytes;
}

// A name that already exists (a temporary left by a program that died
// before its rename) is passed over for a fresh one this many times.
constexpr int TEMPORARY_ATTEMPTS = 8;

std::expected<std::string, os::error> write_beside(located const& target, std::string_view bytes,
                                                   std::string const& what, durability kept) {
  for (int attempt = 0;; ++attempt) {
    auto random_bytes = random_temporary_bytes();
    std::array<std::uint8_t, 8> suffix = random_bytes ? *random_bytes : fallback_temporary_bytes();
    std::string name = target.relative + ".tmp-";
    for (std::uint8_t b : suffix) name += std::format("{:02x}", b);

    qrv_file handle = 0;
    qrv_status status = qrv_fs_open(target.directory, name.data(), name.size(), FLAGS_TEMPORARY, &handle);
    if (status == QRV_EEXIST && attempt + 1 < TEMPORARY_ATTEMPTS) continue;
    if (status != QRV_OK) return std::unexpected(from_qrv(status, what));
    opened_file file(handle);

    if (auto wrote = write_all(file, bytes, what); !wrote) {
      file.close();
      qrv_fs_remove(target.directory, name.data(), name.size());
      return std::unexpected(wrote.error());
    }
    qrv_status flushed = kept == durability::flushed ? qrv_stream_flush(file.stream()) : QRV_OK;
    file.close();
    if (flushed != QRV_OK) {
      qrv_fs_remove(target.directory, name.data(), name.size());
      return std::unexpected(from_qrv(flushed, what));
    }
    return name;
  }
}

}  // namespace

std::expected<std::string, os::error> read(std::filesystem::path const& p) { return read_up_to(p, std::nullopt); }

std::expected<std::string, os::error> read(std::filesystem::path const& p, std::uint64_t limit) {
  return read_up_to(p, limit);
}

std::expected<void, os::error> read_blocks(std::filesystem::path const& p, std::uint64_t block,
                                           std::function<void(std::string_view)> const& each) {
  std::string what;
  auto file = open_reading(p, what);
  if (!file) return std::unexpected(file.error());
  qrv_stream stream = file->stream();
  // One buffer for the whole file: nothing grows with its size.
  std::string buffer(static_cast<std::size_t>(std::max<std::uint64_t>(block, 1)), '\0');
  while (true) {
    std::int64_t got = qrv_stream_read(stream, buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(from_qrv(static_cast<int>(-got), what));
    if (got == 0) return {};
    each(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

namespace {

// Up to `count` bytes from `offset`; fewer when the file ends first.
std::expected<std::string, os::error> read_range(opened_file const& file, std::uint64_t offset, std::uint64_t count,
                                                 std::string const& what) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  std::uint64_t done = 0;
  while (done < count) {
    std::int64_t got = qrv_fs_read_at(file.get(), bytes.data() + done, count - done, offset + done);
    if (got < 0) return std::unexpected(from_qrv(static_cast<int>(-got), what));
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  bytes.resize(static_cast<std::size_t>(done));
  return bytes;
}

}  // namespace

std::expected<ends, os::error> read_ends(std::filesystem::path const& p, std::uint64_t head, std::uint64_t tail) {
  std::string what;
  auto file = open_reading(p, what);
  if (!file) return std::unexpected(file.error());
  std::uint64_t size = 0;
  if (qrv_status status = qrv_fs_seek(file->get(), 0, QRV_SEEK_END, &size); status != QRV_OK)
    return std::unexpected(from_qrv(status, what));
  ends result;
  result.size = size;
  auto first = read_range(*file, 0, size <= head + tail ? size : head, what);
  if (!first) return std::unexpected(first.error());
  result.head = std::move(*first);
  if (size > head + tail) {
    auto last = read_range(*file, size - tail, tail, what);
    if (!last) return std::unexpected(last.error());
    result.tail = std::move(*last);
  }
  return result;
}

namespace {

// Opens the file with the flags and writes the whole text.
std::expected<void, os::error> write_opened(std::filesystem::path const& p, std::uint32_t flags,
                                            std::string_view text) {
  auto at = where(p, "writing");
  if (!at) return std::unexpected(at.error());
  std::string what = "writing " + detail::slashed(p);
  auto file = open_at(*at, flags, what);
  if (!file) return std::unexpected(file.error());
  return write_all(*file, text, what);
}

}  // namespace

std::expected<void, os::error> write(std::filesystem::path const& p, std::string_view text) {
  return write_opened(p, FLAGS_WRITE, text);
}

std::expected<void, os::error> write_atomic(std::filesystem::path const& p, std::string_view text, durability kept) {
  std::string what = "writing " + detail::slashed(p);
  auto at = where(p, "writing");
  if (!at) return std::unexpected(at.error());
  auto temporary = write_beside(*at, text, what, kept);
  if (!temporary) return std::unexpected(temporary.error());
  qrv_status status = qrv_fs_rename(at->directory, temporary->data(), temporary->size(), at->directory,
                                    at->relative.data(), at->relative.size());
  if (status != QRV_OK) {
    qrv_fs_remove(at->directory, temporary->data(), temporary->size());
    return std::unexpected(from_qrv(status, what));
  }
  return {};
}

std::expected<void, os::error> append(std::filesystem::path const& p, std::string_view text) {
  return write_opened(p, FLAGS_APPEND, text);
}

// ---- File information ----

namespace {

constexpr std::uint32_t INFO_RECORD_SIZE = 56;

std::expected<qrv_file_info, os::error> info(std::filesystem::path const& p, std::uint32_t mask,
                                             std::string_view verb) {
  auto at = where(p, verb);
  if (!at) return std::unexpected(at.error());
  qrv_file_info record{};
  record.size = INFO_RECORD_SIZE;
  qrv_status status =
      qrv_fs_info(at->directory, at->relative.data(), at->relative.size(), 0, mask | QRV_INFO_KIND, &record);
  std::string what = std::format("{} {}", verb, detail::slashed(p));
  if (status != QRV_OK) return std::unexpected(from_qrv(status, what));
  if (record.kind == QRV_KIND_NONE) return std::unexpected(make_error(condition::not_found, what));
  return record;
}

// Opens the directory of a location; the preopened directory itself for ".".
// The bool says whether the caller must close the handle.
std::expected<std::pair<qrv_dir, bool>, os::error> open_directory(located const& at, std::string_view what) {
  if (at.relative == ".") return std::pair{at.directory, false};
  qrv_dir opened = 0;
  qrv_status status = qrv_fs_open_dir(at.directory, at.relative.data(), at.relative.size(), &opened);
  if (status != QRV_OK) return std::unexpected(from_qrv(status, what));
  return std::pair{opened, true};
}

}  // namespace

std::expected<std::string, os::error> read_beneath(std::filesystem::path const& folder, std::string_view relative,
                                                   std::uint64_t limit) {
  std::string const shown = std::format("{}/{}", detail::slashed(folder), relative);
  std::string const what = "reading " + shown;
  if (relative.empty() || relative.front() == '/')
    return std::unexpected(
        make_error(condition::invalid_argument, std::format("{}: not a name below the folder", what)));
  auto at = where(folder, "reading");
  if (!at) return std::unexpected(at.error());
  auto directory = open_directory(*at, what);
  if (!directory) return std::unexpected(directory.error());
  qrv_file handle = 0;
  qrv_status status = qrv_fs_open(directory->first, relative.data(), relative.size(), FLAGS_READ, &handle);
  if (directory->second) qrv_fs_close_dir(directory->first);
  if (status != QRV_OK) return std::unexpected(from_qrv(status, what));
  opened_file const file(handle);
  return read_opened(file, limit, what, shown);
}

namespace {

// The kind of a name beneath a directory handle, links followed.
std::optional<kind> kind_at(qrv_dir directory, std::string_view name) {
  qrv_file_info record{};
  record.size = INFO_RECORD_SIZE;
  if (qrv_fs_info(directory, name.data(), name.size(), 0, QRV_INFO_KIND, &record) != QRV_OK) return std::nullopt;
  return static_cast<kind>(record.kind);
}

// The longest name a listing hands out whole.
constexpr std::size_t LISTED_NAME_CAPACITY = 4096;

}  // namespace

std::expected<stamp, os::error> stamp_of(std::filesystem::path const& p) {
  auto record = info(p, QRV_INFO_SIZE | QRV_INFO_MODIFIED, "asking about");
  if (!record) return std::unexpected(record.error());
  return stamp{record->bytes, static_cast<std::int64_t>(record->modified)};
}

std::expected<identity, os::error> identity_of(std::filesystem::path const& p) {
  auto record = info(p, QRV_INFO_IDENTITY, "asking about");
  if (!record) return std::unexpected(record.error());
  if ((record->valid & QRV_INFO_IDENTITY) == 0)
    return std::unexpected(make_error(condition::not_supported, "the identity of " + detail::slashed(p)));
  return identity{record->volume, record->index};
}

// ---- Private folders and files, removal ----

namespace {

// The runtime interface has no call for access rights or owners, so these
// ask the POSIX host directly; a Windows folder inherits its parent's access
// and is left alone.
bool posix_owners() {
#ifdef MARNEL_POSIX_OWNERS
  return os::host() != os::platform::windows;
#else
  return false;
#endif
}

// An image's C library makes up the owner and mode it reports and can set no
// mode the runtime does not give (the runtime interface has neither call), so
// only a program the loader is itself can judge who may write a file or make
// one its owner's alone.
bool owners_told() {
  static bool const told = [] {
    if (!posix_owners()) return false;
    auto image = os::env::image();
    auto loader = os::env::loader();
    return image && loader && *image == *loader;
  }();
  return told;
}

std::expected<void, os::error> restrict_to_owner(std::filesystem::path const& p, bool directory,
                                                 std::string const& what) {
  // An image keeps the access the runtime gives, as a Windows folder keeps
  // its parent's: asking would only fail, and every private folder with it.
  if (!owners_told()) return {};
  std::error_code ec;
  auto perms = directory ? std::filesystem::perms::owner_all
                         : (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::permissions(p, perms, std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(make_error(condition::permission_denied, what));
  return {};
}

std::expected<void, os::error> remove_located(located const& at, std::string const& what) {
  qrv_status status = qrv_fs_remove(at.directory, at.relative.data(), at.relative.size());
  if (status != QRV_OK) return std::unexpected(from_qrv(status, what));
  return {};
}

// The listing of list(); links are followed only when asked, since that
// costs one more question per link.
std::expected<std::vector<entry>, os::error> list_entries(std::filesystem::path const& p, bool follow_links) {
  auto at = where(p, "listing");
  if (!at) return std::unexpected(at.error());
  std::string what = "listing " + detail::slashed(p);
  auto directory = open_directory(*at, what);
  if (!directory) return std::unexpected(directory.error());
  auto [handle, owned] = *directory;

  std::expected<std::vector<entry>, os::error> entries;
  std::uint64_t listing = 0;
  if (qrv_status status = qrv_fs_list_begin(handle, &listing); status != QRV_OK) {
    entries = std::unexpected(from_qrv(status, what));
    listing = 0;
  }
  std::string buffer(LISTED_NAME_CAPACITY, '\0');
  while (listing != 0) {
    std::uint64_t length = 0;
    std::int32_t listed_kind = 0;
    // A failure ends the walk with what was found so far.
    if (qrv_fs_list_next(handle, &listing, buffer.data(), buffer.size(), &length, &listed_kind) != QRV_OK) break;
    if (listing == 0) break;               // the end of the directory
    if (length > buffer.size()) continue;  // a name this buffer cannot hold whole
    std::string name = buffer.substr(0, static_cast<std::size_t>(length));
    if (name.empty() || name == "." || name == "..") continue;
    auto type = static_cast<kind>(listed_kind);
    kind target = type;
    // A link is followed from the preopened directory that holds its whole
    // path, where the runtime resolves it the way the rest of the program
    // sees it, rather than from the listed directory alone.
    if (type == kind::link && follow_links)
      target = detail::kind_of(from_utf8(p.native() + "/" + name)).value_or(kind::none);
    entries->push_back(entry{std::move(name), type, target});
  }
  if (owned) qrv_fs_close_dir(handle);
  return entries;
}

}  // namespace

std::expected<std::vector<entry>, os::error> list(std::filesystem::path const& p) { return list_entries(p, true); }

std::expected<void, os::error> create_directories(std::filesystem::path const& p) {
  auto at = where(p, "creating");
  if (!at) return std::unexpected(at.error());
  std::string what = "creating " + detail::slashed(p);
  std::string_view relative = at->relative;
  if (relative == ".") return {};
  for (std::size_t end = relative.find('/');; end = relative.find('/', end + 1)) {
    std::string_view part = relative.substr(0, end);
    qrv_status status = qrv_fs_mkdir(at->directory, part.data(), part.size());
    if (status == QRV_EEXIST) {
      if (kind_at(at->directory, part) != kind::directory)
        return std::unexpected(make_error(condition::not_directory, what));
    } else if (status != QRV_OK) {
      return std::unexpected(from_qrv(status, what));
    }
    if (end == std::string_view::npos) return {};
  }
}

std::expected<void, os::error> make_private_directories(std::filesystem::path const& p) {
  std::string what = "making the directory " + detail::slashed(p);
  std::string full = generic(os::fs::absolute(p));
  // The missing tail, outermost first.
  std::vector<std::string> missing;
  for (std::string at = full;;) {
    auto found = detail::kind_of(from_utf8(at));
    if (found && *found == kind::directory) break;
    if (found && *found != kind::none) return std::unexpected(make_error(condition::not_directory, what));
    missing.push_back(at);
    std::size_t slash = at.find_last_of('/');
    std::size_t root = core::root_length(at, is_windows());
    if (slash == std::string::npos || slash < root || at.size() <= root) break;
    at.resize(std::max(slash, root));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto path = from_utf8(*it);
    auto at = where(path, "making the directory");
    if (!at) return std::unexpected(at.error());
    qrv_status status = qrv_fs_mkdir(at->directory, at->relative.data(), at->relative.size());
    // Another process may make it at the same moment.
    if (status == QRV_EEXIST) continue;
    if (status != QRV_OK) return std::unexpected(from_qrv(status, what));
    if (auto restricted = restrict_to_owner(path, true, what); !restricted) return restricted;
  }
  return {};
}

std::expected<void, os::error> write_atomic_private(std::filesystem::path const& p, std::string_view text,
                                                    durability kept) {
  std::string what = "writing " + detail::slashed(p);
  auto at = where(p, "writing");
  if (!at) return std::unexpected(at.error());
  auto temporary = write_beside(*at, text, what, kept);
  if (!temporary) return std::unexpected(temporary.error());
  std::filesystem::path temp_path = from_utf8(p.native() + temporary->substr(at->relative.size()));
  auto restricted = restrict_to_owner(temp_path, false, what);
  qrv_status status = restricted ? qrv_fs_rename(at->directory, temporary->data(), temporary->size(), at->directory,
                                                 at->relative.data(), at->relative.size())
                                 : QRV_OK;
  if (!restricted || status != QRV_OK) {
    qrv_fs_remove(at->directory, temporary->data(), temporary->size());
    if (!restricted) return std::unexpected(restricted.error());
    return std::unexpected(from_qrv(status, what));
  }
  return {};
}

std::optional<bool> owned_by_another_user(std::filesystem::path const& p) {
#ifdef MARNEL_POSIX_OWNERS
  if (!owners_told()) return std::nullopt;
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid != ::geteuid();
#else
  (void)p;
  return std::nullopt;
#endif
}

std::optional<bool> writable_by_others(std::filesystem::path const& p) {
#ifdef MARNEL_POSIX_OWNERS
  if (!owners_told()) return std::nullopt;
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  bool const open = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
  if (!open) return false;
  // On a file system mounted read-only nobody writes, whatever the mode.
  struct statvfs volume{};
  return !(::statvfs(p.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0);
#else
  (void)p;
  return std::nullopt;
#endif
}

std::optional<std::int64_t> change_time(std::filesystem::path const& p) {
#ifdef MARNEL_POSIX_OWNERS
  if (!posix_owners()) return std::nullopt;
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  const struct timespec& at = st.st_ctimespec;
#else
  const struct timespec& at = st.st_ctim;
#endif
  return static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
#else
  (void)p;
  return std::nullopt;
#endif
}

std::expected<void, os::error> rename(std::filesystem::path const& from, std::filesystem::path const& to) {
  std::string what = "renaming " + detail::slashed(from) + " to " + detail::slashed(to);
  auto source = where(from, "renaming");
  if (!source) return std::unexpected(source.error());
  auto target = where(to, "renaming to");
  if (!target) return std::unexpected(target.error());
  qrv_status status = qrv_fs_rename(source->directory, source->relative.data(), source->relative.size(),
                                    target->directory, target->relative.data(), target->relative.size());
  if (status != QRV_OK) return std::unexpected(from_qrv(status, what));
  return {};
}

std::expected<void, os::error> remove(std::filesystem::path const& p) {
  std::string what = "removing " + detail::slashed(p);
  auto at = where(p, "removing");
  if (!at) return std::unexpected(at.error());
  return remove_located(*at, what);
}

std::expected<void, os::error> remove_tree(std::filesystem::path const& p) {
  std::string what = "removing " + detail::slashed(p);
  auto at = where(p, "removing");
  if (!at) return std::unexpected(at.error());
  qrv_file_info record{};
  record.size = INFO_RECORD_SIZE;
  qrv_status status =
      qrv_fs_info(at->directory, at->relative.data(), at->relative.size(), QRV_INFO_NOFOLLOW, QRV_INFO_KIND, &record);
  if (status == QRV_ENOENT) return {};
  if (status != QRV_OK) return std::unexpected(from_qrv(status, what));
  if (record.kind == QRV_KIND_DIRECTORY) {
    auto names = detail::list_directory(p);
    if (!names) return std::unexpected(make_error(condition::io_error, what));
    for (std::string const& name : *names)
      if (auto removed = remove_tree(p / from_utf8(name)); !removed) return removed;
  }
  auto removed = remove_located(*at, what);
  if (!removed && removed.error().condition == static_cast<int>(condition::not_found)) return {};
  return removed;
}

// ---- Locks ----

exclusive_lock::exclusive_lock(exclusive_lock&& other) noexcept : file_(std::exchange(other.file_, 0)) {}

exclusive_lock& exclusive_lock::operator=(exclusive_lock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::exchange(other.file_, 0);
  }
  return *this;
}

exclusive_lock::~exclusive_lock() { release(); }

void exclusive_lock::release() {
  if (file_ == 0) return;
  qrv_fs_unlock(file_, 0, 0);
  qrv_fs_close_file(file_);
  file_ = 0;
}

namespace {

std::expected<exclusive_lock, os::error> take_lock(std::filesystem::path const& p, bool create,
                                                   exclusive_lock (*make)(std::uint64_t)) {
  std::string what = "locking " + detail::slashed(p);
  auto at = where(p, "locking");
  if (!at) return std::unexpected(at.error());
  qrv_file file = 0;
  qrv_status status = qrv_fs_open(at->directory, at->relative.data(), at->relative.size(),
                                  QRV_OPEN_READ | QRV_OPEN_WRITE | (create ? QRV_OPEN_CREATE : 0), &file);
  if (status != QRV_OK) return std::unexpected(from_qrv(status, what));
  // The lock file holds nothing; its access is narrowed only to keep it ours.
  if (create) (void)restrict_to_owner(p, false, what);
  // A length of 0 is the whole file, however long it grows, on every layer
  // of the runtime.
  status = qrv_fs_lock(file, 0, 0, QRV_LOCK_EXCLUSIVE);
  if (status != QRV_OK) {
    qrv_fs_close_file(file);
    return std::unexpected(from_qrv(status, what));
  }
  return make(file);
}

}  // namespace

std::expected<exclusive_lock, os::error> exclusive_lock::try_take(std::filesystem::path const& p) {
  return take_lock(p, true, [](std::uint64_t file) { return exclusive_lock(file); });
}

std::expected<exclusive_lock, os::error> exclusive_lock::try_take_existing(std::filesystem::path const& p) {
  return take_lock(p, false, [](std::uint64_t file) { return exclusive_lock(file); });
}

namespace detail {

std::optional<kind> kind_of(std::filesystem::path const& p) {
  auto at = locate(p);
  if (!at) return std::nullopt;
  return kind_at(at->directory, at->relative);
}

std::optional<std::vector<std::string>> list_directory(std::filesystem::path const& p) {
  auto entries = list_entries(p, false);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (entry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

void set_preopens_for_testing(std::optional<std::vector<std::pair<std::uint64_t, std::string>>> rows) {
  std::lock_guard lock(g_table_lock);
  if (!rows) {
    g_test_table.reset();
    return;
  }
  g_test_table.emplace();
  for (auto& [handle, name] : *rows) g_test_table->push_back(supplied{handle, std::move(name)});
}

void set_temporary_bytes_for_testing(std::function<std::optional<std::array<std::uint8_t, 8>>()> source) {
  std::lock_guard lock(g_temporary_source_lock);
  g_temporary_source = std::move(source);
}

}  // namespace detail

namespace {

// Replaces short (8.3) components by the long name of the same file.
std::string expand_short_names(std::string const& g) {
  std::size_t root = core::root_length(g, true);
  std::string result = g.substr(0, root);
  std::string_view rest = std::string_view(g).substr(root);
  std::size_t start = 0;
  while (start < rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string component(rest.substr(start, end - start));
    start = end + 1;
    if (component.empty()) continue;
    std::string joiner = (result.empty() || result.back() == '/') ? "" : "/";
    std::string candidate = result + joiner + component;
    if (component.find('~') != std::string::npos) {
      if (auto wanted = identity_of(from_utf8(candidate))) {
        if (auto names = detail::list_directory(from_utf8(result))) {
          for (std::string const& name : *names) {
            std::string spelled = name;
            backslashes_to_slashes(spelled);
            if (spelled.find('~') != std::string::npos) continue;
            auto other = identity_of(from_utf8(result + joiner + spelled));
            if (other && *other == *wanted) {
              candidate = result + joiner + spelled;
              break;
            }
          }
        }
      }
    }
    result = std::move(candidate);
  }
  return result;
}

}  // namespace

std::filesystem::path canonical(std::filesystem::path const& p) {
  std::string g = generic(os::fs::absolute(p));
  if (is_windows()) return from_utf8(expand_short_names(g));
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(from_utf8(g), ec);
  if (!ec && !resolved.empty()) return from_utf8(generic(resolved));
  return from_utf8(g);
}

}  // namespace os::fs
