// Where a part's fake peer puts its workspace: a project root and the cache
// folder opened for it (its lease taken, its working directory made) below
// a temporary folder, on a clock the test moves, and the stores a part
// reads; and the fake of what every part that runs jobs asks of its
// workspace.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/workers.h"
#include "engine/native/index.h"
#include "orchestrator/cache/cachefolder.h"
#include "orchestrator/documents/documents.h"
#include "orchestrator/documents/enginediagnostics.h"
#include "orchestrator/documents/openpaths.h"
#include "orchestrator/documents/uris.h"
#include "orchestrator/incidents/autobundles.h"
#include "orchestrator/routing/requestrecords.h"
#include "orchestrator/workspace.h"
#include "orchestrator/workspacestores.h"
#include "tests/zuvolibs/os/temp_dir.h"

namespace fake {

struct WorkspacePlace {
  WorkspacePlace() {
    std::filesystem::create_directories(root);
    cache_folder.open(cache_root, root, std::chrono::time_point_cast<std::chrono::microseconds>(time.wall_now()),
                      time.now());
  }

  test::TempDir dir;
  std::string cache_root = dir.path("cache");
  std::string root = dir.path("project");
  std::string key = "w";
  base::ManualClock manual;
  base::Clock time = manual.clock();
  orchestrator::CacheFolder cache_folder;
  // The stores a part reads, empty until the test fills them.
  orchestrator::DocumentStore documents;
  orchestrator::OpenPaths open_paths{root, false};
  orchestrator::UriMap uris;
  engine::native::index::ModuleIndex index;
  // What the engines said, the core engine's among them once the test
  // names one.
  engine::Engine* core_engine = nullptr;
  orchestrator::EngineDiagnostics engine_diagnostics{core_engine};
  orchestrator::RequestRecords records{time.now(), time};
  orchestrator::AutoBundles bundles;
  orchestrator::WorkspaceStores stores{cache_folder, documents,          open_paths, uris,
                                       index,        engine_diagnostics, records,    bundles};
};

// A fake of a part's Peer that asks what every part running jobs asks of
// its workspace (its root and key, its clock, its settings, the workers and
// the channel its jobs run and report on), answered from the place; the
// fake adds the rest.
template <class Peer>
struct PeerAt : Peer, WorkspacePlace {
  std::string const& workspace_root() const override { return root; }
  std::string const& workspace_key() const override { return key; }
  base::Clock const& clock() const override { return time; }
  orchestrator::SessionOptions& session_options() override { return options; }
  base::Workers& workers() override { return pool; }
  std::shared_ptr<orchestrator::EventChannel> const& session_channel() const override { return channel; }

  orchestrator::SessionOptions options;
  std::shared_ptr<orchestrator::EventChannel> channel = std::make_shared<orchestrator::EventChannel>();
  // Last, so its jobs are joined before the channel they post to goes.
  base::Workers pool;

 protected:
  ~PeerAt() = default;
};

}  // namespace fake
