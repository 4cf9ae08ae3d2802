// Kernel documents: the kernel plays the editor's part for the files its
// callers name, with unsaved texts (overlays), and keeps at most 64 open,
// closing the least recently used first, but never one a caller has
// pinned.
#include <filesystem>
#include <format>

#include "base/path.h"
#include "base/text.h"
#include "base/uri.h"
#include "orchestrator/kernel/kernelimpl.h"
#include "zuvolibs/os/fs.h"

namespace orchestrator {

namespace {

// A failed read becomes an empty optional and its cause is dropped: open and refresh then do
// nothing, text gives no value, and revert closes the document.
std::optional<std::string> read_file(std::string const& path) {
  auto text = os::fs::read(os::fs::from_utf8(path));
  if (!text) return std::nullopt;
  return std::move(*text);
}

json open_params(std::string const& uri, std::int64_t version, std::string const& text) {
  return json{{"textDocument", {{"uri", uri}, {"languageId", "cpp"}, {"version", version}, {"text", text}}}};
}

}  // namespace

// A backslash separates as a slash does, whatever the host: a caller may
// spell a path for another system, and the file system layer opens names
// split at both, so the root is checked on the path that will be opened.
std::string Kernel::Impl::absolute(std::string_view input) const {
  auto style = base::host_path_style();
  if (input.size() >= 5 && input.starts_with("file:")) {
    // A URI that does not convert to a path yields an empty string, which inside() turns into the
    // "invalid-path" error.
    auto path = base::uri_to_path(input, style);
    return path ? base::normalize_path(base::replace_all(*path, "\\", "/"), style) : std::string();
  }
  std::string path = base::replace_all(input, "\\", "/");
  if (base::is_absolute_path(path, style)) return base::normalize_path(path, style);
  // A relative name starts at the workspace root, not at the process's current directory: with
  // root /w, "src\..\b.cpp" becomes /w/b.cpp.
  return base::normalize_path(base::join_path(root, path, style), style);
}

std::expected<std::string, base::Error> Kernel::Impl::inside(std::string_view input) const {
  std::string path = absolute(input);
  if (path.empty()) return base::fail("invalid-path", std::format("{} names no file", input));
  // Links are resolved as far as the path exists, so that neither ".." nor a
  // link leads a caller out of the workspace. The error names the path as
  // the caller gave it, never where a link leads.
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and only normalizes the rest, so a
  // file not yet written can still be tested against the root.
  auto resolved = std::filesystem::weakly_canonical(os::fs::from_utf8(path), ec);
  std::string real = ec ? path : base::normalize_path(base::spelled(resolved), base::host_path_style());
  if (!base::is_within(real, root, base::host_folds_case()))
    return base::fail("outside-workspace", std::format("{} is outside the workspace", input));
  // The path returned still has its links unresolved. It therefore agrees with uri_of, which
  // builds the documents' keys from absolute() alone; returning the resolved path would give a
  // document a path that does not match its key.
  return path;
}

void Kernel::Impl::send_open(std::string const& uri, OpenDocument const& document) {
  workspace->did_open(open_params(uri, document.version, document.text));
  answer_engine_requests();
}

// The text is stored and the version raised before the params are built, so the notification
// carries the new state: a document opened at version 1 sends 2 with its first change. A content
// change without a range replaces the whole text.
void Kernel::Impl::send_change(std::string const& uri, OpenDocument& document, std::string text) {
  document.text = std::move(text);
  ++document.version;
  json params{{"textDocument", {{"uri", uri}, {"version", document.version}}},
              {"contentChanges", json::array({{{"text", document.text}}})}};
  workspace->did_change(lsp::make_notification("textDocument/didChange", params), params);
  answer_engine_requests();
}

void Kernel::Impl::close_document(std::string const& uri) {
  auto it = documents.find(uri);
  if (it == documents.end()) return;
  // The entry goes before the workspace is told, and uri is still read afterwards. The caller must
  // therefore pass a string of its own, not a reference to the map's key.
  documents.erase(it);
  json params{{"textDocument", {{"uri", uri}}}};
  workspace->did_close(lsp::make_notification("textDocument/didClose", params), params);
  answer_engine_requests();
}

// Runs before a new document is inserted, hence the >=: with 64 open, one is closed and the
// newcomer makes 64 again. Each use takes a fresh tick, so the smallest last_used marks the
// document unused for longest.
void Kernel::Impl::close_least_recently_used() {
  while (documents.size() >= MOST_DOCUMENTS) {
    auto oldest = documents.end();
    for (auto it = documents.begin(); it != documents.end(); ++it) {
      if (it->second.pins == 0 && (oldest == documents.end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    }
    // Every one is pinned: more stay open until their callers are answered.
    if (oldest == documents.end()) return;
    // The key is copied because close_document erases the entry that holds it and then still needs
    // the URI.
    close_document(std::string(oldest->first));
  }
}

std::string Kernel::absolute_path(std::string_view input) const { return impl_->absolute(input); }

std::expected<std::string, base::Error> Kernel::inside(std::string_view input) const { return impl_->inside(input); }

std::string Kernel::uri_of(std::string_view input) const {
  return base::path_to_uri(impl_->absolute(input), base::host_path_style());
}

// An already open document only has its use renewed; its text is not read from disk again, which
// is the work of refresh and revert.
std::expected<void, base::Error> Kernel::open(std::string_view path) {
  Impl& state = *impl_;
  auto absolute = state.inside(path);
  if (!absolute) return std::unexpected(absolute.error());
  std::string uri = uri_of(path);
  if (auto it = state.documents.find(uri); it != state.documents.end()) {
    it->second.last_used = ++state.tick;
    return {};
  }
  // The file is read before room is made, so an unreadable file never costs another document its
  // place.
  auto text = read_file(*absolute);
  if (!text) return {};
  state.close_least_recently_used();
  auto& document = state.documents[uri] = Impl::OpenDocument{*absolute, 1, std::move(*text), false, ++state.tick};
  state.send_open(uri, document);
  return {};
}

// Gives the document an unsaved text, opening it when needed. The disk is not read, so the file
// need not exist yet.
std::expected<void, base::Error> Kernel::change(std::string_view path, std::string text) {
  Impl& state = *impl_;
  auto absolute = state.inside(path);
  if (!absolute) return std::unexpected(absolute.error());
  std::string uri = uri_of(path);
  if (auto it = state.documents.find(uri); it != state.documents.end()) {
    it->second.overlay = true;
    it->second.last_used = ++state.tick;
    state.send_change(uri, it->second, std::move(text));
    return {};
  }
  state.close_least_recently_used();
  auto& document = state.documents[uri] = Impl::OpenDocument{*absolute, 1, std::move(text), true, ++state.tick};
  state.send_open(uri, document);
  return {};
}

// Closes an open document and opens it again with the same text, overlay flag and pins. The
// version goes on rather than starting over: one at version 3 comes back as 4.
void Kernel::touch(std::string_view path) {
  Impl& state = *impl_;
  std::string uri = uri_of(path);
  auto it = state.documents.find(uri);
  if (it == state.documents.end()) return;
  // A copy, since close_document erases the entry this iterator points to.
  Impl::OpenDocument kept = it->second;
  state.close_document(uri);
  kept.version += 1;
  kept.last_used = ++state.tick;
  auto& document = state.documents[uri] = std::move(kept);
  state.send_open(uri, document);
}

// Drops an unsaved text in favour of the file's. A document that is not open, or has no overlay,
// is left as it is.
void Kernel::revert(std::string_view path) {
  Impl& state = *impl_;
  std::string uri = uri_of(path);
  auto it = state.documents.find(uri);
  if (it == state.documents.end() || !it->second.overlay) return;
  if (auto text = read_file(it->second.path)) {
    it->second.overlay = false;
    state.send_change(uri, it->second, std::move(*text));
  } else {
    // Without a readable file there is no text to go back to, so the document is closed, and its
    // pins go with it.
    state.close_document(uri);
  }
}

bool Kernel::pin(std::string_view path) {
  auto it = impl_->documents.find(uri_of(path));
  if (it == impl_->documents.end()) return false;
  ++it->second.pins;
  return true;
}

void Kernel::unpin(std::string_view path) {
  auto it = impl_->documents.find(uri_of(path));
  // Pins are counted, so two callers' pins take two unpins. The count stops at zero, and a
  // document closed in the meantime is passed over.
  if (it != impl_->documents.end() && it->second.pins > 0) --it->second.pins;
}

bool Kernel::is_open(std::string_view path) const { return impl_->documents.contains(uri_of(path)); }

std::optional<std::int64_t> Kernel::version(std::string_view path) const {
  auto it = impl_->documents.find(uri_of(path));
  if (it == impl_->documents.end()) return std::nullopt;
  return it->second.version;
}

std::optional<std::string> Kernel::text(std::string_view path) const {
  // An open document needs no test against the root here, because open and change let none into
  // the map without it.
  if (auto it = impl_->documents.find(uri_of(path)); it != impl_->documents.end()) return it->second.text;
  auto absolute = impl_->inside(path);
  if (!absolute) return std::nullopt;
  return read_file(*absolute);
}

std::vector<std::string> Kernel::overlays() const {
  std::vector<std::string> out;
  for (auto const& [uri, document] : impl_->documents) {
    if (document.overlay) out.push_back(document.path);
  }
  // The map is ordered by URI, whose escaped spelling can sort differently from the paths returned
  // here.
  std::ranges::sort(out);
  return out;
}

// Brings open documents in line with the disk and returns the paths whose text was replaced. An
// overlay that differs from its file wins and is not reported; a file that cannot be read leaves
// its document untouched.
std::vector<std::string> Kernel::refresh() {
  Impl& state = *impl_;
  std::vector<std::string> changed;
  std::vector<std::string> uris;
  // The URIs are copied and each is looked up again, so no iterator into the map has to survive
  // the calls into the workspace that send_change makes.
  for (auto const& [uri, document] : state.documents) uris.push_back(uri);
  for (std::string const& uri : uris) {
    auto it = state.documents.find(uri);
    if (it == state.documents.end()) continue;
    auto disk = read_file(it->second.path);
    if (!disk) continue;
    if (!it->second.overlay && *disk != it->second.text) {
      changed.push_back(it->second.path);
      state.send_change(uri, it->second, std::move(*disk));
    } else if (it->second.overlay && *disk == it->second.text) {
      // The file now holds what the overlay held, so only the flag changes; the workspace already
      // has this text and needs no notification.
      it->second.overlay = false;
    }
  }
  return changed;
}

}  // namespace orchestrator
