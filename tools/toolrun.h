// Running external programs to completion on the server's behalf: build
// tools and their database producers, compilers being probed, git, xcrun,
// the engine's --version run. Programs that keep running beside the server
// (the clangd engine) are not started here.
//
// Every run is bounded, started in the tool environment (toolenv) unless the
// caller brings one, kept in a process-wide history of the 50 newest runs and
// handed to one recorder. Any thread may run tools, many at once; the
// history's lock is never held while a program runs or a callback is called.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lsp/jsonrpc.h"
#include "zuvolibs/os/process.h"

namespace toolrun {

enum class NetworkUse : std::int32_t { offline = 0, online = 1 };

struct Request {
  // A bare name is found on the tool environment's PATH when that is known,
  // else on the server's own.
  std::string program;
  std::vector<std::string> arguments;
  std::string workDirectory;  // empty: the server's own
  std::string purpose;        // "engine-version", "producer", "git", ...
  std::string root;           // the workspace the run is for; empty for none
  NetworkUse network_use = NetworkUse::offline;
  os::process::bounds bounds;
  std::int64_t slow_after_ms = 0;  // > 0 with on_slow: one notice if still running
  std::string input;
  std::optional<std::vector<std::string>> given_environment;  // NAME=value, the whole environment
  std::int64_t environment_wait_ms = 0;
  std::function<void(std::int64_t)> on_slow;
  // NAME=value set over whichever environment the program gets.
  std::vector<std::string> environment_over;
  // The directories the program may reach, and whether the system holds it
  // to them (os::process::spawn_options).
  std::optional<std::vector<os::process::grant>> grants;
  bool confine = false;

  // Earlier spellings that callers still use; run() reads each one when its
  // counterpart above is left unset. A run watched through them is told
  // every still_running_interval_ms, not once.
  std::string work_directory;
  std::string run_tag;
  std::optional<std::int32_t> network_allowed;  // 0 offline, else online
  std::int64_t still_running_interval_ms = 0;
  std::optional<std::vector<std::string>> environment;
  std::function<void(std::int64_t)> progress;
};

// One finished run. Arguments are kept with credentials redacted, so no
// record shown in the status or the journal carries them.
struct Record {
  std::uint64_t id = 0;
  std::string program;
  std::vector<std::string> arguments;
  std::string workDirectory;
  std::string purpose;
  std::string root;         // never written to JSON
  std::string environment;  // "given", "login-shell" or "editor"
  bool offline = false;
  std::int64_t durationMs = 0;
  std::int32_t exitCode = -1;
  bool timedOut = false;
  bool unitEnded = false;
  bool outputHeldOpen = false;
  bool outputTruncated = false;
  bool errorTruncated = false;
  bool startFailed = false;
  bool network = false;
  std::string stderrTail;  // the last 20 lines, whole UTF-8 characters
  std::string failure;
  bool started = false;  // !startFailed, for callers of the earlier spelling
};
using RunRecord = Record;

// An error ("tool-start", "cannot start {}: {}") only when the program could
// not be started; a time-out or a non-zero exit is a result to inspect.
std::expected<os::process::bounded_output, base::Error> run(Request const& request, Record* record_out = nullptr);

// The tool said it reached the network: marks the kept record and tells the
// recorder again. Nothing happens for an id no longer kept.
void observed_network(std::uint64_t id);

lsp::json to_json(Record const& record);

// The last min(n, kept) records, oldest first.
std::vector<Record> recent(std::size_t n);
std::vector<Record> history();  // recent(50)

// Called with every kept record on the thread that ran the tool; an empty
// function removes the recorder.
void set_recorder(std::function<void(Record const&)> recorder);

// The user-space system-call translator the server runs under ("proot"), or
// empty text; computed once.
std::string sandbox();

// The full path of an executable: absolute names as they are, bare names on
// the absolute entries of the search list; never a relative path with a
// directory part.
std::optional<std::string> find_program(std::string_view name, std::string_view search_list);
std::optional<std::string> find_program(std::string_view name);  // on PATH

// Arguments with credentials replaced by "<secret>": the password of a URL's
// user part, the value of options and assignments whose name says it holds a
// secret (--password=..., GITHUB_TOKEN=..., --token x).
std::vector<std::string> redact_arguments(std::vector<std::string> const& arguments);

}  // namespace toolrun
