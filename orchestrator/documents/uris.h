// URIs mapped between the editor's spelling and the canonical files the
// engines know: a file's path for a URI, the URI an engine is given, and the
// URI the editor gets back (the spelling of its open document where there is
// one).
//
// A part of the workspace that owns the cache of mapped paths; used on the
// session thread only. The cache is emptied whole once it holds more than
// BOUND entries: the cheapest bound, and the paths are quickly asked again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lsp/jsonrpc.h"

namespace orchestrator {

class DocumentStore;

class UriMap {
 public:
  static constexpr std::size_t BOUND = 4096;

  // The canonical path of a file URI; "" for anything else.
  std::string path_of(std::string_view uri) const;
  // The URI an engine is given for the editor's: the canonical file's.
  std::string engine_uri(std::string_view uri) const;
  // The URI the editor is given for an engine's: the open document's own
  // spelling of the same file, when one is open.
  std::string client_uri(std::string_view uri, DocumentStore const& documents) const;
  // Every "uri" and "targetUri" within value, and the keys of every
  // "changes" object, in the editor's spelling; whether anything changed (a
  // "changes" object always counts).
  bool client_view(lsp::json& value, DocumentStore const& documents) const;

  std::size_t cached() const { return paths_.size(); }

 private:
  // The open document's URI when it spells the file otherwise; else null.
  std::string const* other_spelling_(std::string_view uri, DocumentStore const& documents) const;

  mutable std::unordered_map<std::string, std::string> paths_;
};

}  // namespace orchestrator
