// The road of a request through the clangd engine: from the editor's
// request (or the engine's own initialize) to the one reply it is owed.
//
// It owns the requests sent to clangd and not yet answered, under ids of
// its own (never given twice), and the requests and
// notifications that wait for clangd to accept traffic. It sends them,
// matches clangd's answers and the editor's cancels to them, ends them at
// their deadlines and declines them when clangd goes. Requests that wait
// elsewhere (with a held file in HeldFiles, behind typing in Documents)
// stay with those parts; the road only reaches into them for a cancel, a
// deadline or a decline, so every wait has one place that owes its reply.
//
// It may call: the Peer below (what the road needs done to clangd and the
// engine's own state), the Host (paths, events, the client's spelling),
// the document records and held files named above, the spin watch (told
// which file each editor's request asks about) and the lifecycle's
// generation. A reply is the callback the caller gave, called at most once,
// and may be called from within the road's operations (a cancel answers a
// waiting request at once): the workspace holds what it answers until its
// own operation has returned. Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "engine/clangd/clangdlink.h"
#include "engine/clangd/documents.h"
#include "engine/clangd/guard.h"
#include "engine/clangd/heldfiles.h"
#include "engine/clangd/lifecycle.h"
#include "engine/clangd/quarantine.h"
#include "engine/clangd/spinwatch.h"
#include "engine/clangd/values.h"
#include "engine/clangd/waiting.h"
#include "engine/engine.h"
#include "lsp/jsonrpc.h"
#include "lsp/methods.h"

namespace engine::clangd {

using RoadTime = std::chrono::steady_clock::time_point;

// The document URI a message names in its params, or empty.
inline std::string uri_of(nlohmann::json const& message) {
  if (nlohmann::json const* uri = lsp::find_path(message, {"params", "textDocument", "uri"});
      uri != nullptr && uri->is_string())
    return uri->get<std::string>();
  return {};
}

struct PendingRequest {
  enum class Kind : std::int32_t { editor = 0, own = 1 } kind = Kind::editor;
  nlohmann::json client_id;
  // The method's row; never null.
  lsp::MethodTraits const* traits = &lsp::traits_of(lsp::Method::other);
  // The name of a method without a row, as the request gave it.
  std::string unlisted_method;
  std::string uri;
  RoadTime deadline;
  std::int32_t generation = 0;
  Reply reply;
  RoadTime sent_at;
  bool detached = false;
  std::optional<std::int64_t> version;
  // The editor's request as it came, kept for one more try after a document
  // clangd dropped is opened there again; null once tried again.
  nlohmann::json message;

  std::string_view method() const { return traits->id == lsp::Method::other ? unlisted_method : traits->name; }
};

class RequestRoad {
 public:
  // What the road asks of the engine that owns it.
  class Peer {
   public:
    // To the running clangd as it is; an error when none runs.
    virtual std::expected<void, base::Error> send(nlohmann::json message) = 0;
    // The reply a fresh request is sent with: the caller's, or one that goes
    // through a search of its own first.
    virtual Reply reply_for(nlohmann::json const& request, Reply reply, RoadTime deadline) = 0;
    // clangd answered an editor's request on `uri` (maybe empty); ok: not
    // with an error.
    virtual void answered(std::string const& uri, bool ok) = 0;
    // clangd answered the engine's own request of that method.
    virtual void own_answered(lsp::MethodTraits const& method, nlohmann::json const& message) = 0;
    // clangd dropped the document of `uri` for a request sent at `sent_at`:
    // whether it is open there again, so the request can be asked once more.
    virtual bool reopen_dropped(std::string const& uri, RoadTime sent_at) = 0;
    // An editor's request on `path` (empty for none) ran past its deadline:
    // told before the request is declined and cancelled, then charged.
    virtual void overdue(PendingRequest const& pending, std::string const& path, RoadTime now) = 0;
    virtual TimeoutVerdict charge(PendingRequest const& pending, std::string const& path, RoadTime now) = 0;

   protected:
    ~Peer() = default;
  };

  RequestRoad(Peer& peer, Documents& documents, HeldFiles& held_files, SpinWatch& spins, Lifecycle const& lifecycle,
              base::Clock clock)
      : peer_(peer),
        documents_(documents),
        held_files_(held_files),
        spins_(spins),
        lifecycle_(lifecycle),
        clock_(std::move(clock)) {}

  // The host is known once the engine starts.
  void start(Host& host) { host_ = &host; }

  // -- Sending.
  // Sends the editor's request now and keeps it until its one reply;
  // declined when its deadline passed or clangd takes nothing. An
  // interactive one gets at most INTERACTIVE_TIMEOUT. `fresh` is false for a
  // request sent again by a search of its own.
  void send(nlohmann::json const& message, Reply reply, RoadTime deadline, bool interactive, bool fresh = true);
  // A request that waited (for clangd, a held file or a typing pause), sent
  // now with its own method's limit.
  void send_waiting(Waiting& waiting);
  // The engine's own request of `method`: its id, for the caller to send.
  std::int64_t own(lsp::Method method, RoadTime deadline);

  // -- Before clangd accepts traffic.
  void queue(Waiting waiting) { queued_.push_back(std::move(waiting)); }
  std::size_t queued_count() const { return queued_.size(); }
  // Traffic opened: what waited goes to clangd, or on to the file it waits
  // for while that is held.
  void open_traffic();

  // -- Answers, cancels, deadlines.
  // clangd's response; `result_text` is its result as clangd wrote it.
  void response(nlohmann::json& message, std::string result_text);
  // The editor cancels its request `id`: a waiting one is answered
  // cancelled at once, a sent one is cancelled at clangd and answered by it.
  void cancel(nlohmann::json const& id);
  // The editor no longer waits for `id`: declined at its deadline, not
  // charged to its file.
  void detach(nlohmann::json const& id);
  struct Swept {
    bool stalled = false;  // a timeout showed clangd stalled
    bool initialize_unanswered = false;
  };
  // Ends every request sent whose deadline is past at `now`.
  Swept sweep(RoadTime now);
  // Declines every request waiting (queued, held, behind typing) whose
  // deadline is past at `now`.
  void decline_overdue_waiting(RoadTime now);
  // The earliest deadline of a request sent, queued, held or waiting on
  // typing.
  std::optional<RoadTime> next_deadline() const;

  // -- clangd goes.
  // Every editor's request sent is declined; the engine's own are dropped.
  void decline_sent();
  // Every request waiting (queued, held, behind typing) is declined.
  void decline_waiting();

  // -- What the watches and reports look at.
  bool any_sent() const { return !pending_.empty(); }
  std::size_t sent_count() const { return pending_.size(); }
  // The send time of the oldest editor request the running clangd has not
  // answered and the editor still waits for.
  std::optional<RoadTime> oldest_unanswered() const;
  // The files of the editor's requests sent, sorted, each once.
  std::vector<std::string> files() const;
  struct Unanswered {
    std::string path;  // empty when it names no file
    std::string method;
  };
  // The editor's requests sent and not answered, by id.
  std::vector<Unanswered> unanswered() const;

 private:
  std::string path_of_(std::string const& uri) const;

  Peer& peer_;
  Documents& documents_;
  HeldFiles& held_files_;
  SpinWatch& spins_;
  Lifecycle const& lifecycle_;
  base::Clock clock_;
  Host* host_ = nullptr;
  std::map<std::int64_t, PendingRequest> pending_;
  std::int64_t next_id_ = 1;
  std::vector<Waiting> queued_;
};

}  // namespace engine::clangd
