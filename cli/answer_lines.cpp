#include "cli/answer_lines.h"

#include "zuvolibs/os/stdio.h"

namespace cli {

const lsp::json EMPTY_ARRAY = lsp::json::array();
const lsp::json EMPTY_OBJECT = lsp::json::object();

const lsp::json& member(const lsp::json& object, std::string_view name, const lsp::json& fallback) {
  const lsp::json* value = lsp::find(object, name);
  return value != nullptr ? *value : fallback;
}

std::string text_at(const lsp::json& object, std::string_view name) {
  return lsp::string_at(object, name).value_or("");
}

void line(std::string text) {
  text += '\n';
  (void)os::stdio::write_output(text);
}

}  // namespace cli
