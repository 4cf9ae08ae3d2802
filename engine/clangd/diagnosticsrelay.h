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
// under the planned command, the background units' diagnostics), the Host
// (documents, paths, publishing), the definition finder, the builds in
// flight, the files set aside and the watches; it reads the document
// records, the doomed modules, the module failures and the plan's tables.
// Session thread only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/clangd/definitionfinder.h"
#include "engine/clangd/documents.h"
#include "engine/clangd/doomedmodules.h"
#include "engine/clangd/exits.h"
#include "engine/clangd/modulefailures.h"
#include "engine/clangd/plantables.h"
#include "engine/clangd/setaside.h"
#include "engine/clangd/watches.h"
#include "engine/clangd/workarounds.h"
#include "engine/engine.h"
#include "project/scan.h"

namespace engine::clangd {

class DiagnosticsRelay {
 public:
  class Peer {
   public:
    // A doomed module's file: clangd is not given it.
    virtual bool doomed(std::string_view path) const = 0;
    // A file the engine wrote itself (stubs, importer units).
    virtual bool generated(std::string_view path) const = 0;
    // A scan of the file's text that reads only the branches its planned
    // command compiles; every branch while no command is known.
    virtual project::ScanResult scan_with_command(std::string_view text, std::string const& key) const = 0;
    // Diagnostics of a file open in clangd without the editor: taken, and
    // true, when they are a background unit's.
    virtual bool background_diagnostics(std::string const& uri, nlohmann::json const& params) = 0;

   protected:
    ~Peer() = default;
  };

  struct Settings {
    bool failed_module_fallback = false;     // a doomed module's file keeps the engine's word
    bool view_const_drop = false;            // drops const-correctness notes on views
    bool directive_diagnostic_move = false;  // a directive's missing ';' is shown on the directive
    bool buffer_import_notes = false;        // notes an import clangd loads once the file is saved
  };

  DiagnosticsRelay(Peer& peer, Settings settings, Documents& documents, DefinitionFinder& definitions,
                   BuildsInFlight& builds_in_flight, SetAsideFiles& aside, Watches& watches,
                   DoomedModules const& doomed, ModuleFailures const& failures, PlanTables const& plan_tables,
                   base::Clock clock)
      : peer_(peer),
        settings_(settings),
        documents_(documents),
        definitions_(definitions),
        builds_in_flight_(builds_in_flight),
        aside_(aside),
        watches_(watches),
        doomed_(doomed),
        failures_(failures),
        plan_tables_(plan_tables),
        clock_(std::move(clock)) {}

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
  Documents& documents_;
  DefinitionFinder& definitions_;
  BuildsInFlight& builds_in_flight_;
  SetAsideFiles& aside_;
  Watches& watches_;
  DoomedModules const& doomed_;
  ModuleFailures const& failures_;
  PlanTables const& plan_tables_;
  base::Clock clock_;
  Host* host_ = nullptr;
};

}  // namespace engine::clangd
