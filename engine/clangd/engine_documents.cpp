#include "engine/clangd/clangd_engine.h"

namespace engine::clangd {

// One warming step a second: the last files in use that the engine
// database has are opened in clangd ahead of the editor; the others wait
// for a later step until the time for warming is up. Copies the editor
// did not open within two minutes are closed again.
void ClangdEngine::pump_warm_(SteadyTime now) {
  if (warm_at_ && *warm_at_ <= now) {
    warm_at_.reset();
    if (lifecycle_.ready()) {
      std::set<std::string> open_keys;
      for (DocumentView const& doc : host_->documents())
        if (!doc.path.empty()) open_keys.insert(key_of(doc.path));
      std::erase_if(warm_list_, [&](std::string const& path) {
        std::string const key = key_of(path);
        if (open_keys.contains(key) || background_units_.contains(key) || doomed_path_(path)) return true;
        if (!database_.has(key)) return false;
        if (open_in_background(path, "", now, false)) {
          background_units_.find(key)->ahead_of_editor = true;
          // Its modules are prepared as an opened file's are: left to
          // itself, clangd builds them one after another for this file, and
          // the warm start would then wait longer than a cold one.
          DocumentView warm;
          warm.path = path;
          preparer_.prepare_imports_of(warm, true);
        }
        return true;
      });
    }
    if (now >= warm_until_)
      warm_list_.clear();
    else if (!warm_list_.empty())
      warm_at_ = now + std::chrono::seconds(1);
  }
  std::vector<std::string> closing;
  for (auto const& [key, unit] : background_units_)
    if (unit.ahead_of_editor && now - unit.opened_at >= WARM_FOR) closing.push_back(key);
  for (std::string const& key : closing) {
    base::log::info("closing {} in clangd: the editor did not open it ({})", background_units_.find(key)->name,
                    host_->root_directory());
    close_background_(key);
  }
}

void ClangdEngine::warm_now(SteadyTime now) {
  if (warm_list_.empty()) return;
  warm_at_ = now;
  pump_warm_(now);
}

// The editor opens a file clangd has held since it was warmed: it keeps
// what clangd built, and is told only what differs.
bool ClangdEngine::adopt_warm_(DocumentView const& view, SteadyTime now) {
  BackgroundUnit const* held = background_units_.find(key_of(view.path));
  if (view.path.empty() || held == nullptr || !held->ahead_of_editor || !lifecycle_.ready()) return false;
  BackgroundUnit unit = std::move(*background_units_.adopted(key_of(view.path)));
  std::string storage;
  std::string const text = engine_text_(view.uri, view.text, storage);
  std::uint64_t const hash = text_hash(text);
  watches_.spin_watch().sent(view.uri, text_hash(view.text), now);
  if (!files_opened_) first_opened_at_ = now;
  files_opened_ = true;
  bool const same = hash == unit.text_hash;
  auto const ahead = std::chrono::duration_cast<std::chrono::milliseconds>(now - unit.opened_at).count();
  std::string const root = host_->root_directory();
  if (same && unit.built && unit.diagnostics.is_array()) {
    json diagnostics = std::move(unit.diagnostics);
    if (auto const* insertions = documents_.insertions(view.uri)) map_out_of_rewrite_(*insertions, diagnostics);
    host_->publish_engine_diagnostics("clangd", view.uri, rewrite_diagnostics_(view.uri, std::move(diagnostics)),
                                      view.version);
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
    if (!send_(lsp::make_notification("textDocument/didChange", std::move(params)))) return false;
    await_first_diagnostics_(view.uri, now);
    base::log::info("{} was opened in clangd {} ms before the editor, which has {}; clangd takes it as a change ({})",
                    view.path, ahead, same ? "another version of the same text" : "other text", root);
  }
  Document& doc = documents_.at(view.uri);
  doc.sent_hash = text_hash(view.text);
  doc.open_version = view.version;
  host_->record_event("warm-adopted",
                      {{"file", view.path}, {"aheadMs", ahead}, {"sameText", same}, {"built", unit.built}});
  // The editor's text may import what the copy on disk did not.
  preparer_.prepare_imports_of(view, true);
  return true;
}

void ClangdEngine::await_first_diagnostics_(std::string const& uri, SteadyTime now) {
  documents_.await_first_diagnostics(uri, now);
  arm_files_check(now + FIRST_DIAGNOSTICS_WITHIN);
}

// Opens in clangd a file the editor does not hold, at version 1; the text
// sent, or none when clangd is gone.
std::optional<std::string> ClangdEngine::open_unheld_(std::string const& uri, std::string_view text) {
  std::string storage;
  std::string sent = engine_text_(uri, text, storage);
  if (!send_(lsp::make_notification(
          "textDocument/didOpen",
          {{"textDocument",
            {{"uri", host_->engine_uri(uri)}, {"languageId", "cpp"}, {"version", 1}, {"text", sent}}}})))
    return std::nullopt;
  return sent;
}

std::string ClangdEngine::engine_text_(std::string const& uri, std::string_view text, std::string& storage) {
  if (traits_.dot_name_rewrite) {
    Sanitized sanitized = sanitize_module_names(text);
    if (sanitized.changed()) {
      Document& doc = documents_.at(uri);
      if (!doc.insertions)
        base::log::debug("{} is given to clangd with ';' after a module name that ends in '.' ({}, {})", uri,
                         sanitized.insertions.front().line + 1, sanitized.insertions.front().character + 1);
      doc.insertions = std::move(sanitized.insertions);
      storage = std::move(sanitized.text);
      return storage;
    }
  }
  if (Document* doc = documents_.find(uri)) {
    doc->insertions.reset();
    documents_.prune(uri);
  }
  return std::string(text);
}

bool ClangdEngine::ready_for_engine_(std::string const& path, std::string const& key, HeldFile const& held,
                                     SteadyTime now) const {
  if (database_.has(key)) return true;
  if (database_.written() && is_cxx_source(path) && base::is_within(path, host_->root_directory(), folds()) &&
      !held.returning)
    return now >= held.held_at + HeldFiles::HOLD_FOR;
  return true;
}

void ClangdEngine::open_or_hold(DocumentView const& view, bool returning, SteadyTime now) {
  if (doomed_path_(view.path)) return;
  std::string const key = key_of(view.path);
  // A file set aside stays with the next engine until it is handed back.
  if (aside_.find(key) != nullptr && quarantine_.contains(key)) return;
  auto [held, fresh] = held_files_.hold(key, now, returning);
  if (ready_for_engine_(view.path, key, *held, now)) {
    std::vector<Waiting> requests = held_files_.release(key);
    open_in_engine_(view);
    answer_held_(std::move(requests), true);
    return;
  }
  if (fresh) {
    base::log::info("{} waits for clangd to read an engine database that has it ({})", view.path,
                    host_->root_directory());
    host_->record_event("file-waits-for-database", {{"file", view.path}});
  }
}

// A document past the bound is not given to clangd; requests on it are
// declined, so the next engine answers. Said once per document.
bool ClangdEngine::oversized_(DocumentView const& view) {
  if (view.text.size() <= CLANGD_TEXT_BOUND) {
    if (Document* doc = documents_.find(view.uri); doc != nullptr && doc->too_large) {
      documents_.set_too_large(view.uri, false);
      documents_.prune(view.uri);
      if (!documents_.any_too_large()) issues_.remove("document-too-large");
    }
    return false;
  }
  if (Document& doc = documents_.at(view.uri); !doc.too_large) {
    documents_.set_too_large(view.uri, true);
    std::string const file = view.path.empty() ? view.uri : view.path;
    std::string const message =
        std::format("{} is {} MiB, more than the {} MiB marnel gives clangd; marnel's own engine answers for it",
                    base::file_name(file), (view.text.size() + (1u << 20) - 1) >> 20, CLANGD_TEXT_BOUND >> 20);
    base::log::warning("{} ({})", message, host_->root_directory());
    host_->record_event("document-too-large", {{"file", file}, {"bytes", view.text.size()}});
    issues_.remove("document-too-large");
    issues_.add({"document-too-large", message, "", "engine"});
  }
  return true;
}

void ClangdEngine::open_in_engine_(DocumentView const& view) {
  if (oversized_(view)) return;
  std::string storage;
  std::string const text = engine_text_(view.uri, view.text, storage);
  json params = {{"textDocument",
                  {{"uri", host_->engine_uri(view.uri)},
                   {"languageId", view.language_id.empty() ? "cpp" : view.language_id},
                   {"version", view.version},
                   {"text", text}}}};
  if (!send_(lsp::make_notification("textDocument/didOpen", std::move(params)))) return;
  SteadyTime const now = now_();
  std::uint64_t const hash = text_hash(view.text);
  documents_.opened(view.uri, view.version, hash, now);
  if (!files_opened_) first_opened_at_ = now_();
  files_opened_ = true;
  watches_.spin_watch().sent(view.uri, hash, now);
  arm_files_check(now + FIRST_DIAGNOSTICS_WITHIN);
  database_.documents_opened();
  preparer_.prepare_imports_of(view, true);
}

void ClangdEngine::open_held_files_(SteadyTime now) {
  if (held_files_.empty() || !lifecycle_.ready()) {
    last_held_look_.reset();
    return;
  }
  // Thousands of files can be held for the hold's whole term: every one is
  // looked at again only when the database changed or they all became
  // returning, and otherwise only those whose term has ended, held before
  // the last look or after it. A file is judged as it is held.
  std::pair<std::uint64_t, std::uint64_t> const look{database_.files_revision(), held_files_.revision()};
  if (last_held_look_ != look)
    look_at_held_files_(held_files_.keys(), now);
  else if (auto const end = held_files_.next_hold_end(); end && now >= *end)
    look_at_held_files_(held_files_.expired(now), now);
  // A hold whose time is up and whose document is gone ends too, or its
  // deadline would stay in the past.
  for (std::string const& key : held_files_.expired(now)) answer_held_(held_files_.release(key), false);
  last_held_look_ = {database_.files_revision(), held_files_.revision()};
}

void ClangdEngine::look_at_held_files_(std::vector<std::string> const& keys, SteadyTime now) {
  // The first editor document of each ready file, taken in the editor's
  // order.
  std::vector<std::pair<DocumentView, std::string>> ready;
  for (std::string const& key : keys) {
    HeldFile const* held = held_files_.find(key);
    if (held == nullptr) continue;
    std::vector<DocumentView> views = host_->documents_at(key);
    if (views.empty() || !ready_for_engine_(views.front().path, key, *held, now)) continue;
    ready.emplace_back(std::move(views.front()), key);
  }
  std::ranges::sort(ready, {}, [](auto const& r) -> std::string const& { return r.first.uri; });
  for (auto const& [view, key] : ready) {
    std::vector<Waiting> requests = held_files_.release(key);
    if (aside_.quarantined(view.path)) {
      answer_held_(std::move(requests), false);
      continue;
    }
    host_->record_event("file-given-to-engine", {{"file", view.path}});
    open_in_engine_(view);
    answer_held_(std::move(requests), true);
  }
}

// The requests that waited with a held file: sent once it is open in
// clangd, else declined.
void ClangdEngine::answer_held_(std::vector<Waiting> list, bool send) {
  for (Waiting& w : list) {
    if (send) {
      road_.send_waiting(w);
    } else if (w.reply) {
      w.reply(Answer::declined());
    }
  }
}

void ClangdEngine::send_change_(DocumentView const& view, json const& message, SteadyTime now) {
  std::uint64_t const hash = text_hash(view.text);
  Document& doc = documents_.at(view.uri);
  bool const new_text = doc.sent_hash != hash;
  doc.sent_hash = hash;
  doc.open_version = view.version;
  watches_.spin_watch().sent(view.uri, hash, now);
  bool hold = !options_.diagnostics_while_typing && !view.path.empty() && new_text &&
              !view.declares_module.value_or(project::scan_source(view.text, false).declaration.has_value());
  if (hold) {
    Typing& typing = documents_.hold_typing(view.uri);
    typing.path = view.path;
    typing.version = view.version;
    typing.pause_at = now + typing_pause(last_build(view.uri));
  }
  bool const rewritten_before = doc.insertions.has_value();
  // A keystroke away from every module line cannot need the rewrite, so
  // the editor's change goes as it is without reading the text again.
  std::string storage;
  std::string const text =
      !rewritten_before && view.module_lines_kept ? std::string() : engine_text_(view.uri, view.text, storage);
  if (rewritten_before || documents_.insertions(view.uri) != nullptr) {
    json params = {{"textDocument", {{"uri", host_->engine_uri(view.uri)}, {"version", view.version}}},
                   {"contentChanges", json::array({{{"text", text}}})}};
    if (hold) params["wantDiagnostics"] = false;
    (void)send_(lsp::make_notification("textDocument/didChange", std::move(params)));
    return;
  }
  json copy = to_engine_(message);
  if (hold) copy["params"]["wantDiagnostics"] = false;
  (void)send_(std::move(copy));
}

// A build of the main file, as the spin watch times it: the preamble pass
// clangd makes for a change sent without diagnostics is no build of it, and
// timing that would cut the next typing pause to its floor.
std::optional<std::chrono::nanoseconds> ClangdEngine::last_build(std::string const& uri) const {
  return watches_.spin_watch().last_build(uri);
}

void ClangdEngine::end_typing_(std::string const& uri) {
  std::optional<Typing> held = documents_.take_typing(uri);
  if (!held) return;
  Typing typing = std::move(*held);
  bool const finish = lifecycle_.ready() && !held_files_.contains(key_of(typing.path));
  if (!finish) {
    for (Waiting& w : typing.waiting)
      if (w.reply) w.reply(Answer::declined());
    return;
  }
  (void)send_(lsp::make_notification("textDocument/didChange",
                                     {{"textDocument", {{"uri", host_->engine_uri(uri)}, {"version", typing.version}}},
                                      {"contentChanges", json::array()},
                                      {"wantDiagnostics", true}}));
  for (Waiting& w : typing.waiting) road_.send_waiting(w);
}

void ClangdEngine::forget_typing(std::string const& uri) {
  std::optional<Typing> typing = documents_.take_typing(uri);
  if (!typing) return;
  std::vector<Waiting> waiting = std::move(typing->waiting);
  for (Waiting& w : waiting)
    if (w.reply) w.reply(Answer::declined());
}

}  // namespace engine::clangd
