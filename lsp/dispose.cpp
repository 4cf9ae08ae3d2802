#include "lsp/dispose.h"

#include <vector>

namespace lsp {

namespace {

using json = nlohmann::json;

bool has_elements(json const& value) { return value.is_structured() && !value.empty(); }

void clear(json& value) {
  if (value.is_array()) {
    value.get_ref<json::array_t&>().clear();
  } else {
    value.get_ref<json::object_t&>().clear();
  }
}

}  // namespace

void dispose(json& value) noexcept {
  if (!has_elements(value)) {
    value = nullptr;
    return;
  }
  try {
    // Every container that holds containers, parents before their children;
    // emptied in the reverse order, each is left holding only empty ones.
    std::vector<json*> order{&value};
    for (std::size_t at = 0; at < order.size(); ++at) {
      json& here = *order[at];
      if (here.is_array()) {
        for (json& element : here.get_ref<json::array_t&>()) {
          if (has_elements(element)) order.push_back(&element);
        }
      } else {
        for (auto& [key, element] : here.get_ref<json::object_t&>()) {
          if (has_elements(element)) order.push_back(&element);
        }
      }
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) clear(**it);
  } catch (...) {
    // Out of memory for the list: the library's own destructor still works.
  }
  value = nullptr;
}

}  // namespace lsp
