// Dropping a large value at the cost of its storage alone.
//
// The JSON library destroys a value without recursion by moving every
// element of every array and object onto a stack of its own first, which for
// a semantic-token array of millions of integers is a second copy of the
// array and costs as much as parsing it. dispose() empties the containers
// from the innermost out instead, so that each element is destroyed where
// it lies; like the library, it needs no stack depth for deep values.
#pragma once

#include <nlohmann/json.hpp>

namespace lsp {

// Leaves value null.
void dispose(nlohmann::json& value) noexcept;

// The same for a value given away.
inline void dispose(nlohmann::json&& value) noexcept { dispose(value); }

}  // namespace lsp
