// The look at editor files for which clangd published nothing: a file clangd
// leaves without diagnostics for two minutes while it has nothing else to
// do, a unit of a module that did not compile, and a clangd that keeps
// every file queued and finishes nothing. A pure judgement over what the
// engine knows at `now`; the engine acts on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clangd/guard.h"

namespace engine::clangd {

// An editor document opened in clangd that has no diagnostics yet.
struct WaitingFile {
  std::string path;
  std::string_view text;
  GuardTime since;    // when it was opened in clangd
  std::string state;  // clangd's last file status of it; empty when none
};

struct FilesCheckInput {
  GuardTime now;
  std::vector<WaitingFile> files;
  std::map<std::string, GuardTime> compile_failed_at;  // module -> last compile failure
  std::optional<GuardTime> preparation_progress_at;
  bool preparing = false;            // modules are being prepared now
  bool building_background = false;  // some file opened in the background has not built
  // The times anything went forward: traffic opened, diagnostics, results,
  // preparation progress, background builds.
  std::vector<std::optional<GuardTime>> progress;
};

struct FileToSetAside {
  std::string path;
  std::string reason;
  bool for_failed_module = false;
  bool operator==(FileToSetAside const&) const = default;
};

struct FilesCheck {
  std::vector<FileToSetAside> aside;
  std::optional<GuardTime> next_at;  // when to look again; none once no file waits
  bool busy_without_progress = false;
  std::int64_t idle_seconds = 0;  // since the latest progress, when busy without it
};

FilesCheck check_files_without_diagnostics(FilesCheckInput const& input);

inline constexpr std::chrono::seconds FIRST_DIAGNOSTICS_WITHIN{120};

}  // namespace engine::clangd
