// Fuzz target for the frame splitter and message parsing: the input is fed in
// pieces whose sizes come from the input itself, every message found is
// classified, dumped and parsed again, and the text must round-trip through
// a fresh reader unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lsp/jsonrpc.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise(lsp::json const& message) {
  (void)lsp::kind_of(message);
  (void)lsp::string_at(message, "method");
  (void)lsp::int_at(message, "id");
  (void)lsp::find_path(message, {"params", "textDocument", "uri"});
  std::string frame = lsp::encode_frame(message);
  lsp::FrameReader again;
  again.feed(frame);
  auto result = again.next();
  check(result.has_value() && result->has_value());
  // Dumping replaces invalid UTF-8, so compare dumps rather than values.
  check(lsp::dump(**result) == lsp::dump(message));
  check(!again.next().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view input(reinterpret_cast<char const*>(data), size);
  if (auto whole = lsp::parse(input)) exercise(*whole);

  // The first byte picks the piece size, so the search that resumes across
  // pieces is fuzzed as well as the whole-buffer case.
  std::size_t piece = input.empty() ? 1 : static_cast<std::uint8_t>(input.front()) % 64 + 1;
  lsp::FrameReader reader;
  reader.max_body = 1 << 20;
  std::size_t fed = 0;
  std::size_t taken = 0;
  while (fed < input.size()) {
    std::string_view bytes = input.substr(fed, piece);
    reader.feed(bytes);
    fed += bytes.size();
    while (auto result = reader.next()) {
      if (*result) exercise(**result);
      check(++taken <= input.size() + 1);
    }
    check(reader.pending().size() <= fed);
  }
  return 0;
}
