// Whether this program runs under proot on Linux, and the programs beside
// it. The proot decision is a pure function of what was read, so it can be
// checked on any host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// GNU dialects predefine "linux" as a macro, which would break the names
// os::platform::linux and os::linux.
#ifdef linux
#undef linux
#endif

namespace os::linux {

struct translator_facts {
  std::string status;                    // /proc/self/status, empty if unreadable
  std::string comm;                      // the tracer's comm, empty if none
  std::vector<std::string> environment;  // NAME=value texts
};

// A number field of a /proc/<pid>/status text ("TracerPid:", "PPid:"), or
// 0 when it is missing or not a positive number.
std::int64_t status_number(std::string_view status, std::string_view field);
// The TracerPid of a status text, or 0.
std::int64_t tracer_of(std::string_view status);

// The names of the other programs this program's parent runs (an editor's
// other language servers, say). Empty when nothing is known: on other
// systems, or when this program's parent is the system's first process.
std::vector<std::string> sibling_names();

std::optional<std::string> classify_translator(translator_facts const& facts);

// Gathers the facts of this process and classifies them.
std::optional<std::string> translator();

}  // namespace os::linux
