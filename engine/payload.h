// Where the server's payload put the engine: the program to start, the clangd
// image when that program is a runner, the engine's version and, when the
// payload verified, the identity its manifest declares.
//
// Resolution never fails as a value: parts that are missing stay empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/engineidentity.h"

namespace engine {

struct PayloadPaths {
  std::string engine_program;
  // Empty when engine_program is clangd itself.
  std::string clangd_image;
  std::string engine_version;
  std::optional<base::EngineIdentity> identity;
};

// Where the engine is, from the payload folder and the clangd setting: the
// setting wins; its version is read from `<clangd> --version`. Without
// either, nothing is found and the clangd engine reports "engine-missing".
PayloadPaths resolve_payload(std::string_view payload_directory, std::string_view clangd_setting);

// The name of the engine's cache context: made from the verified engine
// identity; empty when there is none.
std::string engine_context(PayloadPaths const& paths);

}  // namespace engine

namespace engine::clangd {

// A directory the runner gives clangd.
struct Grant {
  std::string path;
  bool writable = false;
  bool unchanging = false;
  bool operator==(Grant const&) const = default;
};

}  // namespace engine::clangd
