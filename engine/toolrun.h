// Running external programs on the server's behalf (compilers, vswhere,
// build tools), and the environment they run in.
//
// Every outside tool goes through run(), so each run is bounded, recorded in
// one history and started in the login shell's tool environment. The tool
// environment is resolved by whoever starts the server's session; until then
// (and in tests) it is the server's own environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zuvolibs/os/process.h"

namespace toolrun {

struct Request {
  std::string program;
  std::vector<std::string> arguments;  // the program not included
  std::string work_directory;          // empty: the server's own
  std::string purpose;                 // kept in the run record ("toolchain", "configure", ...)
  std::string run_tag;                 // key of the workspace the run is for
  std::int32_t network_allowed = 1;    // 0: an offline run (ZUVO_OFFLINE=1)
  os::process::bounds bounds;
  std::int64_t still_running_interval_ms = 0;
  std::string input;
  std::optional<std::vector<std::string>> environment;  // NAME=value; else the tool environment
  std::int64_t environment_wait_ms = 0;
  std::function<void(std::int64_t)> progress;
};

struct RunRecord {
  std::string program;
  std::vector<std::string> arguments;
  std::string purpose;
  std::string run_tag;
  bool offline = false;
  bool started = false;
  os::process::exit_status status;
  bool timed_out = false;
  std::int64_t duration_ms = 0;
};

// Runs the program as the request says; an error only when it could not be
// started. Any thread.
std::expected<os::process::bounded_output, base::Error> run(const Request& request,
                                                            RunRecord* record = nullptr);

// The last runs, oldest first (at most 64 are kept).
std::vector<RunRecord> history();

// Told of every finished run, from the thread that ran it; one recorder.
void set_recorder(std::function<void(const RunRecord&)> recorder);

std::optional<std::string> find_program(std::string_view name, std::string_view search_path);
std::optional<std::string> find_program(std::string_view name);

} // namespace toolrun

namespace toolenv {

// The tool environment, NAME=value texts; empty when it could not be
// resolved within the wait.
std::vector<std::string> get(std::int64_t wait_ms);
// Sets the resolved environment (the session does, once it knows it).
void set(std::vector<std::string> variables);

} // namespace toolenv
