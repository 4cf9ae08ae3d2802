// What clangd's log says of the files behind its module cache: "split" when
// an open file is no longer the node its name refers to (the cache folder
// was replaced under it), "consistent" when the owned module cache opened as
// it should. Only the changed clangd writes either line; stock clangd never
// does, so the report's value then stays null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::clangd {

std::optional<std::string_view> parse_file_identity(std::string_view line);

// What clangd's probe of a module cache found: true when the owned cache
// opened, false when the platform refused it ("the owned cache is not used
// here") and each reader gets its own copy of a module file.
std::optional<bool> parse_owned_cache_probe(std::string_view line);

// The latest report, except that once split it stays split: a later
// consistent start does not make the files seen before trustworthy again.
inline void note_file_identity(std::string& kept, std::string_view reported) {
  if (kept != "split") kept = std::string(reported);
}

}  // namespace engine::clangd
