/*
 * Brings the editor's documents to clangd and keeps state_.documents in step with what was sent. A
 * document enters through open_or_hold, which opens it at once or leaves it in held_files until
 * open_held_files finds it ready; open_in_engine rewrites the text where needed, sends it and
 * records it. Later edits pass through send_change, which may start a typing hold that end_typing
 * finishes with one build. Separately, warm and pump_warm open likely files ahead of the editor,
 * and adopt_warm turns such a copy into the editor's document. Requests caught in a hold are taken
 * out of it first, then sent or declined.
 */
#include "engine/clangd/documentsync.h"

#include <algorithm>
#include <format>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "engine/clangd/diagnosticsrelay.h"
#include "engine/clangd/engine.h"
#include "engine/clangd/preparer.h"
#include "engine/clangd/requestroad.h"
#include "engine/clangd/setaside.h"
#include "engine/clangd/values.h"
#include "engine/clangd/watchdogs.h"
#include "engine/clangd/workarounds.h"
#include "lsp/jsonrpc.h"
#include "project/scan.h"
#include "project/sources.h"

namespace engine::clangd {

void DocumentSync::warm(std::span<std::string const> paths) {
  warm_list_.clear();
  for (std::string const& path : paths) {
    // Tested before each addition, so at most five sources are kept: with five in the list, 5 > 4
    // ends the loop. Paths that are skipped do not count.
    if (warm_list_.size() > 4) break;
    if (path.empty() || !project::is_cxx_source_name(path)) continue;
    warm_list_.push_back(path);
  }
  if (warm_list_.empty()) return;
  // The minute bounds how long files missing from the database are tried again; warm_at_ set to
  // now lets the next pump_warm take the first step at once.
  warm_until_ = clock_.now() + std::chrono::seconds(60);
  warm_at_ = clock_.now();
}

// One warming step a second: the last files in use that the engine
// database has are opened in clangd ahead of the editor; the others wait
// for a later step until the time for warming is up. Copies the editor
// did not open within two minutes are closed again.
void DocumentSync::pump_warm(Time now) {
  if (warm_at_ && *warm_at_ <= now) {
    // Cleared first and set again below only while files are left and the minute is not over, so a
    // finished list causes no more steps.
    warm_at_.reset();
    if (state_.lifecycle.ready()) {
      std::set<std::string> open_keys;
      for (DocumentView const& doc : host_->documents())
        if (!doc.path.empty()) open_keys.insert(key_of(doc.path));
      // The predicate does the opening as it decides. True takes the path off the list, whether it
      // was opened, is open already or could not be opened; false keeps a file the database lacks
      // for the next step.
      std::erase_if(warm_list_, [&](std::string const& path) {
        std::string const key = key_of(path);
        if (open_keys.contains(key) || background_units_.contains(key) || peer_.doomed(path)) return true;
        if (!database_.has(key)) return false;
        if (peer_.open_in_background(path, "", now, false)) {
          background_units_.find(key)->ahead_of_editor = true;
          // Its modules are prepared as an opened file's are: left to
          // itself, clangd builds them one after another for this file, and
          // the warm start would then wait longer than a cold one.
          DocumentView warm;
          warm.path = path;
          peer_.prepare_imports_of(warm);
        }
        return true;
      });
    }
    if (now >= warm_until_)
      warm_list_.clear();
    else if (!warm_list_.empty())
      warm_at_ = now + std::chrono::seconds(1);
  }
  // The keys are gathered first, so that close_background is not called while the map is being
  // walked.
  std::vector<std::string> closing;
  for (auto const& [key, unit] : background_units_)
    if (unit.ahead_of_editor && now - unit.opened_at >= WARM_FOR) closing.push_back(key);
  for (std::string const& key : closing) {
    base::log::info("closing {} in clangd: the editor did not open it ({})", background_units_.find(key)->name,
                    host_->root_directory());
    peer_.close_background(key);
  }
}

// Takes a step without waiting out the second between steps. After the minute is over, this step
// is the last, as pump_warm then clears the list.
void DocumentSync::warm_now(Time now) {
  if (warm_list_.empty()) return;
  warm_at_ = now;
  pump_warm(now);
}

// True means the editor's document has taken over the background copy and must not be opened
// again. False means there was no copy to take, or the change could not be sent.
bool DocumentSync::adopt_warm(DocumentView const& view, Time now) {
  BackgroundUnit const* held = background_units_.find(key_of(view.path));
  if (view.path.empty() || held == nullptr || !held->ahead_of_editor || !state_.lifecycle.ready()) return false;
  // The unit is moved into a local, and held is not read past this point.
  BackgroundUnit unit = std::move(*background_units_.adopted(key_of(view.path)));
  std::string storage;
  std::string const text = engine_text_(view.uri, view.text, storage);
  // This hashes the text as clangd gets it, to compare with the background copy. The hash recorded
  // further down is of the editor's own text; the two differ when a ';' was put in.
  std::uint64_t const hash = text_hash(text);
  watches_.spin_watch().sent(view.uri, text_hash(view.text), now);
  opened_(now);
  bool const same = hash == unit.text_hash;
  auto const ahead = std::chrono::duration_cast<std::chrono::milliseconds>(now - unit.opened_at).count();
  std::string const root = host_->root_directory();
  // Same text, built, with diagnostics: they are published and nothing is sent. Same text, still
  // building, and version 1, which is what open_unheld sends: clangd's copy already fits and only
  // the wait is recorded. Anything else, say version 3 of the same text, goes as a change with the
  // full text, which also brings clangd to the editor's version.
  if (same && unit.built && unit.diagnostics.is_array()) {
    peer_.publish_warm(view, std::move(unit.diagnostics));
    watches_.diagnostics(now);
    base::log::info("{} was ready in clangd {} ms before the editor opened it ({})", view.path, ahead, root);
  } else if (same && !unit.built && view.version == 1) {
    await_first_diagnostics_(view.uri, now);
    base::log::info(
        "{} was opened in clangd {} ms before the editor and is still being built there; the editor "
        "takes it as it is ({})",
        view.path, ahead, root);
  } else {
    json params = {{"textDocument", {{"uri", host_->engine_uri(view.uri)}, {"version", view.version}}},
                   {"contentChanges", json::array({{{"text", text}}})}};
    // The unit has left clangd's background either way: the editor's
    // file is then opened the ordinary way.
    if (!peer_.send(lsp::make_notification("textDocument/didChange", std::move(params)))) return false;
    await_first_diagnostics_(view.uri, now);
    base::log::info("{} was opened in clangd {} ms before the editor, which has {}; clangd takes it as a change ({})",
                    view.path, ahead, same ? "another version of the same text" : "other text", root);
  }
  // Reached only when any change that was needed has been sent, so a failed send leaves no open
  // version behind. send_change later compares against this hash.
  Document& doc = state_.documents.at(view.uri);
  doc.sent_hash = text_hash(view.text);
  doc.open_version = view.version;
  host_->record_event("warm-adopted",
                      {{"file", view.path}, {"aheadMs", ahead}, {"sameText", same}, {"built", unit.built}});
  // The editor's text may import what the copy on disk did not.
  peer_.prepare_imports_of(view);
  return true;
}

void DocumentSync::opened_(Time now) {
  // Only the first opening sets the time; later ones leave it.
  if (!files_opened_) first_opened_at_ = now;
  files_opened_ = true;
}

void DocumentSync::await_first_diagnostics_(std::string const& uri, Time now) {
  state_.documents.await_first_diagnostics(uri, now);
  watches_.arm_files_check(now + FIRST_DIAGNOSTICS_WITHIN);
}

// Returns the text as sent, with any ';' put in, or nothing when the send failed. Neither version
// nor hash is recorded for the document here; adopt_warm does that if the editor takes the copy
// over.
std::optional<std::string> DocumentSync::open_unheld(std::string const& uri, std::string_view text, Time now) {
  std::string storage;
  std::string sent = engine_text_(uri, text, storage);
  if (!peer_.send(lsp::make_notification(
          "textDocument/didOpen",
          {{"textDocument",
            {{"uri", host_->engine_uri(uri)}, {"languageId", "cpp"}, {"version", 1}, {"text", sent}}}})))
    return std::nullopt;
  opened_(now);
  return sent;
}

// Besides making the text, this updates the record's insertions to describe it, so the caller has
// to send what it gets back, or the record no longer matches what clangd holds.
std::string DocumentSync::engine_text_(std::string const& uri, std::string_view text, std::string& storage) {
  if (settings_.dot_names) {
    Sanitized sanitized = sanitize_module_names(text);
    if (sanitized.changed()) {
      Document& doc = state_.documents.at(uri);
      if (!doc.insertions)
        base::log::debug("{} is given to clangd with ';' after a module name that ends in '.' ({}, {})", uri,
                         sanitized.insertions.front().line + 1, sanitized.insertions.front().character + 1);
      doc.insertions = std::move(sanitized.insertions);
      storage = std::move(sanitized.text);
      return storage;
    }
  }
  // No rewrite is needed now, so old insertions must go, or they would describe a ';' that is no
  // longer in the text. Pruning drops a record that held nothing else.
  if (Document* doc = state_.documents.find(uri)) {
    doc->insertions.reset();
    state_.documents.prune(uri);
  }
  return std::string(text);
}

// True means open now. A planned source under the root that a written database lacks waits until
// held_at + HOLD_FOR, then opens without an entry; a returning file does not wait.
bool DocumentSync::ready_for_engine_(std::string const& path, std::string const& key, HeldFile const& held,
                                     Time now) const {
  if (database_.has(key)) return true;
  // Only a source the database will have waits for it; a C source or a
  // header opens at once.
  bool const planned = project::is_cxx_source_name(path) || project::is_build_program_source(path);
  if (database_.written() && planned && base::is_within(path, host_->root_directory(), folds()) && !held.returning)
    return now >= held.held_at + HeldFiles::HOLD_FOR;
  return true;
}

void DocumentSync::open_or_hold(DocumentView const& view, bool returning, Time now) {
  if (peer_.doomed(view.path)) return;
  std::string const key = key_of(view.path);
  // A file set aside stays with the next engine until it is handed back.
  if (peer_.has_aside_record(key) && quarantine_.contains(key)) return;
  // The hold is asked for even when the file can open at once: the same test then judges new and
  // earlier holds, and release hands over whatever requests had gathered under the key.
  auto [held, fresh] = state_.held_files.hold(key, now, returning);
  if (ready_for_engine_(view.path, key, *held, now)) {
    std::vector<Waiting> requests = state_.held_files.release(key);
    // The didOpen goes before the requests, since clangd answers requests only for files it has
    // been given.
    open_in_engine(view);
    answer_held(std::move(requests), true);
    return;
  }
  // A file that is asked for again while it waits is not reported a second time.
  if (fresh) {
    base::log::info("{} waits for clangd to read an engine database that has it ({})", view.path,
                    host_->root_directory());
    host_->record_event("file-waits-for-database", {{"file", view.path}});
  }
}

// True means the document is to be kept from clangd. A text of exactly CLANGD_TEXT_BOUND bytes
// still passes. The too_large flag makes a document be reported when it crosses the bound, not at
// every call.
bool DocumentSync::oversized(DocumentView const& view) {
  if (view.text.size() <= CLANGD_TEXT_BOUND) {
    if (Document* doc = state_.documents.find(view.uri); doc != nullptr && doc->too_large) {
      state_.documents.set_too_large(view.uri, false);
      state_.documents.prune(view.uri);
      // One issue stands for all documents that are too large, so it goes only with the last of
      // them.
      if (!state_.documents.any_too_large()) {
        state_.issues.remove("document-too-large");
        host_->status_changed();
      }
    }
    return false;
  }
  if (Document& doc = state_.documents.at(view.uri); !doc.too_large) {
    state_.documents.set_too_large(view.uri, true);
    std::string const file = view.path.empty() ? view.uri : view.path;
    // The size is rounded up, so that a text just over the bound is not shown as equal to it: 1
    // MiB and one byte gives (1048577 + 1048575) >> 20 = 2.
    std::string const message =
        std::format("{} is {} MiB, more than the {} MiB marnel gives clangd; marnel's own engine answers for it",
                    base::file_name(file), (view.text.size() + (1u << 20) - 1) >> 20, CLANGD_TEXT_BOUND >> 20);
    base::log::warning("{} ({})", message, host_->root_directory());
    host_->record_event("document-too-large", {{"file", file}, {"bytes", view.text.size()}});
    // Removed and added again, so the issue names the document that crossed the bound last.
    state_.issues.remove("document-too-large");
    state_.issues.add({"document-too-large", message, "", "engine"});
    host_->status_changed();
  }
  return true;
}

void DocumentSync::open_in_engine(DocumentView const& view) {
  if (oversized(view)) return;
  std::string storage;
  std::string const text = engine_text_(view.uri, view.text, storage);
  json params = {{"textDocument",
                  {{"uri", host_->engine_uri(view.uri)},
                   {"languageId", view.language_id.empty() ? "cpp" : view.language_id},
                   {"version", view.version},
                   {"text", text}}}};
  // Nothing is recorded as open until the send has succeeded.
  if (!peer_.send(lsp::make_notification("textDocument/didOpen", std::move(params)))) return;
  Time const now = clock_.now();
  // Taken of the editor's text and not of the rewritten one, because send_change compares it with
  // the editor's next text.
  std::uint64_t const hash = text_hash(view.text);
  state_.documents.opened(view.uri, view.version, hash, now);
  opened_(clock_.now());
  watches_.spin_watch().sent(view.uri, hash, now);
  watches_.arm_files_check(now + FIRST_DIAGNOSTICS_WITHIN);
  database_.documents_opened();
  peer_.prepare_imports_of(view);
}

void DocumentSync::open_held_files(Time now) {
  if (state_.held_files.empty() || !state_.lifecycle.ready()) {
    // Forgetting the last look makes the next call that finds clangd ready and files held look at
    // all of them.
    last_held_look_.reset();
    return;
  }
  // Thousands of files can be held for the hold's whole term: every one is
  // looked at again only when the database changed or they all became
  // returning, and otherwise only those whose term has ended, held before
  // the last look or after it. A file is judged as it is held.
  std::pair<std::uint64_t, std::uint64_t> const look{database_.files_revision(), state_.held_files.revision()};
  if (last_held_look_ != look)
    look_at_held_files_(state_.held_files.keys(), now);
  else if (auto const end = state_.held_files.next_hold_end(); end && now >= *end)
    look_at_held_files_(state_.held_files.expired(now), now);
  // A hold whose time is up and whose document is gone ends too, or its
  // deadline would stay in the past.
  for (std::string const& key : state_.held_files.expired(now)) answer_held(state_.held_files.release(key), false);
  // Both revisions are read again, so that what this look itself changed does not bring on another
  // full one.
  last_held_look_ = {database_.files_revision(), state_.held_files.revision()};
}

void DocumentSync::look_at_held_files_(std::vector<std::string> const& keys, Time now) {
  // The first editor document of each ready file, taken in the editor's
  // order.
  std::vector<std::pair<DocumentView, std::string>> ready;
  for (std::string const& key : keys) {
    HeldFile const* held = state_.held_files.find(key);
    // The keys are a copy, so a hold may have ended since they were taken.
    if (held == nullptr) continue;
    std::vector<DocumentView> views = host_->documents_at(key);
    if (views.empty() || !ready_for_engine_(views.front().path, key, *held, now)) continue;
    ready.emplace_back(std::move(views.front()), key);
  }
  std::ranges::sort(ready, {}, [](auto const& r) -> std::string const& { return r.first.uri; });
  for (auto const& [view, key] : ready) {
    std::vector<Waiting> requests = state_.held_files.release(key);
    // A quarantined file leaves the hold without being opened, and its requests are declined
    // rather than sent for a file clangd was not given.
    if (peer_.quarantined(view.path)) {
      answer_held(std::move(requests), false);
      continue;
    }
    host_->record_event("file-given-to-engine", {{"file", view.path}});
    open_in_engine(view);
    answer_held(std::move(requests), true);
  }
}

// With send false each request that has a reply is declined, so its caller is not left waiting.
void DocumentSync::answer_held(std::vector<Waiting> list, bool send) {
  for (Waiting& w : list) {
    if (send) {
      peer_.send_waiting(w);
    } else if (w.reply) {
      w.reply(Answer::declined());
    }
  }
}

void DocumentSync::send_change(DocumentView const& view, json const& message, Time now) {
  std::uint64_t const hash = text_hash(view.text);
  Document& doc = state_.documents.at(view.uri);
  // Compared before the new hash overwrites the old one. A change that leaves the text the same
  // starts no typing hold.
  bool const new_text = doc.sent_hash != hash;
  doc.sent_hash = hash;
  doc.open_version = view.version;
  watches_.spin_watch().sent(view.uri, hash, now);
  // Diagnostics are put off only for new text of a file that has a path and declares no module; a
  // module's own source is built as it changes.
  bool hold = !settings_.diagnostics_while_typing && !view.path.empty() && new_text &&
              !view.declares_module.value_or(project::scan_source(view.text, false).declaration.has_value());
  if (hold) {
    Typing& typing = state_.documents.hold_typing(view.uri);
    typing.path = view.path;
    typing.version = view.version;
    // Each new change moves the pause on: with a pause p, edits at 0 and at t end the hold at t +
    // p, not at p.
    typing.pause_at = now + typing_pause(last_build(view.uri));
  }
  // Read before engine_text_, which may set or clear the insertions.
  bool const rewritten_before = doc.insertions.has_value();
  // A keystroke away from every module line cannot need the rewrite, so
  // the editor's change goes as it is without reading the text again.
  std::string storage;
  std::string const text =
      !rewritten_before && view.module_lines_kept ? std::string() : engine_text_(view.uri, view.text, storage);
  // The full text is sent if clangd's copy had a ';' put in before or has one now, because the
  // editor's ranges do not fit such a copy. With a ';' inserted at character 10, the editor's
  // character 12 on that line is clangd's 13, and an edit would land one too early.
  if (rewritten_before || state_.documents.insertions(view.uri) != nullptr) {
    json params = {{"textDocument", {{"uri", host_->engine_uri(view.uri)}, {"version", view.version}}},
                   {"contentChanges", json::array({{{"text", text}}})}};
    if (hold) params["wantDiagnostics"] = false;
    (void)peer_.send(lsp::make_notification("textDocument/didChange", std::move(params)));
    return;
  }
  // The editor's message itself stays as it came; the spelling of paths and the diagnostics flag
  // are changed in a copy.
  json copy = in_clangd_spelling(message, *host_);
  if (hold) copy["params"]["wantDiagnostics"] = false;
  (void)peer_.send(std::move(copy));
}

std::optional<std::chrono::nanoseconds> DocumentSync::last_build(std::string const& uri) const {
  return watches_.spin_watch().last_build(uri);
}

// The URIs are copied first, because end_typing erases from the very set that is walked here.
void DocumentSync::end_paused_typing(Time now) {
  std::vector<std::string> paused;
  for (std::string const& uri : state_.documents.typing_uris())
    if (Document const* doc = state_.documents.find(uri); doc != nullptr && doc->typing && doc->typing->pause_at <= now)
      paused.push_back(uri);
  for (std::string const& uri : paused) end_typing(uri);
}

void DocumentSync::end_typing(std::string const& uri) {
  // The hold is taken out before anything is sent or answered, so a reply that leads back here
  // finds none and the requests are not handled twice.
  std::optional<Typing> held = state_.documents.take_typing(uri);
  if (!held) return;
  Typing typing = std::move(*held);
  // While clangd is not ready, or the file is held back from it, the requests are declined.
  // Otherwise clangd gets a change with no edits at the version it already has, which asks for the
  // diagnostics put off during typing, and then the held requests in their order.
  bool const finish = state_.lifecycle.ready() && !state_.held_files.contains(key_of(typing.path));
  if (!finish) {
    for (Waiting& w : typing.waiting)
      if (w.reply) w.reply(Answer::declined());
    return;
  }
  (void)peer_.send(lsp::make_notification(
      "textDocument/didChange", {{"textDocument", {{"uri", host_->engine_uri(uri)}, {"version", typing.version}}},
                                 {"contentChanges", json::array()},
                                 {"wantDiagnostics", true}}));
  for (Waiting& w : typing.waiting) peer_.send_waiting(w);
}

// Unlike end_typing, this asks clangd for no build: the hold is dropped and its requests are
// declined.
void DocumentSync::forget_typing(std::string const& uri) {
  std::optional<Typing> typing = state_.documents.take_typing(uri);
  if (!typing) return;
  std::vector<Waiting> waiting = std::move(typing->waiting);
  for (Waiting& w : waiting)
    if (w.reply) w.reply(Answer::declined());
}

// This and the functions below hand the call to the part that does the work and add no check of
// their own.
void DocumentSyncAdaptor::publish_warm(DocumentView const& view, nlohmann::json diagnostics) {
  diagnostics_.publish_warm(view, std::move(diagnostics));
}

void DocumentSyncAdaptor::send_waiting(Waiting& waiting) { road_.send_waiting(waiting); }

void DocumentSyncAdaptor::prepare_imports_of(DocumentView const& view) { preparer_.prepare_imports_of(view, true); }

bool DocumentSyncAdaptor::has_aside_record(std::string const& key) const { return aside_.find(key) != nullptr; }

bool DocumentSyncAdaptor::quarantined(std::string_view path) const { return aside_.quarantined(path); }

}  // namespace engine::clangd
