// The engine database as the engine last published it for clangd: its text
// as written, the files it has an entry for, each unit's command, and the
// files the plan keeps from clangd. Beside it, when a file gained an entry
// while clangd had documents open, since clangd reads a new entry only a
// moment after it is written. The engine writes the file and tells clangd;
// this part keeps what was published. Every operation takes the time from
// its caller. Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clangd/guard.h"

namespace engine::clangd {

class PublishedDatabase {
 public:
  // A file that gained an entry while clangd had documents open is not
  // opened in the background for this long.
  static constexpr std::chrono::seconds NEW_ENTRY_SETTLES{6};

  // -- The written file.
  std::string const& text() const { return text_; }
  bool written() const { return written_; }
  // `text` is what was written last.
  bool unchanged(std::string_view text) const { return text == text_; }
  // `text` was written, with entries for the files `files` (path keys).
  void written_as(std::string text, std::set<std::string> files);
  // The project's own database was passed on as it is, with entries for
  // `files`; the text of the engine's own last one is kept.
  void project_written(std::set<std::string> files);

  // -- Files, by path key.
  bool has(std::string const& key) const { return files_.contains(key); }
  // Changes whenever the files or whether the database was written may
  // have: what `has` and `written` answered before still holds while it
  // stays the same.
  std::uint64_t files_revision() const { return files_revision_; }
  // The plan keeps the file from clangd.
  bool left_out(std::string const& key) const { return left_out_.contains(key); }
  std::set<std::string> const& left_out_keys() const { return left_out_; }
  // clangd should not see the file: the plan keeps it away, or a database
  // was written without an entry for it.
  bool excluded(std::string const& key) const { return left_out(key) || (written_ && !has(key)); }

  // -- Unit commands, by path key.
  std::map<std::string, std::string> const& commands() const { return commands_; }
  // The files whose command in `next` is new or another at `now`; a file new
  // to the database while clangd has documents counts as just added, and a
  // file `next` lacks is no longer.
  std::vector<std::string> compare(std::map<std::string, std::string> const& next, GuardTime now);
  // The plan's commands become the database's: every file with one has an entry.
  void adopt_commands(std::map<std::string, std::string> commands);
  void adopt_left_out(std::set<std::string> left_out) { left_out_ = std::move(left_out); }
  // The file gained its entry less than NEW_ENTRY_SETTLES before `now`.
  bool settling(std::string const& key, GuardTime now) const;

  // -- What clangd has open.
  void documents_opened() { clangd_has_documents_ = true; }
  void no_documents() { clangd_has_documents_ = false; }
  // A new clangd reads the whole database: nothing is newly added for it.
  void clangd_started();

  // Everything is forgotten with the cache: the next plan publishes anew.
  void clear();

 private:
  std::string text_;
  bool written_ = false;
  std::set<std::string> files_;
  std::uint64_t files_revision_ = 0;
  std::set<std::string> left_out_;
  std::map<std::string, std::string> commands_;
  std::map<std::string, GuardTime> additions_;
  bool clangd_has_documents_ = false;
};

}  // namespace engine::clangd
