/*
 * Tells whether a path, or a workspace edit, touches a read-only file, and words the refusals.
 * Paths are stored and looked up through the same base::path_key() with the same case setting, so
 * spellings with equal keys count as one file. edited_by() turns each URI of an edit into a path
 * and stops at the first match.
 */
#include "orchestrator/routing/readonlyfiles.h"

#include <format>

#include "base/path.h"
#include "orchestrator/documents/uris.h"

namespace orchestrator {

using lsp::json;

void ReadOnlyFiles::add(std::string_view path) { files_.insert(base::path_key(path, fold_case_)); }

bool ReadOnlyFiles::contains(std::string_view path) const {
  return !path.empty() && files_.contains(base::path_key(path, fold_case_));
}

std::optional<std::string> ReadOnlyFiles::edited_by(json const& result) const {
  if (!result.is_object() || files_.empty()) return std::nullopt;
  // A missing or non-string URI counts as no match, so the callers below can pass on whatever
  // lsp::find() gave them.
  auto test = [&](json const* uri) -> std::optional<std::string> {
    if (uri == nullptr || !uri->is_string()) return std::nullopt;
    std::string path = uris_.path_of(uri->get_ref<std::string const&>());
    if (contains(path)) return path;
    return std::nullopt;
  };
  if (json const* changes = lsp::find(result, "changes"); changes != nullptr && changes->is_object()) {
    for (auto it = changes->begin(); it != changes->end(); ++it) {
      // The keys of `changes` are the URIs themselves; wrapping one as JSON lets the same test
      // serve it.
      json uri = it.key();
      if (auto path = test(&uri)) return path;
    }
  }
  if (json const* document_changes = lsp::find(result, "documentChanges");
      document_changes != nullptr && document_changes->is_array()) {
    for (json const& change : *document_changes) {
      json const* document = lsp::find(change, "textDocument");
      // Text edits name their file under `textDocument`, while file creations and deletions carry
      // `uri` directly.
      if (auto path = test(document != nullptr ? lsp::find(*document, "uri") : lsp::find(change, "uri"))) return path;
      // A rename moves the read-only file away or writes over it: both edit it.
      if (auto path = test(lsp::find(change, "oldUri"))) return path;
      if (auto path = test(lsp::find(change, "newUri"))) return path;
    }
  }
  return std::nullopt;
}

json ReadOnlyFiles::refusal(std::string_view path) {
  return json{{"code", -32803},
              {"message", std::format("{} is zuvo's engine interface, which zuvo writes for each of its versions and "
                                      "which is not edited",
                                      base::file_name(path))}};
}

json ReadOnlyFiles::unconfirmed_rename(std::string_view reason) {
  return json{{"code", -32803}, {"message", std::format("Cannot confirm rename ownership: {}", reason)}};
}

}  // namespace orchestrator
