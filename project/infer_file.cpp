// The builder over a compile_commands.json file, apart from the others so
// that only its users need the file reader.
#include "project/infer.h"

#include "base/path.h"
#include "toolchain/probe_ahead.h"

namespace project {

std::expected<InferredDatabase, base::Error> database_from_compile_commands_file(std::string_view path,
                                                                                 std::string_view root,
                                                                                 std::string_view generator_name,
                                                                                 Scanner const& scanner,
                                                                                 Prober const& prober) {
  auto commands = read_compile_commands(path);
  if (!commands) return std::unexpected(commands.error());
  InferredDatabase record = database_from_commands(*commands, base::file_name(root), scanner, prober);
  record.database.generator = spec::Generator{std::string(generator_name), "compile_commands.json"};
  return record;
}

void probe_compile_commands_ahead(std::string_view path, toolchain::ProcessRunner const& runner,
                                  toolchain::ProbeCache const* kept, std::uint64_t size_limit) {
  // A few drivers at most: each is a handful of compiler starts, and a load
  // probes any others itself.
  constexpr std::size_t AT_MOST = 4;
  auto stamp = base::file_stamp(path);
  if (!stamp || stamp->size > size_limit) return;
  auto commands = read_compile_commands(path);
  if (!commands) return;
  auto requests = probe_requests(*commands);
  if (kept != nullptr)
    std::erase_if(requests,
                  [&](toolchain::ProbeRequest const& r) { return kept->find(r.driver, r.arguments).has_value(); });
  if (requests.size() > AT_MOST) requests.resize(AT_MOST);
  toolchain::side_by_side(
      requests.size(),
      [&](std::size_t i) { toolchain::probe_ahead(requests[i].driver, requests[i].arguments, runner); },
      requests.size());
}

}  // namespace project
