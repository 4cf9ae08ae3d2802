// clangd's diagnostics on their way to the editor. Positions are mapped out
// of the rewrite of module names ending in '.'; words that mislead are
// rewritten (a const-correctness note on a view, a directive's missing ';'
// placed on the directive, a module that was not built or failed, an
// import clangd loads only once the file is saved); a doomed module's file
// keeps the engine's own word; what a file's diagnostics say of a build is
// passed to those who wait for it.
//
// It owns nothing: it reads clangd's message and the state of the parts
// below. It may call: the Peer below (doomed files, generated files, a scan
// under the planned command, the background units' diagnostics, the builds
// and the files set aside told of a file clangd built, why a module was
// not built), the Host (documents, paths, publishing), the engine state
// (the document records; it reads the doomed modules and the plan's
// tables) and the watches. Session thread only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/clangd/enginestate.h"
#include "engine/clangd/watches.h"
#include "engine/clangd/workarounds.h"
#include "engine/engine.h"
#include "project/scan.h"

namespace engine::clangd {

class DiagnosticsRelay {
 public:
  // What the engine answers itself.
  class EngineAnswers {
   public:
    // A doomed module's file: clangd is not given it.
    virtual bool doomed(std::string_view path) const = 0;
    // A scan of the file's text that reads only the branches its planned
    // command compiles; every branch while no command is known.
    virtual project::ScanResult scan_with_command(std::string_view text, std::string const& key) const = 0;
    // Diagnostics of a file open in clangd without the editor: taken, and
    // true, when they are a background unit's.
    virtual bool background_diagnostics(std::string const& uri, nlohmann::json const& params) = 0;

   protected:
    ~EngineAnswers() = default;
  };

  class Peer : public EngineAnswers {
   public:
    // A file the engine wrote itself (stubs, importer units).
    virtual bool generated(std::string_view path) const = 0;
    // clangd published the file's diagnostics: its build is over, and the
    // definitions that waited on it go on.
    virtual void file_built(std::string const& key) = 0;
    // The file an editor holds was built without clangd ending: the crash
    // ledger's suspicion of it eases.
    virtual void survived_build(std::string const& path) = 0;
    // Why the module an importer needs could not be built, or null.
    virtual std::string const* unplaced_reason(std::string const& importer_key) const = 0;

   protected:
    ~Peer() = default;
  };

  struct Settings {
    bool failed_module_fallback = false;     // a doomed module's file keeps the engine's word
    bool view_const_drop = false;            // drops const-correctness notes on views
    bool directive_diagnostic_move = false;  // a directive's missing ';' is shown on the directive
    bool buffer_import_notes = false;        // notes an import clangd loads once the file is saved
  };

  DiagnosticsRelay(Peer& peer, Settings settings, EngineState& state, Watches& watches, base::Clock clock)
      : peer_(peer), settings_(settings), state_(state), watches_(watches), clock_(std::move(clock)) {}

  // The host is known once the engine starts.
  void start(Host& host) { host_ = &host; }

  // textDocument/publishDiagnostics from clangd.
  void publish(nlohmann::json const& message, nlohmann::json const& params);
  // The diagnostics clangd gave a copy opened ahead of the editor,
  // published as the editor's document's.
  void publish_warm(DocumentView const& view, nlohmann::json diagnostics);

 private:
  // The module named by a "module-hints/NAME.pcm" path in a message.
  static std::optional<std::string> hinted_module_name_(std::string_view message);
  bool doomed_kept_(std::string const& uri) const;
  static void map_out_of_rewrite_(std::span<Insertion const> insertions, nlohmann::json& diagnostics);
  nlohmann::json rewrite_(std::string const& uri, nlohmann::json diagnostics) const;

  Peer& peer_;
  Settings settings_;
  EngineState& state_;
  Watches& watches_;
  base::Clock clock_;
  Host* host_ = nullptr;
};

class BuildsInFlight;
class DefinitionFinder;
class ModuleFailures;
class PlanApplier;
class SetAsideFiles;

// The relay's Peer in the engine: each operation asked of the part that
// owns it (the plan's application, the builds in flight and the definition
// finder, the files set aside, the module failures), and what the engine
// answers itself.
class DiagnosticsRelayAdaptor final : public DiagnosticsRelay::Peer {
 public:
  DiagnosticsRelayAdaptor(DiagnosticsRelay::EngineAnswers& engine, PlanApplier const& applier, BuildsInFlight& builds,
                          DefinitionFinder& definitions, SetAsideFiles& aside, ModuleFailures const& failures)
      : engine_(engine),
        applier_(applier),
        builds_(builds),
        definitions_(definitions),
        aside_(aside),
        failures_(failures) {}

  bool doomed(std::string_view path) const override { return engine_.doomed(path); }
  project::ScanResult scan_with_command(std::string_view text, std::string const& key) const override {
    return engine_.scan_with_command(text, key);
  }
  bool background_diagnostics(std::string const& uri, nlohmann::json const& params) override {
    return engine_.background_diagnostics(uri, params);
  }
  bool generated(std::string_view path) const override;
  void file_built(std::string const& key) override;
  void survived_build(std::string const& path) override;
  std::string const* unplaced_reason(std::string const& importer_key) const override;

 private:
  DiagnosticsRelay::EngineAnswers& engine_;
  PlanApplier const& applier_;
  BuildsInFlight& builds_;
  DefinitionFinder& definitions_;
  SetAsideFiles& aside_;
  ModuleFailures const& failures_;
};

}  // namespace engine::clangd
