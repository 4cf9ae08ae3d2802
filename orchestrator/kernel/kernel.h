// The headless kernel: one workspace driven without an editor, for the
// command-line commands, the MCP server and the workspace daemon.
//
// The kernel builds the same Workspace an editor session builds, gives it a
// capturing client sink and fixed initialize params, and pumps the
// workspace's channel itself whenever a caller waits. Like a session, it
// checks the engine payload's integrity before the workspace starts, reads
// the login shell's tool environment, and holds the tool runner's recorder
// for as long as it lives, so the runs made for its workspace reach that
// workspace's journal (a later kernel of the same process takes the
// recorder over). It has no thread of its
// own: every operation except post_external and close_external runs on the
// thread that owns the kernel, and the workspace's callbacks run there too,
// inside pump turns.
//
// Documents are named by path (or file URI) and must lie inside the
// workspace root once separators (a backslash is one on every host), ".."
// and links are resolved; the kernel plays the editor's part for them and
// keeps at most 64 open, more only while callers pin them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orchestrator/client.h"
#include "orchestrator/workspace.h"

namespace orchestrator {

struct KernelOptions {
  SessionOptions session;
  // Empty: the current directory.
  std::string root;
  // A kernel that answers one command and ends does not poll the root for
  // changed files.
  bool serves_one_command = false;
};

// The client sink of a kernel's workspace. Replies are kept only for the ids
// the kernel still waits for, so a late reply to a request that timed out
// is dropped instead of stored.
class CaptureSink final : public ClientSink {
 public:
  void send(json const& message) override;
  void note(json const& message);
  // The text form of params.token: a string as is, another value as its JSON.
  static std::string token_of(json const& params);

  void await(std::string const& id) { awaited_.insert(id); }
  // The reply to an awaited id, removed; the id stays awaited until given up.
  std::optional<json> take(std::string const& id);
  // Stops waiting for the id; a reply that still comes is dropped.
  void give_up(std::string const& id);

  std::map<std::string, json, std::less<>> responses;
  std::map<std::string, json, std::less<>> diagnostics;
  json status;
  std::set<std::string, std::less<>> progress;
  std::int32_t progress_begun = 0;
  std::deque<json> engine_requests;
  // Told each new status, on the thread that pumps the kernel.
  std::function<void(json const&)> status_changed;

 private:
  std::set<std::string, std::less<>> awaited_;
};

// The initialize params a kernel gives its workspace for a root.
json kernel_initialize_params(std::string_view root);

class Kernel {
 public:
  struct Impl;

  static std::unique_ptr<Kernel> start(KernelOptions const& options);
  ~Kernel();
  Kernel(Kernel const&) = delete;
  Kernel& operator=(Kernel const&) = delete;

  // The whole reply message, or no value when none came within the timeout
  // (the request is then cancelled). Ids are "k:N", or "ka:N" for a request
  // that wants the compiler's own answer.
  std::optional<json> request(std::string_view method, json params, std::int64_t timeout_ms,
                              bool authoritative = false);
  bool wait_until(std::function<bool()> const& predicate, std::int64_t timeout_ms);
  // A status came, no model is loading, and the state is settled.
  bool wait_settled(std::int64_t timeout_ms);
  json status() const;
  // Called with every status the kernel captures from now on, inside a pump
  // turn on the owner's thread: for an owner that shows the status to
  // another thread while a long wait holds its own. Empty to stop.
  void on_status(std::function<void(json const&)> observer);
  std::optional<json> diagnostics(std::string_view uri) const;
  bool indexing() const;
  std::int32_t progress_begun() const;

  // Any thread.
  void post_external(json message);
  void close_external();
  std::optional<json> next_external(std::int64_t timeout_ms);
  std::optional<json> take_external(std::function<bool(json const&)> const& predicate, std::int64_t timeout_ms);
  bool input_closed() const;

  // While a watch is set, an external message for which it holds (one queued
  // already, or one a pump takes in later) interrupts the kernel: every wait
  // and request ends at once, as if its time were up, until the watch is
  // cleared. The message stays queued. This is how a client's cancellation
  // reaches the call it cancels. Inside a job the watch is the job's own:
  // it ends that job's waits and no other's. clear_watch restores the watch
  // set before it.
  void watch_external(std::function<bool(json const&)> interrupts);
  void clear_watch();
  bool interrupted() const;

  // Jobs: bodies of work that run side by side on the owner's thread, each
  // on a stack of its own. A job's waits (request, wait_until,
  // take_external) give the thread back instead of pumping; every pump
  // turn, whoever runs it, ends by resuming each job once, so a job goes on
  // as soon as what it waits for has come, whatever the others wait for.
  // No wait is ever nested in another. A job started outside a job runs at
  // once until its first wait; one started inside a job, at the next turn.
  // The owner's next_external leaves a job the messages its take_external
  // waits for. Returns the job's number.
  std::uint64_t start_job(std::function<void()> body);
  // Every wait of the job ends at once from now on, as if its time were up.
  void end_job(std::uint64_t job);
  // The jobs not yet finished.
  std::size_t jobs() const;
  // Ends every job and runs each to its end; the owner calls it before what
  // the jobs use goes.
  void end_jobs();

  void shut_down();
  Workspace& workspace();
  std::string const& root() const;

  // Documents. A path outside the root is refused with an error naming it;
  // an unreadable file is not an error (nothing is opened).
  std::string absolute_path(std::string_view input) const;
  // The absolute path when it lies inside the root, as above; else the
  // error "{input} is outside the workspace", naming the input as given.
  // Every document operation and every tool's file passes this one test
  // before anything is read.
  std::expected<std::string, base::Error> inside(std::string_view input) const;
  std::string uri_of(std::string_view input) const;
  std::expected<void, base::Error> open(std::string_view path);
  std::expected<void, base::Error> change(std::string_view path, std::string text);
  void touch(std::string_view path);
  // An open document pinned is not closed to make room for others until
  // each of its pins is taken away: a caller waiting on it keeps it open
  // whatever other callers open meanwhile. False when it is not open
  // (nothing is pinned then).
  bool pin(std::string_view path);
  void unpin(std::string_view path);
  void revert(std::string_view path);
  bool is_open(std::string_view path) const;
  std::optional<std::int64_t> version(std::string_view path) const;
  // The open document's text, else the file's (inside the root only).
  std::optional<std::string> text(std::string_view path) const;
  std::vector<std::string> overlays() const;
  std::vector<std::string> refresh();

 private:
  friend class KernelProbe;
  Kernel();
  std::unique_ptr<Impl> impl_;
};

}  // namespace orchestrator
