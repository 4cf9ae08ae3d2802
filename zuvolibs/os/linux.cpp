// The proot probe: reads the process file system and the environment, then
// decides with a pure function.
#include "zuvolibs/os/linux.h"

#include <format>

#include "core/text.h"
#include "zuvolibs/os/env.h"
#include "zuvolibs/os/fs.h"

namespace os::linux {

namespace {

std::string read_small(char const* path) {
  auto text = os::fs::read(os::fs::from_utf8(path));
  return text ? *text : std::string();
}

}  // namespace

std::int64_t status_number(std::string_view status, std::string_view field) {
  // At the start of a line, so "PPid:" is not read inside "TracerPid:".
  std::size_t at = 0;
  if (!status.starts_with(field)) {
    at = status.find(std::format("\n{}", field));
    if (at == std::string_view::npos) return 0;
    ++at;
  }
  std::size_t i = at + field.size();
  while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
  std::string_view rest = status.substr(i);
  auto value = core::parse_integer<std::int64_t>(rest.substr(0, rest.find_first_of("\r\n")));
  return value && *value > 0 ? *value : 0;
}

std::int64_t tracer_of(std::string_view status) { return status_number(status, "TracerPid:"); }

std::vector<std::string> sibling_names() {
  std::vector<std::string> names;
  std::string self = read_small("/proc/self/status");
  std::int64_t me = status_number(self, "Pid:");
  std::int64_t parent = status_number(self, "PPid:");
  if (me == 0 || parent <= 1) return names;
  auto entries = os::fs::detail::list_directory(os::fs::from_utf8("/proc"));
  if (!entries) return names;
  for (std::string const& entry : *entries) {
    auto id = core::parse_integer<std::int64_t>(entry);
    if (!id || *id == me) continue;
    // A program that ended since the listing reads as empty and is skipped.
    if (status_number(read_small(std::format("/proc/{}/status", entry).c_str()), "PPid:") != parent) continue;
    std::string name(core::trim(read_small(std::format("/proc/{}/comm", entry).c_str())));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> classify_translator(translator_facts const& facts) {
  std::string_view comm = core::trim(facts.comm);
  if (tracer_of(facts.status) != 0) {
    if (comm.size() >= 5 && comm.starts_with("proot")) return "proot";
    if (!comm.empty()) return std::nullopt;
  } else if (facts.status.find("TracerPid:") != std::string::npos) {
    return std::nullopt;
  }
  for (std::string const& entry : facts.environment)
    if (entry.starts_with("PROOT_")) return "proot";
  return std::nullopt;
}

std::optional<std::string> translator() {
  translator_facts facts;
  facts.status = read_small("/proc/self/status");
  if (std::int64_t tracer = tracer_of(facts.status); tracer != 0)
    facts.comm = read_small(std::format("/proc/{}/comm", tracer).c_str());
  facts.environment = os::env::variables();
  return classify_translator(facts);
}

}  // namespace os::linux
