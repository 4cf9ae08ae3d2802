// One unit of a plan's engine entries, as the module tables' tests write it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "normalize/plan.h"

namespace engine::clangd::test {

inline normalize::EngineEntry entry(std::string file, std::string provides, std::string module,
                                    std::vector<std::string> imports = {}) {
  normalize::EngineEntry e;
  e.file = std::move(file);
  e.provides = std::move(provides);
  e.module = std::move(module);
  e.required_modules = std::move(imports);
  return e;
}

}  // namespace engine::clangd::test
