// The semantic kit of a workspace: loading the installed kits, choosing the
// one for its analysis target, telling what is missing, and installing a
// missing kit with the package manager on a detached thread.
#include <format>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/home.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "orchestrator/incidents/journal.h"
#include "orchestrator/model/kits.h"
#include "orchestrator/model/projectmodel.h"
#include "orchestrator/timers.h"
#include "tools/toolrun.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/process.h"

namespace orchestrator {

using SteadyTime = Kits::Time;

namespace {

using namespace std::chrono_literals;

// Truncating to milliseconds makes %T print three decimals, so a quarter second past noon ends in
// 12:00:00.250Z.
std::string utc_text(std::chrono::system_clock::time_point at) {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(at);
  return std::format("{:%FT%TZ}", now);
}

// No kit gives an empty text. select() compares this before and after choosing, so a repeated
// choice of the same name and target is not logged again.
std::string identity_of(std::optional<spec::Kit> const& kit) {
  return kit ? std::format("{} {}", kit->name, kit->target) : std::string();
}

// The packages being installed by this process: one install per package at
// a time, whichever workspace asked.
std::mutex installs_lock;
// The reference leads to the shared set itself, so a caller must hold installs_lock for as long as
// it uses it.
std::set<std::string>& installs_running() {
  // Never destroyed: installs run on detached threads that may outlive main.
  static auto* running = new std::set<std::string>;
  return *running;
}

// insert() reports false for a package already in the set, so the test and the claim are one step
// under the lock. A true result must be paired with release_install(), or the package stays
// blocked for the life of the process.
bool claim_install(std::string const& package) {
  std::lock_guard guard(installs_lock);
  return installs_running().insert(package).second;
}

void release_install(std::string const& package) {
  std::lock_guard guard(installs_lock);
  installs_running().erase(package);
}

// The thread works from these copies and a share of the channel, so it reads nothing of Kits while
// it runs.
struct InstallJob {
  std::shared_ptr<EventChannel> channel;
  base::Clock clock;
  std::string key;
  std::string program;
  std::string package;
  std::string target;
};

// What the installer said, cut to what the status shows.
constexpr std::size_t OUTCOME_LIMIT = 4000;

// Kits::installed() reads "ok", "message" and "target" back from this payload, so the names must
// match there. It is called on the install thread, and by install() itself when no thread could
// start.
void post_installed(InstallJob const& job, bool ok, std::string message) {
  Event event;
  event.kind = Event::Kind::kit_installed;
  event.payload = json{{"ok", ok}, {"message", capped_text(message, OUTCOME_LIMIT)}, {"target", job.target}};
  event.root = job.key;
  event.time = job.clock.now();
  (void)job.channel->push(std::move(event));
}

// Each way the tool run can end, exceptions included, is turned into a message. Then the package
// is released and the outcome posted.
void run_install(InstallJob job) noexcept {
  bool ok = false;
  std::string message;
  try {
    toolrun::Request request;
    request.program = job.program;
    request.arguments = {"install", job.package, "-y"};
    request.purpose = "kit-install";
    request.network_use = toolrun::NetworkUse::online;
    // This is 15 minutes for the whole run; passing it sets timed_out, which counts as a failure
    // below even if the exit status says success.
    request.bounds.time_limit = 900000ms;
    request.bounds.grace = 2000ms;
    request.bounds.drain = 1000ms;
    request.bounds.output_limit = 268435456;
    request.bounds.error_limit = 1048576;
    auto result = toolrun::run(request);
    if (!result) {
      message = std::format("{} could not be started: {}", job.program, result.error().message);
    } else if (result->status.success() && !result->timed_out) {
      ok = true;
      message = std::format("{} is installed", job.package);
    } else {
      // The error stream is preferred and the normal output used when it is empty; the message
      // keeps the last six lines.
      std::string const& said = result->error.empty() ? result->output : result->error;
      message = std::format("pelgo install {} failed ({}): {}", job.package,
                            result->timed_out ? "timed out" : "exit status", base::last_lines(said, 6));
    }
  } catch (std::exception const& error) {
    message = std::format("pelgo install {} failed: {}", job.package, error.what());
  } catch (...) {
    message = std::format("pelgo install {} failed", job.package);
  }
  // Released before the event is posted, so a session that reacts to the outcome by asking again
  // can claim the package.
  release_install(job.package);
  try {
    // An exception leaving a noexcept function would end the process, so a failed post is
    // swallowed.
    post_installed(job, ok, std::move(message));
  } catch (...) {
  }
}

}  // namespace

// The roots are stored in the payload first because load_kits() is given that payload, and because
// look_again_() later compares the roots on disk with them. While kits are not allowed the list
// ends up empty and the stored roots stay as they were.
void Kits::read() {
  kits_.clear();
  if (!peer_.kits_allowed()) return;
  peer_.payload_paths().kit_roots = engine::kit_roots(peer_.payload_paths());
  kits_ = engine::load_kits(peer_.payload_paths());
}

// Chooses from kits_ as read() left it, so read() must run first when the installed kits may have
// changed.
void Kits::select(std::string_view target) {
  std::string before = identity_of(kit_);
  // A lookup deadline still set here runs out by itself: look_again_() sets another one only while
  // missing_target_ is filled.
  if (!peer_.kits_allowed()) {
    kit_.reset();
    target_.clear();
    missing_target_.clear();
    return;
  }
  engine::KitChoice choice =
      engine::choose_kit(kits_, peer_.payload_paths().kit_given, target, engine::host_kit_target());
  kit_ = std::move(choice.kit);
  target_ = std::move(choice.target);
  missing_target_ = std::move(choice.install);
  SteadyTime now = peer_.clock().now();
  // A path once found is kept, so later calls skip the probe. If none is found, timers() tries
  // again 30 s later.
  if (kit_ && spec::requires_macos_sdk(*kit_) && macos_sdk_path_.empty()) {
    macos_sdk_path_ = engine::macos_sdk_path();
    if (macos_sdk_path_.empty()) sdk_probe_deadline_ = now + 30s;
  }
  // The periodic look runs only while some kit is missing, so the old deadline goes first and is
  // set anew only then.
  lookup_deadline_.reset();
  if (!missing_target_.empty()) lookup_deadline_ = now + 30s;
  if (identity_of(kit_) == before) return;
  if (kit_) {
    std::string serves = target.empty()
                             ? std::format("this host's default target {}, the project naming none so far", target_)
                             : target_;
    base::log::info(
        "semantic kit {} ({}) for {} at {}{} ({})", kit_->name, kit_->target, serves, kit_->directory,
        missing_target_.empty() ? std::string() : std::format(", standing in for marnel-kit-{}", missing_target_),
        peer_.workspace_root());
  } else {
    base::log::warning("no semantic kit serves {} ({})", target_, peer_.workspace_root());
  }
}

// With target x86_64-linux-gnu missing and libcxx "19" this gives "pelgo install
// marnel-kit-x86_64-linux-gnu@19"; with libcxx empty the "@19" part is left out. install() builds
// the same package name, so the two must change together.
std::string Kits::install_command() const {
  if (missing_target_.empty()) return {};
  if (peer_.payload_paths().libcxx.empty()) return std::format("pelgo install marnel-kit-{}", missing_target_);
  return std::format("pelgo install marnel-kit-{}@{}", missing_target_, peer_.payload_paths().libcxx);
}

std::string Kits::missing_message() const {
  std::string command = install_command();
  if (!kit_) return std::format("no semantic kit serves {}; install the kit for it: {}", target_, command);
  if (!kit_->target.ends_with("-none-elf"))
    return std::format("the semantic kit for {} is not installed: files are read with the kit for {}; install it: {}",
                       missing_target_, engine::kit_target_name(kit_->target), command);
  std::string_view missing = "this system's own headers and macros";
  if (missing_target_.ends_with("-w64-mingw32"))
    missing = "windows.h and the other Windows headers, and _WIN32";
  else if (missing_target_.ends_with("-apple-darwin"))
    missing = "the macOS SDK's headers, and __APPLE__";
  else if (missing_target_.ends_with("-linux-gnu"))
    missing = "glibc's and the Linux kernel's own headers, and __linux__";
  return std::format(
      "the semantic kit for {} is not installed: files are read with the quarvel kit, so import std and the standard "
      "library work, while {} are not available; install it: {}",
      missing_target_, missing, command);
}

// The tool search goes first; the fixed place under the home directory is tried after it, and
// counts only if a file is there.
std::optional<std::string> Kits::find_pelgo_() const {
  if (auto found = toolrun::find_program("pelgo")) return found;
  base::PathStyle style = base::host_path_style();
  std::string path = base::join_path(
      base::home_directory(),
      std::format(".pelgo/sublay/current/bin/pelgo{}", os::host() == os::platform::windows ? ".exe" : ""), style);
  if (base::is_file(path)) return path;
  return std::nullopt;
}

// The checks run in order: target, name, installer, claim. A false return leaves nothing claimed.
// Once the claim is made the result is true even if no thread starts, as that failure also arrives
// as an event.
bool Kits::install(std::string_view asked) {
  std::string target(asked.empty() ? std::string_view(missing_target_) : asked);
  if (target.empty() || installing_) return false;
  std::string at = utc_text(peer_.clock().wall_now());
  // The name goes into the installer's command line: a kit target name and
  // nothing else, never an option.
  if (!valid_kit_target(target)) {
    base::log::warning("marnel.installKit was asked for \"{}\", which is not a kit target name ({})",
                       capped_text(target, 200), peer_.workspace_root());
    // The rejected name is unchecked text of any length, so it is capped before it is stored for
    // the status.
    install_outcome_ = json{{"outcome", "failed"},
                            {"target", capped_text(target, 200)},
                            {"at", at},
                            {"message",
                             "a kit is installed by its target name: letters, digits, '.', '_' and '-', "
                             "not starting with '-'"}};
    return false;
  }
  std::optional<std::string> program = find_pelgo_();
  if (!program) {
    install_outcome_ = json{
        {"outcome", "failed"},
        {"target", target},
        {"at", at},
        {"message", std::format("pelgo is not installed, so marnel-kit-{} cannot be installed here; install pelgo, "
                                "or unpack the release's marnel-kit-{}-<version>.tar.gz into its store",
                                target, target)}};
    return false;
  }
  std::string package = peer_.payload_paths().libcxx.empty()
                            ? std::format("marnel-kit-{}", target)
                            : std::format("marnel-kit-{}@{}", target, peer_.payload_paths().libcxx);
  // installing_ covers this workspace alone; the claim also stops a second workspace of the
  // process from installing the same package.
  if (!claim_install(package)) {
    base::log::info("{} is being installed already; not starting a second install ({})", package,
                    peer_.workspace_root());
    return false;
  }
  base::log::info("installing the semantic kit {} with {}, as asked ({})", package, *program, peer_.workspace_root());
  // Also left set when the thread cannot start: the event posted below leads to installed(), which
  // clears it.
  installing_ = true;
  InstallJob job{peer_.session_channel(), peer_.clock(), peer_.workspace_key(), *program, package, target};
  // The lambda takes a copy of the job, so the original is still whole for the failure branch.
  if (auto failure = peer_.workers().start([job](std::stop_token stop) mutable {
        os::process::stop_scope scope(std::move(stop));
        run_install(std::move(job));
      })) {
    release_install(package);
    post_installed(job, false, std::format("the install of {} could not start a thread: {}", package, *failure));
  }
  return true;
}

// Reads the kits again only if the list of kit roots differs from the one read() stored. Returns a
// reload time if that led to a kit in another directory.
std::optional<Kits::Time> Kits::look_again_(std::string_view target) {
  SteadyTime now = peer_.clock().now();
  // timers() has used up the deadline that led here, so a look that ends early must set the next
  // one itself.
  auto again = [&] -> std::optional<Time> {
    if (!missing_target_.empty()) lookup_deadline_ = now + 30s;
    return std::nullopt;
  };
  // While this workspace's own install runs, installed() will do the reading when the outcome
  // comes.
  if (installing_ || !peer_.kits_allowed()) return again();
  std::vector<std::string> roots = engine::kit_roots(peer_.payload_paths());
  if (roots == peer_.payload_paths().kit_roots) return again();
  std::string before = kit_ ? kit_->directory : std::string();
  read();
  select(target);
  std::string after = kit_ ? kit_->directory : std::string();
  // No again() is needed here, since select() has just set the lookup deadline afresh.
  if (before == after) return std::nullopt;
  base::log::info("a semantic kit was installed; reading the project with {} ({})", kit_ ? kit_->name : "none",
                  peer_.workspace_root());
  return now + 1500ms;
}

// Success reads and chooses the kits again and asks for a reload 1.5 s later. Failure keeps the
// kit in use and is only recorded and logged.
Kits::Follow Kits::installed(json const& given, std::string_view asked) {
  Follow follow;
  installing_ = false;
  // The tests go from object to key to type before the value is read, so a payload without a
  // boolean "ok" counts as a failed install.
  bool ok = given.is_object() && given.contains("ok") && given["ok"].is_boolean() && given["ok"].get<bool>();
  std::string target = lsp::string_at(given, "target").value_or("");
  std::string message = lsp::string_at(given, "message").value_or("");
  install_outcome_ = json{{"outcome", ok ? "installed" : "failed"},
                          {"target", target},
                          {"message", message},
                          {"at", utc_text(peer_.clock().wall_now())}};
  peer_.note_event("kit-install", install_outcome_);
  if (ok) {
    base::log::info("{}; reading the project with it ({})", message, peer_.workspace_root());
    // read() must precede select(), which would otherwise choose from the list made before the
    // install.
    read();
    select(asked);
    follow.reload_at = peer_.clock().now() + 1500ms;
  } else {
    base::log::warning("the semantic kit install failed ({}): {}", peer_.workspace_root(), message);
  }
  return follow;
}

// The missing-kit facts are left untouched when nothing is missing; the SDK fact and the install
// record are written on each call.
void Kits::status_facts(StatusFacts& facts) const {
  if (!missing_target_.empty()) {
    facts.wanted_kit_target = missing_target_;
    facts.kit_missing_message = missing_message();
    facts.kit_install_command = install_command();
    facts.kit_installing = installing_;
  }
  facts.sdk_missing = kit_ && spec::requires_macos_sdk(*kit_) && macos_sdk_path_.empty();
  facts.kit_install_record = install_outcome_;
}

// With the lookup due in 10 s and the probe in 25 s this is the lookup; with one set it is that
// one, with neither it is empty.
std::optional<Kits::Time> Kits::deadline() const {
  if (lookup_deadline_ && (!sdk_probe_deadline_ || *lookup_deadline_ < *sdk_probe_deadline_)) return lookup_deadline_;
  return sdk_probe_deadline_;
}

// The lookup goes first because it may choose another kit, and the SDK step below must judge the
// kit now in use.
Kits::Follow Kits::timers(Time now, std::string_view target) {
  Follow follow;
  if (take_due(lookup_deadline_, now)) follow.reload_at = look_again_(target);
  // If the kit no longer needs the SDK, or its path is known by now, this returns without setting
  // a new probe time, and the probing ends.
  if (!take_due(sdk_probe_deadline_, now) || !kit_ || !spec::requires_macos_sdk(*kit_) || !macos_sdk_path_.empty())
    return follow;
  macos_sdk_path_ = engine::macos_sdk_path();
  if (macos_sdk_path_.empty()) {
    sdk_probe_deadline_ = now + 30s;
    return follow;
  }
  base::log::info("the macOS SDK appeared at {}; re-probing and refreshing the model ({})", macos_sdk_path_,
                  peer_.workspace_root());
  follow.load = true;
  return follow;
}

void KitsAdaptor::note_event(std::string_view kind, lsp::json detail) { journal_.add(kind, std::move(detail)); }

}  // namespace orchestrator
