// What the parts that act on clangd ask of the engine in common: a message
// sent to the running clangd, and the settings' word on whether a file is
// kept from it. Each part's own Peer derives from it and adds what only
// that part asks; the engine answers each once for all of them.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace engine::clangd {

class ClangdLink {
 public:
  // To the running clangd; an error when none runs.
  virtual std::expected<void, base::Error> send(nlohmann::json message) = 0;
  // The settings keep the file from clangd.
  virtual bool excluded(std::string_view path) const = 0;

 protected:
  ~ClangdLink() = default;
};

}  // namespace engine::clangd
