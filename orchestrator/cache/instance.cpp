#include "orchestrator/cache/instance.h"

#include "orchestrator/cache/foldercheck.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <format>
#include <functional>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/version.h"

namespace orchestrator {

namespace {

constexpr std::string_view LEASE_FILE = "owner.lease";
constexpr std::string_view LOCK_FILE = "owner.lock";
constexpr std::string_view INSTANCE_FILE = "instance.json";
constexpr std::string_view STATUS_FILE = "status.json";

std::string join(std::string_view directory, std::string_view name) {
  return base::join_path(directory, name, base::host_path_style());
}

std::filesystem::path fs_path(std::string_view text) { return os::fs::from_utf8(text); }

std::int64_t millis(LeaseClock now) { return now.time_since_epoch().count() / 1000; }

// Unique per instance, no secret: it only tells instances apart. The clocks
// are read as a seed, not as the time, so a test's clock has no part here.
std::string make_token() {
  int local = 0;
  auto steady = std::chrono::steady_clock::now().time_since_epoch().count();
  auto system = std::chrono::system_clock::now().time_since_epoch().count();
  auto thread = static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  std::string seed = std::format("{}:{}:{}:{}", static_cast<std::int64_t>(steady), static_cast<std::int64_t>(system),
                                 static_cast<void const*>(&local), thread);
  return base::sha256_hex(seed).substr(0, 16);
}

void add_identity(lsp::json& object) {
  auto self = os::process::self();
  if (!self) return;
  if (auto identity = identity_of(*self)) {
    object["pid"] = identity->pid;
    object["started"] = identity->started;
  }
}

std::expected<void, os::error> write_lease(std::string_view directory, std::string_view token, LeaseClock now) {
  lsp::json lease = {{"token", token}, {"heartbeat", millis(now)}, {"version", base::VERSION}};
  add_identity(lease);
  return os::fs::write_atomic_private(fs_path(join(directory, LEASE_FILE)), lsp::dump(lease),
                                      os::fs::durability::unflushed);
}

void write_instance(bool shared, std::string_view working_directory, LeaseClock now, std::string_view token,
                    std::string_view root) {
  // lsp::dump writes a root that is not valid UTF-8 with replacement
  // characters instead of failing.
  lsp::json record = {
      {"token", token}, {"version", base::VERSION}, {"root", root}, {"at", millis(now)}, {"shared", shared}};
  add_identity(record);
  (void)os::fs::write_atomic_private(fs_path(join(working_directory, INSTANCE_FILE)), lsp::dump(record),
                                     os::fs::durability::unflushed);
}

// A member of the wrong type makes the whole record unusable, like a file
// that is not an object: a hand-edited or foreign file is taken over rather
// than trusted in part.
template <typename T>
bool take(lsp::json const& object, std::string_view key, T& out) {
  lsp::json const* value = lsp::find(object, key);
  if (value == nullptr) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (auto text = lsp::string_at(object, key)) {
      out = *text;
      return true;
    }
  } else {
    if (auto number = lsp::int_at(object, key)) {
      out = *number;
      return true;
    }
  }
  return false;
}

// Why nothing can be written in the folder, in the system's words ("read-only
// file system", "no space left on device"): the runtime's conditions fold
// several causes into "permission denied".
std::string write_failure(std::string_view directory, os::error const& error) {
  return write_failure_words(directory, error.message());
}

}  // namespace

std::optional<Lease> read_lease(std::string_view directory) {
  auto text = os::fs::read(fs_path(join(directory, LEASE_FILE)));
  if (!text) return std::nullopt;
  auto parsed = lsp::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Lease lease;
  if (!take(*parsed, "token", lease.token) || !take(*parsed, "heartbeat", lease.heartbeat) ||
      !take(*parsed, "pid", lease.pid) || !take(*parsed, "started", lease.started)) {
    return std::nullopt;
  }
  return lease;
}

std::optional<ProcessIdentity> identity_of(os::process::program const& program) {
  if (program.id == 0 || program.started == 0) return std::nullopt;
  return ProcessIdentity{static_cast<std::int64_t>(program.id), std::format("qv:{}", program.started)};
}

bool lease_owner_gone(std::int64_t pid, std::string_view identity) {
  if (pid <= 0 || identity.empty()) return false;
  // An identity of another form cannot be compared: only an ended or missing
  // process counts as gone then.
  std::uint64_t started = 0;
  if (identity.starts_with("qv:")) {
    auto digits = identity.substr(3);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), started);
    if (ec != std::errc() || end != digits.data() + digits.size()) started = 0;
  }
  return os::process::gone(os::process::program{static_cast<std::uint64_t>(pid), started});
}

bool lease_held(Lease const& lease, std::int64_t now_ms) {
  if (lease.token.empty() || now_ms - lease.heartbeat >= WorkspaceLease::STALE_MS) return false;
  // Without a process to ask, the heartbeat is all there is: one ahead of
  // the clock was not written by a running server, and would otherwise keep
  // every later one shared for good.
  bool const identified = lease.pid > 0 && !lease.started.empty();
  if (!identified && lease.heartbeat > now_ms + WorkspaceLease::AHEAD_MS) return false;
  return !lease_owner_gone(lease.pid, lease.started);
}

std::expected<void, base::Error> check_cache_directory(std::string_view directory) {
  auto path = fs_path(directory);
  if (os::fs::owned_by_another_user(path).value_or(false)) {
    return base::fail("cache-directory-foreign",
                      std::format("the cache directory {} belongs to another user; set MARNEL_CACHE_DIR to a "
                                  "directory of your own",
                                  directory));
  }
  if (os::fs::writable_by_others(path).value_or(false)) {
    return base::fail("cache-directory-open",
                      std::format("the cache directory {} can be written by other users, who could replace what "
                                  "marnel reads back from it; set MARNEL_CACHE_DIR to a directory of your own, or "
                                  "take their write access away (chmod go-w)",
                                  directory));
  }
  return {};
}

std::expected<void, base::Error> claim_cache_directory(std::string_view directory) {
  if (auto made = os::fs::make_private_directories(fs_path(directory)); !made)
    return base::fail("cache-directory", made.error());
  return check_cache_directory(directory);
}

bool cache_directory_refused(base::Error const& error) {
  return error.code == "cache-directory-foreign" || error.code == "cache-directory-open";
}

WorkspaceLease WorkspaceLease::acquire(std::string_view directory, LeaseClock now, std::string_view root) {
  WorkspaceLease lease;
  lease.workspace_directory_ = std::string(directory);
  lease.root_ = std::string(root);
  lease.token_ = make_token();
  if (auto made = os::fs::make_private_directories(fs_path(directory)); !made)
    lease.unwritable_ = write_failure(directory, made.error());

  auto current = read_lease(directory);
  bool held_elsewhere = current && lease_held(*current, millis(now));
  if (!held_elsewhere) {
    // Only the holder of the lock may write the lease: a live owner whose
    // heartbeat merely looks old keeps its folder.
    auto lock = os::fs::exclusive_lock::try_take(fs_path(join(directory, LOCK_FILE)));
    if (lock) {
      auto written = write_lease(directory, lease.token_, now);
      auto back = read_lease(directory);
      if (back && back->token == lease.token_)
        lease.lock_ = std::move(*lock);
      else if (!written && lease.unwritable_.empty())
        lease.unwritable_ = write_failure(directory, written.error());
    } else if (lock.error().condition != static_cast<int>(os::condition::would_block) && lease.unwritable_.empty()) {
      lease.unwritable_ = write_failure(directory, lock.error());
    }
  }
  if (lease.lock_.held()) lease.unwritable_.clear();
  lease.shared_ = !lease.lock_.held();
  if (!lease.unwritable_.empty()) {
    // Nothing can be kept there; the instance still names a folder of its
    // own, which the cache's own checks find unusable in turn.
    lease.working_directory_ = base::join_path(join(directory, "instances"), lease.token_, base::host_path_style());
    base::log::warning(
        "the workspace folder {} cannot be written ({}); this instance holds no lease and keeps no "
        "cache there",
        lease.workspace_directory_, lease.unwritable_);
  } else if (lease.shared_) {
    lease.working_directory_ = base::join_path(join(directory, "instances"), lease.token_, base::host_path_style());
    (void)os::fs::make_private_directories(fs_path(lease.working_directory_));
    base::log::info("another instance serves {}; this one uses {}", lease.workspace_directory_,
                    lease.working_directory_);
  } else {
    lease.working_directory_ = lease.workspace_directory_;
  }
  write_instance(lease.shared_, lease.working_directory_, now, lease.token_, lease.root_);
  return lease;
}

void WorkspaceLease::renew(LeaseClock now) {
  if (!renewing()) return;
  if (!shared_) {
    // The lock makes this rare, but an instance that never took it (an older
    // server) may have claimed the folder: its files are left alone.
    auto current = read_lease(workspace_directory_);
    if (current && current->token != token_) {
      superseded_ = true;
      base::log::warning("{} is now served by another instance ({}); this one stops renewing its lease",
                         workspace_directory_, current->token);
      return;
    }
    write_lease(workspace_directory_, token_, now);
  }
  write_instance(shared_, working_directory_, now, token_, root_);
}

void WorkspaceLease::release() {
  if (released_) return;
  released_ = true;
  if (shared_) {
    (void)os::fs::remove_tree(fs_path(working_directory_));
    return;
  }
  auto current = read_lease(workspace_directory_);
  if (current && current->token == token_) {
    for (std::string_view name : {LEASE_FILE, INSTANCE_FILE, STATUS_FILE})
      (void)os::fs::remove(fs_path(join(workspace_directory_, name)));
  }
  // Last, so that no successor starts writing before the files are gone.
  // The lock file itself stays: removing it would let two instances lock
  // two different files of one name.
  lock_.release();
}

std::string WorkspaceLease::status_path() const { return join(working_directory_, STATUS_FILE); }

}  // namespace orchestrator
