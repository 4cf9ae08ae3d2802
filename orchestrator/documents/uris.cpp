#include "orchestrator/documents/uris.h"

#include <format>

#include "base/path.h"
#include "base/uri.h"
#include "orchestrator/documents/documents.h"
#include "zuvolibs/os/platform.h"

namespace orchestrator {

namespace {

bool windows_host() { return os::host() == os::platform::windows; }

base::PathStyle uri_style() { return windows_host() ? base::PathStyle::windows : base::PathStyle::posix; }

}  // namespace

std::string UriMap::path_of(std::string_view uri) const {
  std::string text(uri);
  if (auto it = paths_.find(text); it != paths_.end()) return it->second;
  std::string path;
  if (auto plain = base::uri_to_path(uri, uri_style())) path = base::canonical_path(*plain);
  if (paths_.size() > BOUND) paths_.clear();
  paths_.emplace(std::move(text), path);
  return path;
}

std::string UriMap::engine_uri(std::string_view uri) const {
  if (windows_host()) {
    std::string path = path_of(uri);
    if (path.size() >= 2 && path[1] == ':')
      return std::format("file:///{}{}", path.substr(0, 2), base::percent_encode_path(path.substr(2)));
    return std::string(uri);
  }
  auto plain = base::uri_to_path(uri, base::PathStyle::posix);
  if (!plain) return std::string(uri);
  std::string path = path_of(uri);
  if (path.empty() || path == *plain) return std::string(uri);
  return base::path_to_uri(path, base::PathStyle::posix);
}

std::string UriMap::client_uri(std::string_view uri, DocumentStore const& documents) const {
  if (std::string const* other = other_spelling_(uri, documents)) return *other;
  return std::string(uri);
}

std::string const* UriMap::other_spelling_(std::string_view uri, DocumentStore const& documents) const {
  if (documents.find(uri) != nullptr) return nullptr;
  std::string path = path_of(uri);
  if (!path.empty()) {
    if (Document const* document = documents.find_by_path(path); document != nullptr && document->uri != uri)
      return &document->uri;
  }
  return nullptr;
}

bool UriMap::client_view(lsp::json& value, DocumentStore const& documents) const {
  bool changed = false;
  if (value.is_array()) {
    for (lsp::json& element : value) changed |= client_view(element, documents);
    return changed;
  }
  if (!value.is_object()) return false;
  for (auto member = value.begin(); member != value.end(); ++member) {
    std::string const& name = member.key();
    lsp::json& inner = member.value();
    if ((name == "uri" || name == "targetUri") && inner.is_string()) {
      // Most answers name files as the editor spells them: left untouched.
      if (std::string const* other = other_spelling_(inner.get_ref<std::string const&>(), documents)) {
        inner = *other;
        changed = true;
      }
    } else if (name == "changes" && inner.is_object()) {
      // Two spellings of one file would otherwise collide on one key and one
      // set of edits would be lost: they are joined in the order they came.
      lsp::json changes = lsp::json::object();
      for (auto entry = inner.begin(); entry != inner.end(); ++entry) {
        lsp::json& edits = changes[client_uri(entry.key(), documents)];
        if (edits.is_null()) {
          edits = entry.value();
        } else if (edits.is_array() && entry.value().is_array()) {
          edits.insert(edits.end(), entry.value().begin(), entry.value().end());
        } else {
          edits = entry.value();
        }
      }
      inner = std::move(changes);
      changed = true;
    } else {
      changed |= client_view(inner, documents);
    }
  }
  return changed;
}

}  // namespace orchestrator
