// qvrun's guard of its cache folders and files (runner/image/cache.h):
// owners and access lists, read and set through the open handles.
#pragma once

#include "runner/image/cache.h"

namespace runner::windows {

CacheGuard windows_cache_guard();

}  // namespace runner::windows
