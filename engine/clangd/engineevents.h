// What the clangd engine's threads post to it through its event sink: one
// struct per kind, built by the thread that saw it, handed back whole on the
// session thread and dispatched by type. The kinds keep the names they have
// in the trace and in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/clangd/crashreport.h"
#include "engine/clangd/moduletrouble.h"
#include "engine/clangd/process.h"
#include "engine/engine.h"

namespace engine::clangd::event {

// The implementation units' scan finished.
struct UnitsScanned {
  static constexpr std::string_view kind = "units-scanned";
};
// The watched files' reads are ready to be judged.
struct DiskRead {
  static constexpr std::string_view kind = "disk-read";
};
// The clangd executable at `path` was hashed.
struct ExecutableIdentity {
  static constexpr std::string_view kind = "executable-identity";
  std::string path;
  std::string sha256;
};
// An old clangd was stopped; how it ended, when the process told.
struct Reaped {
  static constexpr std::string_view kind = "reaped";
  std::optional<os::process::exit_status> status;
};
// A reading of clangd's CPU time; none when nothing could be read. Taken
// for the stall watch, or for module preparation (`preparation`).
struct Cpu {
  static constexpr std::string_view kind = "cpu";
  std::int32_t generation = 0;
  bool end_of_watch = false;
  std::optional<double> seconds;
  bool preparation = false;
};

// The rest come from one clangd, named by its generation.
struct LogLeftOut {
  static constexpr std::string_view kind = "log-left-out";
  std::int32_t generation = 0;
  std::uint64_t count = 0;
};
struct Message {
  static constexpr std::string_view kind = "message";
  std::int32_t generation = 0;
  json message;
  std::string result_text;
};
struct LoadFailure {
  static constexpr std::string_view kind = "load-failure";
  std::int32_t generation = 0;
  std::string line;
};
// clangd's output ended; its log may still be being read.
struct Closed {
  static constexpr std::string_view kind = "closed";
  std::int32_t generation = 0;
};
// clangd's output and log were read to their end and it was reaped: all it
// said has been posted before this. How it ended, when that could be read.
struct Ended {
  static constexpr std::string_view kind = "ended";
  std::int32_t generation = 0;
  std::optional<os::process::exit_status> status;
};
struct CrashContextRead {
  static constexpr std::string_view kind = "crash-context";
  std::int32_t generation = 0;
  CrashContext context;
};
struct RunnerFault {
  static constexpr std::string_view kind = "runner-fault";
  std::int32_t generation = 0;
  std::string exception;
  std::vector<std::string> stack;
};
struct FileIdentity {
  static constexpr std::string_view kind = "file-identity";
  std::int32_t generation = 0;
  std::string identity;
};
struct OwnedCacheProbe {
  static constexpr std::string_view kind = "owned-cache-probe";
  std::int32_t generation = 0;
  bool used = false;
};
struct DiskFull {
  static constexpr std::string_view kind = "disk-full";
  std::int32_t generation = 0;
  std::string line;
};
struct ModuleFailed {
  static constexpr std::string_view kind = "module-failed";
  std::int32_t generation = 0;
  ModuleFailure failure;
};
struct ModuleLockWait {
  static constexpr std::string_view kind = "module-lock-wait";
  std::int32_t generation = 0;
  std::string path;
};
struct ScanFailed {
  static constexpr std::string_view kind = "scan-failed";
  std::int32_t generation = 0;
  ScanFailure failure;
};
struct Rebuild {
  static constexpr std::string_view kind = "module-rebuild";
  std::int32_t generation = 0;
  ModuleRebuild rebuild;
};
struct AstBuilt {
  static constexpr std::string_view kind = "ast-build";
  std::int32_t generation = 0;
  AstBuild build;
};
struct KeptModuleRead {
  static constexpr std::string_view kind = "kept-module-read";
  std::int32_t generation = 0;
  std::string path;
};
struct ModuleBuilt {
  static constexpr std::string_view kind = "module-built";
  std::int32_t generation = 0;
  std::string module;
};

// Module work that built nothing yet: prerequisites settled, a file reused.
struct ModuleWork {
  static constexpr std::string_view kind = "module-work";
  std::int32_t generation = 0;
};

using Value =
    std::variant<UnitsScanned, DiskRead, ExecutableIdentity, Reaped, Cpu, LogLeftOut, Message, LoadFailure, Closed,
                 Ended, CrashContextRead, RunnerFault, FileIdentity, OwnedCacheProbe, DiskFull, ModuleFailed,
                 ModuleLockWait, ScanFailed, Rebuild, AstBuilt, KeptModuleRead, ModuleBuilt, ModuleWork>;

// The value as the host carries it.
class Posted final : public engine::EngineEvent {
 public:
  explicit Posted(Value value) : value(std::move(value)) {}
  std::string_view kind() const override;
  // A message is named with its method ("message textDocument/hover"), or
  // "message response" for an answer.
  std::string describe() const override;

  Value value;
};

// Callable from any thread, as the host's sink it wraps.
using Sink = std::function<void(Value)>;
Sink typed(engine::EventSink sink);

}  // namespace engine::clangd::event
