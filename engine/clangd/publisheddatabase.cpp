/*
 * Holds in memory what was last published; nothing here writes the database or talks to clangd. A
 * plan's commands go through compare while commands_ still has the previous ones, and
 * adopt_commands then replaces them: in the other order compare would find no difference.
 */
#include "engine/clangd/publisheddatabase.h"

#include <utility>

namespace engine::clangd {

void PublishedDatabase::written_as(std::string text, std::set<std::string> files) {
  text_ = std::move(text);
  written_ = true;
  files_ = std::move(files);
  ++files_revision_;
}

void PublishedDatabase::project_written(std::set<std::string> files) {
  written_ = true;
  files_ = std::move(files);
  ++files_revision_;
}

std::vector<std::string> PublishedDatabase::compare(std::map<std::string, std::string> const& next, GuardTime now) {
  std::vector<std::string> changed;
  for (auto const& [key, text] : next) {
    auto old = commands_.find(key);
    // Tested against the commands adopted last, so comparing again before adopting moves the mark
    // to the later time.
    if (old == commands_.end() && clangd_has_documents_) additions_[key] = now;
    if (old == commands_.end() || old->second != text) changed.push_back(key);
  }
  std::erase_if(additions_, [&](auto const& e) { return !next.contains(e.first); });
  return changed;
}

void PublishedDatabase::adopt_commands(std::map<std::string, std::string> commands) {
  commands_ = std::move(commands);
  files_.clear();
  for (auto const& [key, text] : commands_) files_.insert(key);
  ++files_revision_;
}

bool PublishedDatabase::settling(std::string const& key, GuardTime now) const {
  auto added = additions_.find(key);
  // The end is exclusive: an entry added at 100 s settles at 105 s and no longer at 106 s.
  return added != additions_.end() && now < added->second + NEW_ENTRY_SETTLES;
}

void PublishedDatabase::clangd_started() {
  clangd_has_documents_ = false;
  additions_.clear();
}

void PublishedDatabase::clear() {
  text_.clear();
  written_ = false;
  files_.clear();
  ++files_revision_;
  left_out_.clear();
  commands_.clear();
  additions_.clear();
}

}  // namespace engine::clangd
