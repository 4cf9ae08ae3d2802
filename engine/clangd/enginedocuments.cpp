#include "engine/clangd/clangdengine.h"

namespace engine::clangd {

// The document sync opens, holds and changes the editor's documents; the
// engine answers what it and the files set aside ask about them.

void ClangdEngine::open_or_hold(DocumentView const& view, bool returning, SteadyTime now) {
  document_sync_.open_or_hold(view, returning, now);
}

}  // namespace engine::clangd
