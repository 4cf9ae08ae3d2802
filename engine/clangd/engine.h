// The clangd engine: the workspace's core engine, which runs clangd as a
// child process and answers requests through it.
//
// Options is the one value an engine is made from; the engine keeps it
// unchanged but for the version, which a start that went ahead learns late. make_engine builds the engine and starts
// nothing: start does. Everything the engine does runs on the session thread; the connection's threads only post engine
// events through the Host's event sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "engine/clangd/process.h"
#include "engine/engine.h"

namespace engine::clangd {

struct Options {
  std::string clangd;
  std::string runner;
  std::string payload;  // the folder the image came in; empty: none
  std::string version;
  // The version was not known when the engine was made: `version` is the
  // stand-in of the series the program's name gives, and nothing is sent to
  // clangd until version_known.
  bool version_pending = false;
  std::string context;
  bool payload_corrupt = false;
  // The session's check of the payload while it runs; null: only
  // `payload_corrupt` says. clangd is not started while it is pending.
  std::shared_ptr<PayloadCheck const> payload_check;
  bool verbose_log = false;
  std::optional<std::uint64_t> cache_payload_mib;
  // The per-user store of the toolchain's module units (a clangd whose
  // features name it keeps them there) and its budget; empty: none.
  std::string toolchain_module_store;
  std::optional<std::uint64_t> toolchain_modules_mib;
  std::int64_t request_timeout_ms = 60000;
  std::int64_t preparation_stall_ms = 60000;
  std::int64_t stuck_check_after_ms = 3000;
  std::int64_t stuck_window_ms = 5000;
  std::string fallback_style = "auto";
  bool declares_zuvo_style = false;
  std::vector<std::string> features;
  std::vector<std::string> extra_arguments;
  std::optional<std::uint64_t> workers;
  std::vector<std::string> disabled_workarounds;
  std::string pch_storage = "auto";
  bool diagnostics_while_typing = false;
  std::uint64_t limit_results = 1000;
  bool prime_implementations = true;
  std::int64_t implementation_retry_ms = 15000;
  std::int64_t implementation_quiet_ms = 10000;
  ProcessFactory process_factory;
  std::string resources = "balanced";
  bool grants_all = false;
  std::vector<Grant> user_grants;
  std::vector<std::string> grant_warnings;
  // Held by the system to its grants as well (Landlock): a start the
  // system cannot so hold fails (confinement.h decides both).
  bool confine = false;
  // A native clangd that nothing holds to its grants: the status says so.
  bool runs_free = false;
  // Where the engine reads the time; the system's clocks when left empty.
  base::Clock clock{};
};

// clangd reaches only the directories it is granted: under the runner, or
// held by the system to them, unless given everything.
inline bool held_to_grants(Options const& options) {
  return (!options.runner.empty() || options.confine) && !options.grants_all;
}

std::unique_ptr<Engine> make_engine(Options options);

EngineTraits traits_for_version(std::string_view version, std::span<std::string const> disabled,
                                std::span<std::string const> features);
// The version an engine of an LLVM series starts with before it has said its
// own: its options are those of every release of the series but 23.
std::string series_stand_in(std::string_view series);
// Whether an engine made for version `made` runs as one for `actual` would:
// the same workarounds and the same command line.
bool same_engine_options(std::string_view made, std::string_view actual, std::span<std::string const> disabled,
                         std::span<std::string const> features);

// The methods an editor waits on while typing; their answers get at most
// INTERACTIVE_TIMEOUT.
bool is_interactive(std::string_view method);
inline constexpr std::chrono::milliseconds INTERACTIVE_TIMEOUT{10000};

// Methods that make clangd build the main file: held while the file is typed.
bool builds_main_file(std::string_view method);

// How long a file must be quiet before typing counts as paused: 1.2 times its
// last build, between 300 ms and 1000 ms; 400 ms when it was never built.
std::chrono::milliseconds typing_pause(std::optional<std::chrono::nanoseconds> last_build);

// The side document a left-out file is formatted through: beside it, with
// ".marnel-format" before the extension.
std::string side_document_path(std::string_view path);
// A URI or path of a side document, also of a file without an extension,
// whose side document ends in ".marnel-format".
bool is_side_document(std::string_view uri);

}  // namespace engine::clangd
