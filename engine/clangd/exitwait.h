// What a clangd told to exit still does that is worth waiting for.
//
// After `exit` clangd ends its loop and says so on its standard error
// ("LSP finished, exiting with status N"). A clangd that keeps module memos
// (--module-memo-dir) then writes them once, to a temporary name renamed
// into place. After that it only joins threads whose work nothing keeps:
// the standard library's index, which cannot be stopped and takes seconds,
// the background index, whose shards are written file by file as each is
// done, and the workers of open files. Ending it from then on loses
// nothing, so the engine waits for that point, within its bound, rather
// than for the process.
//
// A module build under way is the exception: ended, it is never published,
// and the next clangd starts it again from nothing, only to be ended the
// same way if it too lives for one command. So the watch also waits, within
// the same bound, until every module clangd said it was rebuilding is built
// or a prerequisite build has failed.
//
// read() is called on clangd's standard-error thread; exit_sent() and
// nothing_left() on the engine's thread.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvolibs/os/fs.h"

namespace engine::clangd {

// The line clangd writes once its loop has ended.
bool ends_loop(std::string_view line);
// The memo file a clangd started with these arguments writes as it exits;
// empty when it keeps none (the last --module-memo-dir given wins).
std::string memo_file_of(std::vector<std::string> const& arguments);

class ExitWatch {
 public:
  explicit ExitWatch(std::string memo_file) : memo_file_(std::move(memo_file)) {}

  void read(std::string_view line);
  // Notes the memo file as it is before `exit`, so that its last write can
  // be told from what an earlier one left.
  void exit_sent();
  // The loop has ended and, where clangd keeps memos, they have been
  // written since exit_sent. A clangd with nothing new to write gets the
  // whole bound, as before. A module build still under way keeps it false.
  bool nothing_left() const;
  // Whether a module build clangd began has not yet ended.
  bool building() const;

 private:
  std::string memo_file_;
  std::optional<os::fs::stamp> memo_before_;
  std::atomic<bool> loop_ended_{false};
  mutable std::mutex mutex_;
  std::map<std::string, int, std::less<>> building_;  // module -> builds begun and not ended
};

}  // namespace engine::clangd
