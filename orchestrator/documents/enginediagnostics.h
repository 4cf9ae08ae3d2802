// What the engines last said of the open documents' diagnostics: each
// engine's list by URI, and the document version the core engine said its
// list for.
//
// A store of the workspace that calls nothing: the diagnostics part
// (documents/diagnostics.h) writes it as the engines speak, and what reads
// the engines' word (the diagnostics shown, the build-program watch asking
// whether the core engine checked a saved file) reads it here. It holds the
// open documents only: what an engine says of a file the editor does not
// have open is never kept. Session thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "lsp/jsonrpc.h"

namespace orchestrator {

class EngineDiagnostics {
 public:
  // `core` is the workspace's core engine, null while none runs.
  explicit EngineDiagnostics(engine::Engine* const& core) : core_(core) {}

  // Whether `engine` is the core engine.
  bool is_core(std::string_view engine) const;
  // Keeps what `engine` said of `uri`, for the document's `version` (none
  // when the engine did not say; kept as -1 for the core engine).
  void keep(std::string_view engine, std::string const& uri, lsp::json diagnostics,
            std::optional<std::int64_t> version);
  // What `engine` said of `uri`, and the core engine's version, forgotten.
  void forget(std::string_view engine, std::string_view uri);
  // Every engine's word on `uri` forgotten: the document closed.
  void forget(std::string_view uri);
  // `engine` stopped: all it said is forgotten.
  void drop(std::string_view engine);

  // Each engine's list for `uri` one after the other, by engine name.
  lsp::json said_of(std::string_view uri) const;
  // The core engine's list for `uri`, and the version it said it for.
  lsp::json const* core_of(std::string_view uri) const;
  std::optional<std::int64_t> core_version_of(std::string_view uri) const;
  // How many documents `engine` has a list for.
  std::size_t count_of(std::string_view engine) const;

 private:
  engine::Engine* const& core_;
  std::map<std::string, std::map<std::string, lsp::json, std::less<>>, std::less<>> by_engine_;
  std::map<std::string, std::int64_t, std::less<>> core_versions_;
};

}  // namespace orchestrator
