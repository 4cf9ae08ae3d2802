#include "orchestrator/answer.h"

#include <array>
#include <utility>

namespace orchestrator::answer {

std::optional<Kind> kind_of(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, Kind>, 7> KINDS = {{
      {"textDocument/completion", Kind::completion},
      {"textDocument/signatureHelp", Kind::signature_help},
      {"textDocument/hover", Kind::hover},
      {"textDocument/definition", Kind::definition},
      {"textDocument/declaration", Kind::declaration},
      {"textDocument/typeDefinition", Kind::type_definition},
      {"textDocument/implementation", Kind::implementation},
  }};
  for (auto const& [name, kind] : KINDS) {
    if (name == method) return kind;
  }
  return std::nullopt;
}

bool is_jump(Kind kind) {
  return kind == Kind::definition || kind == Kind::declaration || kind == Kind::type_definition ||
         kind == Kind::implementation;
}

lsp::json to_json(Provenance const& provenance) {
  static constexpr std::array<std::string_view, 6> SOURCES = {"engine",  "cache:K1", "cache:K2",
                                                              "cache:K3", "outline", "native"};
  static constexpr std::array<std::string_view, 3> CERTAINTIES = {"authoritative", "certain", "uncertain"};
  return lsp::json{
      {"authoritative", provenance.certainty == Certainty::authoritative},
      {"source", SOURCES[static_cast<std::size_t>(provenance.source)]},
      {"certainty", CERTAINTIES[static_cast<std::size_t>(provenance.certainty)]},
      {"ageMs", provenance.age_ms},
      {"providerChanged", provenance.provider_changed},
      {"enginePending", provenance.engine_pending},
      {"note", provenance.note},
  };
}

}  // namespace orchestrator::answer
