// Files the workspace must not edit (the build tool's own interface
// sources), and the refusals an edit of one gets.
//
// A part of the workspace that owns the set of such files; used on the
// session thread only. What to do with a refused job stays the workspace's:
// this part only says which file an edit touches and what the refusal says.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"

namespace orchestrator {

class UriMap;

class ReadOnlyFiles {
 public:
  ReadOnlyFiles(UriMap const& uris, bool fold_case) : uris_(uris), fold_case_(fold_case) {}

  void add(std::string_view path);
  bool empty() const { return files_.empty(); }
  bool contains(std::string_view path) const;

  // The first read-only file a workspace edit touches: one it changes,
  // creates, deletes, or renames from or to; nullopt when there is none.
  std::optional<std::string> edited_by(lsp::json const& result) const;

  // The error an edit of the read-only file at path is refused with.
  static lsp::json refusal(std::string_view path);
  // The error a rename gets when where its symbol lives cannot be confirmed.
  static lsp::json unconfirmed_rename(std::string_view reason);

 private:
  UriMap const& uris_;
  bool fold_case_;
  std::set<std::string, std::less<>> files_;
};

}  // namespace orchestrator
