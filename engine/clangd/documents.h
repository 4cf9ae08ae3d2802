// The engine's record of each document clangd has been given or told of,
// under its client URI: the version and text clangd holds, how the text was
// rewritten on the way, the wait for its first diagnostics, clangd's last
// states and build times of it, and the typing that holds its requests.
//
// One record a document, so that forgetting a document forgets all of it at
// once; a record goes when nothing is left in it. Everything here runs on
// the session thread.
//
// The awaiting, typing, disk-build and too-large states are also kept as
// sets of URIs, so that the engine's every turn costs what is in them and
// not a walk over thousands of records: write those four fields only
// through the operations here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/clangd/waiting.h"
#include "engine/clangd/workarounds.h"

namespace engine::clangd {

using DocumentTime = std::chrono::steady_clock::time_point;

// Requests that make clangd build the file, held while it is typed.
struct Typing {
  std::string path;
  std::int64_t version = 0;
  DocumentTime pause_at;
  std::vector<Waiting> waiting;
};

// A file clangd still builds from the disk text after it was taken from it.
struct DiskBuild {
  std::string path;
  DocumentTime deadline;
};

struct Document {
  // What clangd holds: set from the didOpen until the didClose.
  std::optional<std::int64_t> open_version;
  std::optional<std::uint64_t> sent_hash;  // of the editor's text as last sent
  // Where ';' was put into the text clangd was given; none when it was
  // given as it is.
  std::optional<std::vector<Insertion>> insertions;
  std::optional<DocumentTime> reopened_at;  // when clangd dropped it and was given it again
  bool too_large = false;                   // kept from clangd for its size
  // Opened in clangd and not yet diagnosed.
  bool awaiting_first_diagnostics = false;
  std::optional<DocumentTime> opened_at;
  // clangd's file status of an editor document, and its last ten states.
  std::optional<std::string> state;
  std::deque<std::pair<std::string, std::string>> state_history;  // (UTC time, state)
  std::optional<Typing> typing;
  std::optional<DiskBuild> disk_build;

  bool open() const { return open_version.has_value(); }
  bool empty() const;
};

class Documents {
 public:
  using Map = std::map<std::string, Document, std::less<>>;
  using Uris = std::set<std::string, std::less<>>;

  Document* find(std::string_view uri);
  Document const* find(std::string_view uri) const;
  // The record of `uri`, made on first use.
  Document& at(std::string const& uri);
  // Drops the record of `uri` once nothing is left in it.
  void prune(std::string_view uri);

  Map::iterator begin() { return records_.begin(); }
  Map::iterator end() { return records_.end(); }
  Map::const_iterator begin() const { return records_.begin(); }
  Map::const_iterator end() const { return records_.end(); }

  bool is_open(std::string_view uri) const;
  bool awaits_first_diagnostics(std::string_view uri) const;
  std::optional<std::string> state(std::string_view uri) const;
  std::vector<Insertion> const* insertions(std::string_view uri) const;

  // clangd was given the document at `version`: it now waits for its first
  // diagnostics.
  void opened(std::string const& uri, std::int64_t version, std::uint64_t hash, DocumentTime now);
  // clangd has let go of it (closed, dropped, or kept from it): what it held
  // and the wait for diagnostics go. Whether clangd held it.
  bool let_go(std::string_view uri);
  // clangd was told to close it: only the version goes. Whether it was open.
  bool drop_version(std::string_view uri);
  // A clangd that is gone held nothing: every version, hash, rewrite and
  // reopening is forgotten.
  void forget_what_clangd_held();
  // clangd's states and builds, and the disk builds it was in, are forgotten
  // with the clangd that had them.
  void forget_builds();
  // A new clangd has opened nothing yet.
  void forget_open_times();
  // Ends every typing hold, handing the held requests to the caller.
  std::vector<Typing> take_all_typing();

  // clangd's file status of an editor document, told at `wall_text` (UTC):
  // its state, and its history for incidents, where a state said again
  // adds nothing.
  void note_state(std::string const& uri, std::string const& state, std::string const& wall_text);
  // Ends the typing hold of `uri`, handing its held requests to the caller.
  std::optional<Typing> take_typing(std::string_view uri);
  // The first diagnostics came.
  void diagnosed(std::string_view uri);
  // clangd was given the document and its first diagnostics are awaited
  // from `now`.
  void await_first_diagnostics(std::string const& uri, DocumentTime now);
  // They are no longer awaited, though the opening time stays.
  void stop_awaiting(std::string_view uri);
  // The document is kept from clangd for its size, or no longer.
  void set_too_large(std::string const& uri, bool too_large);
  // The typing hold of `uri`, made on first use.
  Typing& hold_typing(std::string const& uri);
  // clangd still builds `uri` from the disk text, until `build.deadline`.
  void set_disk_build(std::string const& uri, DiskBuild build);
  // It no longer does. Whether it did.
  bool clear_disk_build(std::string_view uri);

  std::size_t awaiting_count() const { return awaiting_.size(); }
  bool any_awaiting() const { return !awaiting_.empty(); }
  std::vector<std::string> awaiting() const { return {awaiting_.begin(), awaiting_.end()}; }  // in URI order
  bool any_too_large() const { return !too_large_.empty(); }
  bool any_typing() const { return !typing_.empty(); }
  bool any_disk_build() const { return !disk_builds_.empty(); }
  // The URIs of the documents held for typing, and of the disk builds, in
  // URI order.
  Uris const& typing_uris() const { return typing_; }
  Uris const& disk_build_uris() const { return disk_builds_; }
  // URI -> clangd's state of each editor document, for the status.
  nlohmann::json states() const;

 private:
  void set_awaiting_(std::string_view uri, Document& doc, bool awaiting);
  void erase_empty_();

  Map records_;
  Uris awaiting_, typing_, disk_builds_, too_large_;
};

}  // namespace engine::clangd
