/*
 * Keeps the per-URI records and, beside them, the four URI sets that mirror the awaiting, typing,
 * disk-build and too-large fields. Operations that fill a field go through at, which makes the
 * record; most that clear one end in prune or erase_empty_, which drop a record once empty says
 * nothing is left in it. A pointer or reference to a record is therefore good only until the next
 * clearing call.
 */
#include "engine/clangd/documents.h"

#include <algorithm>

namespace engine::clangd {

// This decides how long a record lives: a field added to Document must be tested here too, or
// prune would drop a record that still holds it.
bool Document::empty() const {
  return !open_version && !sent_hash && !insertions && !reopened_at && !too_large && !awaiting_first_diagnostics &&
         !opened_at && !state && state_history.empty() && !typing && !disk_build;
}

void Documents::set_awaiting_(std::string_view uri, Document& doc, bool awaiting) {
  // Flag and set agree on entry, so an unchanged flag needs no look at the set.
  if (doc.awaiting_first_diagnostics == awaiting) return;
  doc.awaiting_first_diagnostics = awaiting;
  if (awaiting)
    awaiting_.emplace(uri);
  else if (auto it = awaiting_.find(uri); it != awaiting_.end())
    awaiting_.erase(it);
}

void Documents::erase_empty_() {
  std::erase_if(records_, [](auto const& entry) { return entry.second.empty(); });
}

Document* Documents::find(std::string_view uri) {
  auto it = records_.find(uri);
  return it == records_.end() ? nullptr : &it->second;
}

Document const* Documents::find(std::string_view uri) const {
  auto it = records_.find(uri);
  return it == records_.end() ? nullptr : &it->second;
}

// A map keeps its elements in place, so the reference outlasts the making of other records and
// ends when this one is erased.
Document& Documents::at(std::string const& uri) { return records_[uri]; }

void Documents::prune(std::string_view uri) {
  if (auto it = records_.find(uri); it != records_.end() && it->second.empty()) records_.erase(it);
}

bool Documents::is_open(std::string_view uri) const {
  Document const* doc = find(uri);
  return doc != nullptr && doc->open();
}

bool Documents::awaits_first_diagnostics(std::string_view uri) const {
  Document const* doc = find(uri);
  return doc != nullptr && doc->awaiting_first_diagnostics;
}

std::optional<std::string> Documents::state(std::string_view uri) const {
  Document const* doc = find(uri);
  return doc == nullptr ? std::nullopt : doc->state;
}

std::vector<Insertion> const* Documents::insertions(std::string_view uri) const {
  Document const* doc = find(uri);
  return doc == nullptr || !doc->insertions ? nullptr : &*doc->insertions;
}

// The insertions are left alone: the caller has already stored those of the text it sent.
void Documents::opened(std::string const& uri, std::int64_t version, std::uint64_t hash, DocumentTime now) {
  Document& doc = at(uri);
  doc.sent_hash = hash;
  doc.open_version = version;
  set_awaiting_(uri, doc, true);
  doc.opened_at = now;
}

bool Documents::let_go(std::string_view uri) {
  Document* doc = find(uri);
  if (doc == nullptr) return false;
  // Read before prune, which may erase the record that doc points to.
  bool const was_open = doc->open();
  doc->open_version.reset();
  doc->sent_hash.reset();
  doc->insertions.reset();
  set_awaiting_(uri, *doc, false);
  doc->opened_at.reset();
  prune(uri);
  return was_open;
}

// The hash, the insertions and the wait stay, so the record usually outlives this. A second call
// returns false.
bool Documents::drop_version(std::string_view uri) {
  Document* doc = find(uri);
  if (doc == nullptr || !doc->open()) return false;
  doc->open_version.reset();
  prune(uri);
  return true;
}

void Documents::forget_open_times() {
  for (auto& [uri, doc] : records_) doc.opened_at.reset();
  erase_empty_();
}

std::vector<Typing> Documents::take_all_typing() {
  std::vector<Typing> all;
  for (auto& [uri, doc] : records_) {
    if (!doc.typing) continue;
    all.push_back(std::move(*doc.typing));
    // A moved-from optional still counts as set; without the reset the record would never be
    // empty.
    doc.typing.reset();
  }
  typing_.clear();
  erase_empty_();
  return all;
}

// The wait and its opening time are not touched here; forget_builds and forget_open_times clear
// those.
void Documents::forget_what_clangd_held() {
  for (auto& [uri, doc] : records_) {
    doc.open_version.reset();
    doc.sent_hash.reset();
    doc.insertions.reset();
    doc.reopened_at.reset();
  }
  erase_empty_();
}

void Documents::forget_builds() {
  for (auto& [uri, doc] : records_) {
    doc.disk_build.reset();
    // Written directly rather than through set_awaiting_, because the whole set is cleared after
    // the loop. The state history stays for incidents.
    doc.awaiting_first_diagnostics = false;
    doc.state.reset();
  }
  disk_builds_.clear();
  awaiting_.clear();
  erase_empty_();
}

void Documents::note_state(std::string const& uri, std::string const& state, std::string const& wall_text) {
  Document& doc = at(uri);
  doc.state = state;
  auto& history = doc.state_history;
  // States A, A, B leave two entries, the first with the time A was first told. An eleventh entry
  // pushes out the oldest.
  if (!history.empty() && history.back().second == state) return;
  history.emplace_back(wall_text, state);
  while (history.size() > 10) history.pop_front();
}

std::optional<Typing> Documents::take_typing(std::string_view uri) {
  Document* doc = find(uri);
  if (doc == nullptr || !doc->typing) return std::nullopt;
  std::optional<Typing> typing = std::move(doc->typing);
  doc->typing.reset();
  // Found first and erased by iterator, since the key is a string_view and the set holds strings.
  if (auto it = typing_.find(uri); it != typing_.end()) typing_.erase(it);
  prune(uri);
  return typing;
}

void Documents::diagnosed(std::string_view uri) {
  if (Document* doc = find(uri); doc != nullptr) {
    set_awaiting_(uri, *doc, false);
    doc->opened_at.reset();
    prune(uri);
  }
}

void Documents::await_first_diagnostics(std::string const& uri, DocumentTime now) {
  Document& doc = at(uri);
  set_awaiting_(uri, doc, true);
  doc.opened_at = now;
}

void Documents::stop_awaiting(std::string_view uri) {
  if (Document* doc = find(uri); doc != nullptr) set_awaiting_(uri, *doc, false);
}

// Clearing makes no record for an unknown URI and does not prune; oversized prunes after it.
void Documents::set_too_large(std::string const& uri, bool too_large) {
  if (!too_large) {
    if (Document* doc = find(uri); doc != nullptr) doc->too_large = false;
    too_large_.erase(uri);
    return;
  }
  at(uri).too_large = true;
  too_large_.insert(uri);
}

// A second call returns the same hold with its waiting requests, so further typing adds to it.
Typing& Documents::hold_typing(std::string const& uri) {
  Document& doc = at(uri);
  if (!doc.typing) doc.typing.emplace();
  typing_.insert(uri);
  return *doc.typing;
}

void Documents::set_disk_build(std::string const& uri, DiskBuild build) {
  at(uri).disk_build = std::move(build);
  disk_builds_.insert(uri);
}

bool Documents::clear_disk_build(std::string_view uri) {
  Document* doc = find(uri);
  if (doc == nullptr || !doc->disk_build) return false;
  doc->disk_build.reset();
  if (auto it = disk_builds_.find(uri); it != disk_builds_.end()) disk_builds_.erase(it);
  return true;
}

// Documents without a state are left out rather than shown as null.
nlohmann::json Documents::states() const {
  nlohmann::json states = nlohmann::json::object();
  for (auto const& [uri, doc] : records_)
    if (doc.state) states[uri] = *doc.state;
  return states;
}

}  // namespace engine::clangd
