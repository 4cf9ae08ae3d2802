// The state most of the clangd engine's parts read or change, kept in one
// record the engine owns and hands whole to the parts that act on it: the
// clangd generation and its lifecycle, the document records, the held files,
// the plan in force and its tables, the planned units, the doomed modules and
// the status issues. Each member keeps its own rules; the record only puts
// them in one place, so a part is given the state and at most a few other
// parts, and a test builds one record for the part it drives. Session thread
// only.
#pragma once

#include "engine/clangd/appliedplan.h"
#include "engine/clangd/documents.h"
#include "engine/clangd/doomedmodules.h"
#include "engine/clangd/heldfiles.h"
#include "engine/clangd/lifecycle.h"
#include "engine/clangd/plannedunits.h"
#include "engine/clangd/plantables.h"
#include "engine/clangd/statusissues.h"

namespace engine::clangd {

struct EngineState {
  Lifecycle lifecycle;         // the clangd generation, its session, availability, reaping and recovery
  Documents documents;         // client URI -> what clangd holds of a document and did with it
  HeldFiles held_files;        // path key -> an editor file waiting for the engine database
  AppliedPlan plan;            // the plan in force, the one held for the next start, the wait for the first
  PlanTables plan_tables;      // the module tables of the plan applied
  PlannedUnits planned_units;  // each unit's module and imports, and when each module's unit came
  DoomedModules doomed;        // modules that failed or have no unit, and the files that follow them
  StatusIssues issues;         // what the status shows is wrong or withheld now
};

}  // namespace engine::clangd
