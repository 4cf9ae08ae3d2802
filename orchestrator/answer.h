// Which requests have answers worth keeping, and how an answer says where it
// came from.
//
// The headless kernel's replies carry a provenance: whether the compiler
// gave the answer, a kept answer did, or the server's own reading of the
// files, and how sure it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"

namespace orchestrator::answer {

enum class Kind : std::int32_t {
  completion = 0,
  signature_help = 1,
  hover = 2,
  definition = 3,
  declaration = 4,
  type_definition = 5,
  implementation = 6,
};

std::optional<Kind> kind_of(std::string_view method);
// Definition, declaration, type definition and implementation.
bool is_jump(Kind kind);

enum class Source : std::int32_t { engine, cache_k1, cache_k2, cache_k3, outline, native };
enum class Certainty : std::int32_t { authoritative, certain, uncertain };

struct Provenance {
  Source source = Source::engine;
  Certainty certainty = Certainty::authoritative;
  std::int64_t age_ms = 0;
  bool provider_changed = false;
  bool engine_pending = false;
  std::string note;
};

// {"authoritative", "source", "certainty", "ageMs", "providerChanged",
//  "enginePending", "note"}.
lsp::json to_json(Provenance const& provenance);

}  // namespace orchestrator::answer
