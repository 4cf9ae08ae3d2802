#include "engine/clangd/exitwait.h"

#include "base/path.h"
#include "engine/clangd/moduletrouble.h"
#include "engine/clangd/process.h"

namespace engine::clangd {

namespace {

constexpr std::string_view LOOP_ENDED = "LSP finished, exiting with status ";
constexpr std::string_view MEMO_OPTION = "--module-memo-dir=";
// clangd names the file, not the module, when a prerequisite build fails.
constexpr std::string_view BUILD_FAILED = "Failed to build module prerequisites for ";

}  // namespace

bool ends_loop(std::string_view line) { return line.find(LOOP_ENDED) != std::string_view::npos; }

std::string memo_file_of(std::vector<std::string> const& arguments) {
  std::string directory;
  for (std::string const& argument : arguments)
    if (argument.starts_with(MEMO_OPTION)) directory = argument.substr(MEMO_OPTION.size());
  if (directory.empty()) return {};
  return base::join_path(directory, "module-memos.json", base::host_path_style());
}

void ExitWatch::read(std::string_view line) {
  if (ends_loop(line)) {
    loop_ended_.store(true);
    return;
  }
  if (auto rebuild = parse_module_rebuild(line)) {
    std::lock_guard lock(mutex_);
    ++building_[rebuild->module];
  } else if (auto built = parse_module_built(line)) {
    std::lock_guard lock(mutex_);
    if (auto it = building_.find(*built); it != building_.end() && --it->second <= 0) building_.erase(it);
  } else if (line.find(BUILD_FAILED) != std::string_view::npos) {
    // Which of the builds under way failed is not said; waiting on for the
    // rest could cost the whole bound for a build that has already ended.
    std::lock_guard lock(mutex_);
    building_.clear();
  }
}

bool ExitWatch::building() const {
  std::lock_guard lock(mutex_);
  return !building_.empty();
}

void ExitWatch::exit_sent() {
  if (!memo_file_.empty()) memo_before_ = base::file_stamp(memo_file_);
}

bool ExitWatch::nothing_left() const {
  if (!loop_ended_.load() || building()) return false;
  return memo_file_.empty() || base::file_stamp(memo_file_) != memo_before_;
}

}  // namespace engine::clangd
