// What the workspace keeps that its acting parts read and never change: the
// cache folder, the open documents, where they lie and how their files are
// spelled, the module index, what the engines said of the documents'
// diagnostics, the request records and the automatic bundles.
// One record of references the workspace makes once and hands to each part
// in its constructor, so that a part's Peer is left with the operations it
// calls. Session thread only, like everything it names.
#pragma once

#include "engine/native/index.h"
#include "orchestrator/cache/cachefolder.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/documents/enginediagnostics.h"
#include "orchestrator/documents/openpaths.h"
#include "orchestrator/documents/uris.h"
#include "orchestrator/incidents/autobundles.h"
#include "orchestrator/routing/requestrecords.h"

namespace orchestrator {

struct WorkspaceStores {
  CacheFolder const& folder;
  DocumentStore const& documents;
  OpenPaths const& open_paths;
  UriMap const& uris;
  engine::native::index::ModuleIndex const& modules;
  EngineDiagnostics const& engine_diagnostics;
  RequestRecords const& records;
  AutoBundles const& bundles;
};

}  // namespace orchestrator
