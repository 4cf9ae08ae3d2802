// Where the server's payload put the engine: the program to start, the clangd
// image when that program is a runner, the engine's version and, when the
// payload verified, the identity its manifest declares.
//
// Resolution never fails as a value: parts that are missing stay empty.
#pragma once

#include <optional>
#include <string>

#include "base/engineidentity.h"

namespace engine {

struct PayloadPaths {
  std::string engine_program;
  // Empty when engine_program is clangd itself.
  std::string clangd_image;
  std::string engine_version;
  std::optional<base::EngineIdentity> identity;
};

}  // namespace engine
