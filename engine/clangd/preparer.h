// Module preparation as the engine drives it: every module an open file
// imports (and the standard library's) is built ahead of the file through
// an importer unit, a one-line document "import m;" that clangd opens, so
// that the file's own build finds the module files made. Modules recorded
// as built, or found in clangd's caches, settle without a document.
//
// It owns the built-module records ("module-builds.json") and the readings
// of clangd's caches they are checked against; the state of the primer and
// its documents is the Preparation part's, which it is given. It may call:
// the Peer below (send to clangd, which files are excluded, clangd's worker
// count, a retry of doomed modules, the modules that do not compile), the
// Host (documents, imports, events, the status), the preparation and the
// engine database (documents opened); it reads the engine state (the
// lifecycle, the applied plan and its module tables, the document records,
// the doomed modules) and the background units. Session thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "engine/clangd/builtmodules.h"
#include "engine/clangd/clangdlink.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/preparation.h"
#include "engine/clangd/publisheddatabase.h"
#include "engine/clangd/units.h"
#include "engine/engine.h"

namespace engine::clangd {

class Preparer {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // What the engine answers itself.
  class EngineAnswers {
   public:
    // Preparation rests: the open files whose prerequisites failed while
    // modules were still being prepared are checked again.
    virtual void check_failed_importers() = 0;

   protected:
    ~EngineAnswers() = default;
  };

  class Peer : public ClangdLink, public EngineAnswers {
   public:
    // clangd's worker threads; 0 while unknown.
    virtual std::uint64_t workers() const = 0;
    // A doomed module's retry is due at `now`.
    virtual void retry_doom_when_quiet(Time now) = 0;
    // clangd could not compile the module's unit in this plan.
    virtual bool compile_failed(std::string const& module) const = 0;

   protected:
    ~Peer() = default;
  };

  struct Settings {
    std::chrono::milliseconds stall_after{0};  // no progress this long is a stall
    // Stock clangd 22 frees a module file it built as soon as no open
    // document uses it, so a module prepared through an importer unit would
    // be built again by the next importer: its importer units stay open
    // until preparation rests. The changed clangd keeps module files in its
    // own cache.
    bool keep_documents = false;
    // clangd builds a module once for every document that needs it (the
    // changed clangd's owned module cache), so an open file can wait on a
    // module an importer unit is building.
    bool shared_builds = false;
  };

  struct Parts {
    Preparation& preparation;
    PublishedDatabase& database;
    BackgroundUnitSet const& background_units;
  };

  Preparer(Peer& peer, Settings settings, EngineState const& state, Parts parts, base::Clock clock)
      : peer_(peer),
        settings_(settings),
        state_(state),
        preparation_(parts.preparation),
        database_(parts.database),
        background_units_(parts.background_units),
        clock_(std::move(clock)) {}

  // The host is known once the engine starts, and with it the engine
  // database's folder and the folder of the importer units.
  void start(Host& host, std::string database_directory, std::string prime_directory) {
    host_ = &host;
    database_directory_ = std::move(database_directory);
    prime_directory_ = std::move(prime_directory);
  }

  // -- Wanting modules.
  // The standard library's and every open file's imports.
  void prepare_all();
  // One file's imports; started at once when `start`.
  void prepare_imports_of(DocumentView const& doc, bool start);
  // Starts what is ready, up to the limit. True when it noted that
  // preparation rests.
  bool pump();
  // An open file was built: importer units held back for it may start.
  void file_built();
  // When importer units held back for the open files start anyway.
  std::optional<Time> hold_ends_at() const;

  // -- clangd's word on an importer unit.
  // True when the URI is an importer unit: its diagnostics are the
  // engine's own business.
  bool finish(std::string const& uri, nlohmann::json const* diagnostics, bool versioned = true);
  // Closes an importer unit in clangd.
  void close(std::string const& uri, std::string const& key);
  // The importer units left open close once nothing may still need them.
  void close_kept();

  // -- Timers and stalls.
  // Stops waiting for modules past their deadline.
  void step(Time now);
  // Under way with no progress for the stall limit.
  bool stalled() const;
  // A stall is told to the workspace once per progress time.
  void announce_stall();

  // -- Forgetting.
  // A clangd gone: no importer unit is open, doomed modules stay given up.
  void forget();
  // The plan's modules changed: the records and cache readings are read
  // again; `records` too when the cache goes.
  void forget_caches(bool records);
  // Writes the built-module records.
  void write_records();

  nlohmann::json report() const;

 private:
  bool waiting_() const;
  std::optional<Time> open_files_first_until_() const;
  bool holds_for_open_files_(Time now) const;
  bool already_built_(PrimeModule const& m);
  void note_idle_();
  std::string records_path_() const;

  Peer& peer_;
  Settings settings_;
  EngineState const& state_;
  Preparation& preparation_;
  PublishedDatabase& database_;
  BackgroundUnitSet const& background_units_;
  base::Clock clock_;
  Host* host_ = nullptr;
  std::string database_directory_, prime_directory_;
  BuiltModules built_modules_;
  std::optional<std::set<std::string>> owned_payload_sources_;
  std::optional<std::map<std::string, std::vector<std::string>>> clangd_cache_bmis_;
  bool held_ = false;
};

class ClangdChild;
class DoomRouter;
class ModuleFailures;

// The preparer's Peer in the engine: each operation asked of the part that
// owns it (the clangd child, the doom routing, the module failures), and
// what the engine answers itself.
class PreparerAdaptor final : public Preparer::Peer {
 public:
  using Time = Preparer::Time;

  PreparerAdaptor(ClangdLink& link, Preparer::EngineAnswers& engine, ClangdChild const& child, DoomRouter& doom,
                  ModuleFailures const& failures)
      : link_(link), engine_(engine), child_(child), doom_(doom), failures_(failures) {}

  std::expected<void, base::Error> send(nlohmann::json message) override { return link_.send(std::move(message)); }
  bool excluded(std::string_view path) const override { return link_.excluded(path); }
  void check_failed_importers() override { engine_.check_failed_importers(); }
  std::uint64_t workers() const override;
  void retry_doom_when_quiet(Time now) override;
  bool compile_failed(std::string const& module) const override;

 private:
  ClangdLink& link_;
  Preparer::EngineAnswers& engine_;
  ClangdChild const& child_;
  DoomRouter& doom_;
  ModuleFailures const& failures_;
};

}  // namespace engine::clangd
