// A request or notification the engine holds back until something lets it
// go: the first clangd answering, a file reaching the engine database, a
// pause in typing. Its reply is still owed; whoever drops it declines it.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/engine.h"

namespace engine::clangd {

struct Waiting {
  nlohmann::json message;
  Reply reply;  // empty for a notification
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

}  // namespace engine::clangd
