// Fuzz target for the JSON parser: on every input it must agree with
// nlohmann's strict parser, accepting the same texts with the same values,
// except that it refuses values nested deeper than the limit, and a zero
// byte after a value, where nlohmann stops reading. The writer must write
// what nlohmann's dump writes, for the parsed values and for the input taken
// as one string of raw bytes (invalid UTF-8 included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"
#include "lsp/jsontext.h"

namespace {

std::size_t depth_of(lsp::json const& value) {
  std::size_t deepest = 0;
  if (value.is_array() || value.is_object()) {
    for (auto const& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

std::string reference_dump(lsp::json const& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, lsp::json::error_handler_t::replace);
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);
  lsp::json raw = std::string(text);
  if (lsp::write_text(raw) != reference_dump(raw)) std::abort();
  auto ours = lsp::parse_text(text, lsp::MAX_NESTING);
  lsp::json reference =
      lsp::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (reference.is_discarded()) {
    if (ours) std::abort();
    return 0;
  }
  if (!ours) {
    if (std::size_t zero = text.find('\0'); zero != std::string_view::npos) {
      auto before = lsp::parse_text(text.substr(0, zero), lsp::MAX_NESTING);
      if (before && *before == reference) return 0;
    }
    if (depth_of(reference) <= lsp::MAX_NESTING) std::abort();
    return 0;
  }
  if (*ours != reference || ours->type() != reference.type()) std::abort();
  if (lsp::write_text(*ours) != reference_dump(reference)) std::abort();
  return 0;
}
