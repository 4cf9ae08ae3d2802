// Where the open documents lie, kept as they open and close.
//
// A replan reads which open documents are sources of the project, which were
// typed in, which are build programs and which URIs show a file. With
// thousands of documents open, walking all of them on every replan cost the
// session thread a fixed time per turn however little had changed; this
// record is brought up to date by each open and close instead, so a replan
// reads what it needs of it directly.
//
// Session thread only, like the document store it follows.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace orchestrator {

class OpenPaths {
 public:
  OpenPaths(std::string root, bool fold) : root_(std::move(root)), fold_(fold) {}

  // `uri` was opened (again: nothing changes) showing `path` (empty: no file).
  void opened(std::string const& uri, std::string const& path);
  // `uri`, which showed `path`, was closed.
  void closed(std::string const& uri, std::string const& path);

  // The paths of open C++ sources within the root, sorted, each with how
  // many open URIs show it.
  std::map<std::string, std::size_t, std::less<>> const& sources() const { return sources_; }
  // The open URIs showing the file of a path key, in URI order; null: none.
  std::set<std::string, std::less<>> const* uris_of_key(std::string_view key) const;
  // The path an open document of that key has; null: none is open.
  std::string const* path_of_key(std::string_view key) const;
  // Open build-program sources: URI → path, in URI order.
  std::map<std::string, std::string, std::less<>> const& build_programs() const { return build_programs_; }

 private:
  struct Shown {
    std::string path;
    std::set<std::string, std::less<>> uris;
  };
  std::string root_;
  bool fold_;
  std::map<std::string, std::size_t, std::less<>> sources_;
  std::map<std::string, Shown, std::less<>> by_key_;
  std::map<std::string, std::string, std::less<>> build_programs_;
};

}  // namespace orchestrator
