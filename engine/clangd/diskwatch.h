// Texts on disk that would stall clangd: a source whose module name ends
// in a dot, or whose imports have no unit yet, makes clangd spin when it
// reads the file from disk (a file the editor has not opened, a change a
// watcher reports). Such a file is kept from clangd, and set aside while
// the editor has it open, until its text changes or its units come; the
// changes of watched files are judged before they reach clangd, read on a
// thread of their own when there are many.
//
// It owns the reads of watched files waiting to be judged and the thread
// that reads them. It may call: the Peer below (send to clangd in its
// spelling, excluded files, when clangd was first given a file, the files
// set aside for their text on disk, the incidents), the Host (documents,
// paths, events) and the unsafe files; it reads the engine state (the
// planned units, the lifecycle). Session thread, except the reads, which
// get copies and report back as an event ("disk-read").
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/workers.h"
#include "engine/clangd/clangdlink.h"
#include "engine/clangd/engineevents.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/unsafefiles.h"
#include "engine/engine.h"

namespace engine::clangd {

class DiskWatch {
 public:
  using Time = std::chrono::steady_clock::time_point;

  class Peer : public ClangdLink {
   public:
    // When this clangd was first given a file; none before.
    virtual std::optional<Time> first_opened_at() const = 0;
    // An open file whose text on disk would stall clangd is set aside; one
    // safe again goes back, unless it was set aside for something else too.
    virtual void set_aside_for_disk(std::string const& path, std::string const& why) = 0;
    virtual void disk_safe_again(std::string const& key) = 0;
    // An incident about `files`, with clangd's process.
    virtual void record_incident(std::string const& kind, nlohmann::json detail,
                                 std::vector<std::string> const& files) = 0;

   protected:
    ~Peer() = default;
  };

  struct Settings {
    bool dot_names = false;  // the workaround for module names ending in '.' is on
    bool stand_ins = false;  // stand-in units for unresolved imports
  };

  DiskWatch(Peer& peer, Settings settings, EngineState const& state, UnsafeFiles& unsafe_files, base::Clock clock)
      : peer_(peer), settings_(settings), state_(state), unsafe_files_(unsafe_files), clock_(std::move(clock)) {}

  // The host and the engine's event sink are known once the engine starts.
  void start(Host& host, event::Sink sink) {
    host_ = &host;
    sink_ = std::move(sink);
  }
  // Ends the read that runs; the engine calls it before it goes.
  void stop() { reader_.stop_and_join(); }

  // Reads the file and keeps it from clangd while its text on disk would
  // stall it; true when it is kept. `open`: the editor has it open.
  bool check(std::string const& path, bool open);
  // Looks at the files kept again: safe ones go back.
  void recheck(Time now);
  // workspace/didChangeWatchedFiles: the changes of unsafe files stay
  // from clangd, the rest goes on.
  void notify_watched_files(nlohmann::json const& message);
  // The front read ended ("disk-read").
  void take_read();

 private:
  std::optional<std::string> hazard_(std::string_view text, Time now, std::string const& key) const;
  bool checks_(std::string_view path) const;
  bool judge_(std::string const& path, std::optional<std::string_view> text, bool open);
  void forward_(nlohmann::json const& message, std::vector<std::string> const& paths,
                std::vector<std::optional<std::string>> const& texts);

  struct Read {
    nlohmann::json message;
    std::vector<std::string> paths;
    std::vector<std::optional<std::string>> texts;
  };

  Peer& peer_;
  Settings settings_;
  EngineState const& state_;
  UnsafeFiles& unsafe_files_;
  base::Clock clock_;
  Host* host_ = nullptr;
  event::Sink sink_;
  std::deque<std::shared_ptr<Read>> reads_;
  // Declared last: stopped first, so no read outlives what it reports to.
  base::SerialWorker reader_;
};

class DocumentSync;
class Incidents;
class SetAsideFiles;

// The watch's Peer in the engine: each operation asked of the part that
// owns it (the document sync, the files set aside, the incidents), and what
// every part asks alike of the engine.
class DiskWatchAdaptor final : public DiskWatch::Peer {
 public:
  using Time = DiskWatch::Time;

  DiskWatchAdaptor(ClangdLink& link, DocumentSync const& sync, SetAsideFiles& aside, Incidents& incidents)
      : link_(link), sync_(sync), aside_(aside), incidents_(incidents) {}

  std::expected<void, base::Error> send(nlohmann::json message) override { return link_.send(std::move(message)); }
  bool excluded(std::string_view path) const override { return link_.excluded(path); }
  std::optional<Time> first_opened_at() const override;
  void set_aside_for_disk(std::string const& path, std::string const& why) override;
  void disk_safe_again(std::string const& key) override;
  void record_incident(std::string const& kind, nlohmann::json detail, std::vector<std::string> const& files) override;

 private:
  ClangdLink& link_;
  DocumentSync const& sync_;
  SetAsideFiles& aside_;
  Incidents& incidents_;
};

}  // namespace engine::clangd
