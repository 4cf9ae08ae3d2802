/*
 * Sends editor requests to clangd under the engine's own ids and matches the answers through
 * pending_, which sending, answering, cancelling and sweeping share. A request that cannot go yet
 * waits in queued_, with its held file or with a document being typed in; open_traffic empties
 * queued_ once clangd accepts requests. Replies are callbacks that may call back in here, so an
 * entry leaves its table before its reply runs. A request ends by an answer, a cancel, a passed
 * deadline or one of the decline functions.
 */
#include "engine/clangd/requestroad.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/log.h"
#include "engine/clangd/engine.h"
#include "engine/clangd/errors.h"

namespace engine::clangd {

namespace {

// clangd drops a document when a change cannot be applied to its copy (a
// range past its end, say) and from then on refuses every request on it.
bool dropped_document(nlohmann::json const& error) {
  // An error that is no object, or has no message, gives an empty text and so never counts as a
  // dropped document.
  std::string const text = error.is_object() ? lsp::string_at(error, "message").value_or("") : std::string();
  return text.find("non-added document") != std::string::npos;
}

}  // namespace

std::string RequestRoad::path_of_(std::string const& uri) const {
  return uri.empty() ? std::string() : host_->path_of_uri(uri);
}

void RequestRoad::send_waiting(Waiting& waiting) {
  // A search such as references, asked while it waited, needs more than an
  // interactive request's limit.
  send(waiting.message, std::move(waiting.reply), waiting.deadline,
       lsp::traits_of_message(waiting.message).interactive);
}

// With fresh false, as response uses it to repeat a request, the reply is not wrapped a second
// time and no message is kept, so a request is repeated at most once.
void RequestRoad::send(nlohmann::json const& message, Reply reply, RoadTime deadline, bool interactive, bool fresh) {
  if (clock_.now() >= deadline) {
    if (reply) reply(Answer::declined());
    return;
  }
  lsp::MethodTraits const& method = lsp::traits_of_message(message);
  if (fresh && reply) reply = peer_.reply_for(message, std::move(reply), deadline);
  std::int64_t const id = next_id_++;
  nlohmann::json copy = in_clangd_spelling(message, *host_);
  nlohmann::json client_id = copy.contains("id") ? copy["id"] : nlohmann::json(nullptr);
  // The editor's id is saved first, since cancel and detach look requests up by it; clangd sees
  // only the engine's. Both own and send draw from next_id_, so their ids cannot collide.
  copy["id"] = id;
  std::string const uri = uri_of(message);
  // The request is entered in pending_ only after it was sent, so a failed send leaves nothing
  // behind to sweep.
  if (!peer_.send(std::move(copy))) {
    if (reply) reply(Answer::declined());
    return;
  }
  RoadTime const now = clock_.now();
  PendingRequest pending;
  pending.client_id = std::move(client_id);
  pending.traits = &method;
  if (method.id == lsp::Method::other) pending.unlisted_method = lsp::string_at(message, "method").value_or("");
  pending.uri = uri;
  // The interactive limit runs from the moment of sending, so time spent waiting before that uses
  // up only the caller's deadline.
  pending.deadline = interactive ? std::min(deadline, now + INTERACTIVE_TIMEOUT) : deadline;
  pending.generation = lifecycle_.generation();
  pending.reply = std::move(reply);
  pending.sent_at = now;
  // Remembers the version open at sending, which the answer carries even if the document has
  // changed by the time clangd responds.
  if (Document const* doc = documents_.find(uri)) pending.version = doc->open_version;
  if (fresh && !uri.empty()) pending.message = message;
  pending_.emplace(id, std::move(pending));
  if (!uri.empty()) spins_.asked(uri, now);
}

// Only registers the request; nothing is sent here. The returned id is the one response will look
// for in clangd's answer.
std::int64_t RequestRoad::own(lsp::Method method, RoadTime deadline) {
  lsp::MethodTraits const& traits = lsp::traits_of(method);
  std::int64_t const id = next_id_++;
  PendingRequest pending;
  pending.kind = PendingRequest::Kind::own;
  pending.traits = &traits;
  pending.deadline = deadline;
  pending.generation = lifecycle_.generation();
  pending.sent_at = clock_.now();
  pending_.emplace(id, std::move(pending));
  return id;
}

void RequestRoad::open_traffic() {
  // Taken out first, so whatever a reply queues during the loop lands in a new list and does not
  // disturb the iteration.
  std::vector<Waiting> queued = std::move(queued_);
  queued_.clear();
  for (Waiting& w : queued) {
    // An entry without a reply is passed on in its turn and gets no pending entry, as no answer is
    // awaited.
    if (!w.reply) {
      (void)peer_.send(in_clangd_spelling(w.message, *host_));
      continue;
    }
    std::string const path = path_of_(uri_of(w.message));
    if (!path.empty()) {
      std::string const key = key_of(path);
      if (held_files_.contains(key)) {
        // The file may still be held although clangd now accepts requests; the request then moves
        // to that file's list with its deadline unchanged.
        held_files_.wait(key, std::move(w));
        continue;
      }
    }
    send_waiting(w);
  }
}

void RequestRoad::response(nlohmann::json& message, std::string result_text) {
  auto id = lsp::int_at(message, "id");
  if (!id) return;
  auto it = pending_.find(*id);
  // An answer to a request already swept or declined finds no entry and is dropped, so its reply
  // cannot run twice.
  if (it == pending_.end()) return;
  PendingRequest pending = std::move(it->second);
  pending_.erase(it);
  if (pending.kind == PendingRequest::Kind::own) {
    peer_.own_answered(*pending.traits, message);
    return;
  }
  // Told before the reply is checked, because even an error shows that clangd answered for this
  // file.
  peer_.answered(pending.uri, lsp::find(message, "error") == nullptr);
  if (!pending.reply) return;
  if (nlohmann::json const* error = lsp::find(message, "error")) {
    if (dropped_document(*error)) {
      // The repeated request keeps its original deadline, so reopening the document does not give
      // it more time than the editor was promised.
      if (peer_.reopen_dropped(pending.uri, pending.sent_at) && !pending.message.is_null()) {
        send(pending.message, std::move(pending.reply), pending.deadline, pending.traits->interactive, false);
        return;
      }
      // A document clangd no longer holds because it was closed there
      // meanwhile (a new plan, a file set aside) is no fault the editor
      // should see: the next engine answers for it.
      if (!pending.uri.empty() && !documents_.is_open(pending.uri)) {
        pending.reply(Answer::declined());
        return;
      }
    }
    pending.reply(answer_for_error(*error, pending.method(), *pending.traits));
    return;
  }
  auto found = message.find("result");
  nlohmann::json result = found != message.end() ? std::move(*found) : nlohmann::json(nullptr);
  Answer answer = Answer::result(std::move(result), pending.version);
  // clangd's own text goes on as it came when no URI in it is respelled.
  if (!host_->client_view(answer.payload)) answer.text = std::move(result_text);
  pending.reply(std::move(answer));
}

void RequestRoad::cancel(nlohmann::json const& id) {
  auto take = [&](std::vector<Waiting>& list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      nlohmann::json const* wid = lsp::find(it->message, "id");
      if (it->reply && wid != nullptr && *wid == id) {
        // The reply is moved out because erasing destroys the entry, and it runs last because it
        // may change the list; returning at once keeps the iterator from being used again.
        Reply reply = std::move(it->reply);
        list.erase(it);
        reply(Answer::cancelled());
        return true;
      }
    }
    return false;
  };
  if (take(queued_)) return;
  for (std::string const& key : held_files_.keys_with_requests())
    if (std::vector<Waiting>* requests = held_files_.requests_of(key); requests != nullptr && take(*requests)) return;
  for (std::string const& uri : documents_.typing_uris())
    if (Document* doc = documents_.find(uri); doc != nullptr && doc->typing && take(doc->typing->waiting)) return;
  for (auto& [engine_id, pending] : pending_) {
    // A request already sent stays pending and its reply waits for clangd's answer or the
    // deadline. If the editor's request 7 went out as 42, clangd is told to cancel 42.
    if (pending.kind == PendingRequest::Kind::editor && pending.client_id == id) {
      (void)peer_.send(lsp::make_notification("$/cancelRequest", {{"id", engine_id}}));
      return;
    }
  }
}

void RequestRoad::detach(nlohmann::json const& id) {
  // A request already sent runs on and its answer is still delivered, but sweep will not charge
  // its file for a time-out. One that clangd has not received yet is simply cancelled.
  for (auto& [engine_id, pending] : pending_) {
    if (pending.kind == PendingRequest::Kind::editor && pending.client_id == id) {
      pending.detached = true;
      return;
    }
  }
  cancel(id);
}

RequestRoad::Swept RequestRoad::sweep(RoadTime now) {
  // Ids are gathered first because the replies and peer_ calls below may change pending_; that is
  // also why each id is looked up again.
  std::vector<std::int64_t> overdue;
  for (auto const& [id, pending] : pending_)
    if (pending.deadline <= now) overdue.push_back(id);
  Swept swept;
  for (std::int64_t id : overdue) {
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    PendingRequest pending = std::move(it->second);
    pending_.erase(it);
    if (pending.kind == PendingRequest::Kind::own) {
      // Own requests have no reply to decline and blame no file; only a missing answer to
      // initialize is reported to the caller.
      if (pending.traits->id == lsp::Method::initialize) swept.initialize_unanswered = true;
      continue;
    }
    if (pending.detached) {
      if (pending.reply) pending.reply(Answer::declined());
      (void)peer_.send(lsp::make_notification("$/cancelRequest", {{"id", id}}));
      continue;
    }
    std::string const path = path_of_(pending.uri);
    peer_.overdue(pending, path, now);
    if (pending.reply) pending.reply(Answer::declined());
    (void)peer_.send(lsp::make_notification("$/cancelRequest", {{"id", id}}));
    // A stall is only noted, so the remaining overdue requests are still declined and cancelled
    // before the caller learns of it.
    if (peer_.charge(pending, path, now) == TimeoutVerdict::engine_stalled) swept.stalled = true;
  }
  return swept;
}

// Requests still held in the engine get an empty answer once their
// deadline passes, so the editor never waits on them for ever.
void RequestRoad::decline_overdue_waiting(RoadTime now) {
  std::vector<std::pair<Waiting, char const*>> overdue;
  auto take = [&](std::vector<Waiting>& list, char const* waited_for) {
    std::erase_if(list, [&](Waiting& w) {
      // Entries without a reply stay however old they are: nobody waits for them, and clangd still
      // has to receive them.
      if (!w.reply || w.deadline > now) return false;
      overdue.emplace_back(std::move(w), waited_for);
      return true;
    });
  };
  take(queued_, "clangd to accept requests");
  for (std::string const& key : held_files_.keys_with_requests())
    if (std::vector<Waiting>* requests = held_files_.requests_of(key))
      take(*requests, "its file to be given to clangd");
  for (std::string const& uri : documents_.typing_uris())
    if (Document* doc = documents_.find(uri); doc != nullptr && doc->typing)
      take(doc->typing->waiting, "a pause in typing");
  // Replies run only after all the lists were searched, since one may queue a request or change a
  // list.
  for (auto& [w, waited_for] : overdue) {
    std::string const method = lsp::string_at(w.message, "method").value_or("");
    std::string const uri = uri_of(w.message);
    base::log::warning("{} waited too long for {} ({}); the next engine answers it", method, waited_for,
                       host_->root_directory());
    host_->record_event("request-timeout", {{"method", method}, {"file", path_of_(uri)}, {"waitedFor", waited_for}});
    w.reply(Answer::declined());
  }
}

// Covers the requests sent and those waiting, so a caller can sleep until sweep or
// decline_overdue_waiting may have work; empty when nothing has a deadline.
std::optional<RoadTime> RequestRoad::next_deadline() const {
  std::optional<RoadTime> next;
  auto earliest = [&](RoadTime t) {
    if (!next || t < *next) next = t;
  };
  for (std::string const& uri : documents_.typing_uris())
    if (Document const* doc = documents_.find(uri); doc != nullptr && doc->typing)
      for (Waiting const& w : doc->typing->waiting) earliest(w.deadline);
  for (auto const& [id, pending] : pending_) earliest(pending.deadline);
  for (Waiting const& w : queued_) earliest(w.deadline);
  if (auto deadline = held_files_.next_request_deadline()) earliest(*deadline);
  return next;
}

void RequestRoad::decline_sent() {
  // A reply may send a new request; with the old table moved away, that one goes into the emptied
  // pending_ and is not declined with the rest.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, request] : pending)
    if (request.kind == PendingRequest::Kind::editor && request.reply) request.reply(Answer::declined());
}

// Gathers the waiting requests from all three places before the first reply runs. Entries without
// a reply are dropped with them and never reach clangd.
void RequestRoad::decline_waiting() {
  std::vector<Waiting> all = std::move(queued_);
  queued_.clear();
  for (Waiting& w : held_files_.take_all_requests()) all.push_back(std::move(w));
  for (Typing& typing : documents_.take_all_typing())
    for (Waiting& w : typing.waiting) all.push_back(std::move(w));
  for (Waiting& w : all)
    if (w.reply) w.reply(Answer::declined());
}

std::optional<RoadTime> RequestRoad::oldest_unanswered() const {
  std::optional<RoadTime> oldest;
  // Requests sent to an earlier generation say nothing about the current clangd, and nobody waits
  // for detached ones, so neither makes it look slow.
  for (auto const& [id, p] : pending_)
    if (p.kind == PendingRequest::Kind::editor && !p.detached && p.generation == lifecycle_.generation() &&
        (!oldest || p.sent_at < *oldest))
      oldest = p.sent_at;
  return oldest;
}

std::vector<std::string> RequestRoad::files() const {
  // The set merges several requests on one file and leaves the paths sorted.
  std::set<std::string> files;
  for (auto const& [id, p] : pending_)
    if (p.kind == PendingRequest::Kind::editor)
      if (std::string path = path_of_(p.uri); !path.empty()) files.insert(std::move(path));
  return {files.begin(), files.end()};
}

// Unlike files, gives one entry per request, and keeps those without a document with an empty
// path.
std::vector<RequestRoad::Unanswered> RequestRoad::unanswered() const {
  std::vector<Unanswered> out;
  for (auto const& [id, pending] : pending_)
    if (pending.kind == PendingRequest::Kind::editor)
      out.push_back({path_of_(pending.uri), std::string(pending.method())});
  return out;
}

}  // namespace engine::clangd
