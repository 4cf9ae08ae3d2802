#include "orchestrator/instance.h"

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

// Unique per instance, no secret: it only tells instances apart.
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

void write_lease(std::string_view directory, std::string_view token, LeaseClock now) {
  lsp::json lease = {{"token", token}, {"heartbeat", millis(now)}, {"version", base::VERSION}};
  add_identity(lease);
  (void)os::fs::write_atomic_private(fs_path(join(directory, LEASE_FILE)), lsp::dump(lease));
}

void write_instance(bool shared, std::string_view working_directory, LeaseClock now, std::string_view token,
                    std::string_view root) {
  // lsp::dump writes a root that is not valid UTF-8 with replacement
  // characters instead of failing.
  lsp::json record = {{"token", token},
                      {"version", base::VERSION},
                      {"root", root},
                      {"at", millis(now)},
                      {"shared", shared}};
  add_identity(record);
  (void)os::fs::write_atomic_private(fs_path(join(working_directory, INSTANCE_FILE)), lsp::dump(record));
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
  auto described = os::process::describe(static_cast<std::uint64_t>(pid));
  if (!described) return described.error().condition == static_cast<int>(os::condition::not_found);
  if (described->ended) return true;
  auto now = identity_of(os::process::program{described->id, described->started});
  if (!now) return false;
  bool ours = now->started.starts_with("qv:");
  bool theirs = identity.starts_with("qv:");
  if (ours != theirs) return false;
  return now->started != identity;
}

std::expected<void, base::Error> claim_cache_directory(std::string_view directory) {
  auto path = fs_path(directory);
  if (auto made = os::fs::make_private_directories(path); !made) return base::fail("cache-directory", made.error());
  if (os::fs::owned_by_another_user(path).value_or(false)) {
    return base::fail("cache-directory-foreign",
                      std::format("the cache directory {} belongs to another user; set MARNEL_CACHE_DIR to a "
                                  "directory of your own",
                                  directory));
  }
  return {};
}

WorkspaceLease WorkspaceLease::acquire(std::string_view directory, LeaseClock now, std::string_view root) {
  WorkspaceLease lease;
  lease.workspace_directory_ = std::string(directory);
  lease.root_ = std::string(root);
  lease.token_ = make_token();
  (void)os::fs::make_private_directories(fs_path(directory));

  auto current = read_lease(directory);
  bool held_elsewhere = current && !current->token.empty() && millis(now) - current->heartbeat < STALE_MS &&
                        !lease_owner_gone(current->pid, current->started);
  if (!held_elsewhere) {
    // Only the holder of the lock may write the lease: a live owner whose
    // heartbeat merely looks old keeps its folder.
    auto lock = os::fs::exclusive_lock::try_take(fs_path(join(directory, LOCK_FILE)));
    if (lock) {
      write_lease(directory, lease.token_, now);
      auto back = read_lease(directory);
      if (back && back->token == lease.token_) lease.lock_ = std::move(*lock);
    }
  }
  lease.shared_ = !lease.lock_.held();
  if (lease.shared_) {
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
