// What the parts that act on clangd ask of the engine in common: a message
// sent to the running clangd, and the settings' word on whether a file is
// kept from it. Each part's own Peer derives from it and adds what only
// that part asks; the engine answers each once for all of them. Beside it,
// the one spelling of a message's document that clangd is given, which
// the host decides.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/engine.h"

namespace engine::clangd {

// The message with its document's URI as clangd is given it.
inline nlohmann::json in_clangd_spelling(nlohmann::json message, Host const& host) {
  if (!message.is_object()) return message;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return message;
  auto document = params->find("textDocument");
  if (document == params->end() || !document->is_object()) return message;
  if (auto uri = document->find("uri"); uri != document->end() && uri->is_string())
    *uri = host.engine_uri(uri->get<std::string>());
  return message;
}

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
