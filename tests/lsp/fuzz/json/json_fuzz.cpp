// Fuzz target for the JSON parser: on every input it must agree with
// nlohmann's strict parser, accepting the same texts with the same values,
// except that it refuses values nested deeper than the limit, and a zero
// byte after a value, where nlohmann stops reading, and that it reads the
// escape of a lone surrogate, which nlohmann refuses, as the escape of
// U+FFFD. The writer must write what nlohmann's dump writes, for the parsed
// values and for the input taken as one string of raw bytes (invalid UTF-8
// included).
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

// The text with the escape of every surrogate that is not half of a pair
// replaced by the escape of U+FFFD; an escape cut short is left as it is.
std::string pairs_only(std::string_view text) {
  auto unit_at = [&](std::size_t at) -> long {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    char* end = nullptr;
    std::string digits(text.substr(at + 2, 4));
    long value = std::strtol(digits.c_str(), &end, 16);
    return end == digits.c_str() + 4 ? value : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    long unit = text[i + 1] == 'u' ? unit_at(i) : -1;
    if (unit >= 0xD800 && unit <= 0xDBFF && unit_at(i + 6) >= 0xDC00 && unit_at(i + 6) <= 0xDFFF) {
      out += text.substr(i, 12);
      i += 12;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
    } else {
      out += text.substr(i, 2);  // any other escape, or a backslash before the end
      i += 2;
    }
  }
  return out;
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
    if (!ours) return 0;
    // Accepted only for a lone surrogate: the same value as its stand-in.
    std::string const mended = pairs_only(text);
    lsp::json stand_in =
        lsp::json::parse(mended.begin(), mended.end(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (mended == text || stand_in.is_discarded() || *ours != stand_in) std::abort();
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
