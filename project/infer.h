// Build databases made from compile commands, completed by probing and
// scanning, or inferred from a source tree that has no build description.
//
// None of these runs a build tool or fails on a bad entry: what cannot be
// used is skipped, and a compiler that cannot be probed is named in a note.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "project/compdb.h"
#include "project/scan.h"
#include "spec/database.h"
#include "toolchain/probe.h"
#include "toolchain/side_by_side.h"

namespace project {

// A database with what the road to it found out.
struct InferredDatabase {
  spec::Database database;
  std::map<std::string, toolchain::ToolchainFacts> facts;  // by toolchain id
  std::vector<std::string> notes;
  std::vector<std::string> watch;
  std::vector<std::pair<std::string, std::string>> notices;  // code, message
  std::vector<std::pair<std::string, std::string>> issues;   // code, message
};

// A compiler and its probe-relevant arguments to facts; none when it cannot
// be probed.
using Prober = std::function<std::optional<toolchain::ToolchainFacts>(std::string_view, std::span<std::string const>)>;

// The compiler of a command (launchers removed, not empty) and the arguments
// it is probed with, as the database built from it asks them.
toolchain::ProbeRequest probe_request(std::string_view directory, std::span<std::string const> arguments);

// Each distinct probe the database built from commands asks, in order.
std::vector<toolchain::ProbeRequest> probe_requests(std::span<CompileCommand const> commands);

// One set per toolchain, each compiler and argument list probed once.
InferredDatabase database_from_commands(std::span<CompileCommand const> commands, std::string_view family_name,
                                        Scanner const& scanner, Prober const& prober);
std::expected<InferredDatabase, base::Error> database_from_compile_commands_file(std::string_view path,
                                                                                 std::string_view root,
                                                                                 std::string_view generator_name,
                                                                                 Scanner const& scanner,
                                                                                 Prober const& prober);
// The probes the database of the compile_commands.json at `path` will ask
// and `kept` (may be null) does not hold, run ahead (toolchain/probe_ahead.h)
// side by side on the calling thread, for a load about to start; a file
// larger than `size_limit` is left to the load.
void probe_compile_commands_ahead(std::string_view path, toolchain::ProcessRunner const& runner,
                                  toolchain::ProbeCache const* kept, std::uint64_t size_limit);

// Probes the toolchains a tool's own database names, gives every set a
// toolchain and fills missing roles and module names by scanning.
InferredDatabase enrich_database(spec::Database database, Scanner const& scanner, Prober const& prober);

// Folders inference never enters (build output, package stores, tool state).
inline constexpr std::array<std::string_view, 14> SKIPPED_DIRECTORIES = {"target",
                                                                         "build",
                                                                         "node_modules",
                                                                         "out",
                                                                         "_build",
                                                                         "cmake-build-debug",
                                                                         "cmake-build-release",
                                                                         "vcpkg_installed",
                                                                         "vcpkg",
                                                                         ".conan",
                                                                         ".conan2",
                                                                         ".xmake",
                                                                         ".cache",
                                                                         ".git"};

struct InferOptions {
  std::optional<toolchain::ToolchainFacts> facts;
  std::string standard;  // for GNU-style drivers: "c++23", "c++2c" or "c++26"
  std::string compiler;  // named when there are no facts
  // Driver options the facts were probed with ("-stdlib=libc++"); every
  // inferred command carries them.
  std::vector<std::string> arguments;
};

// Every C++ source below the root, outside build folders, vcpkg packages
// and nested projects, as one set "inferred" with one guessed command line.
InferredDatabase infer_database(std::string_view root, InferOptions const& options, Scanner const& scanner);
std::string inferred_language_standard(std::optional<toolchain::ToolchainFacts> const& facts);

}  // namespace project
