// The install side of placing a product: the placement lock taken with whatever a run that ended
// abruptly left finished or undone first, the record written between placing and committing, and
// the sweep of the known destinations at start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"
#include "install/registry/registry.h"
#include "install/unpack/placement.h"
#include "json/result.h"
#include "lib/app_state.h"

namespace manager::install {

// Takes the placement lock (waiting for it) and, when a placement journal was left behind,
// finishes that placement (installed.json holds the record it was about to write) or undoes it.
// Never call it on the main thread.
PlacementLock lock_placements();

// Finishes or undoes the placement of a left journal; call it holding the placement lock.
void recover_left_placement();

// What the earlier record of the same product placed that the new record does not, and that no
// other record lists in the same folder: what an update removes once its record is written.
std::vector<std::string> earlier_leftovers(const std::vector<InstalledProduct>& records,
                                           const InstalledProduct& record, const InstalledProduct& earlier);

// Writes `record` for a placement that is in place: the journal first, then installed.json, then
// the commit, which removes what the placement set aside and what the earlier version placed that
// this one does not. When a write fails, the placement is undone (the earlier version back, the new
// items gone) and the failure is the writer's text. Logs each placed name that another record also
// lists in the same folder. Blocking.
Status record_placement(const InstalledProduct& record, PendingPlacement& placement);

// At start-up, on a worker: under the placement lock, finishes or undoes a left placement, then
// looks at the top level of every destination that a record names. A staging folder goes (unless
// its product is being installed); a set-aside item goes when a record names the item that stands
// in its place, else it is moved back to its name.
void sweep_destinations(AppState& state, PlacementLock lock);
// Starts the sweep on a worker. The lock is taken here when it is free, which it is at start-up, so
// every install or uninstall that comes later waits for the sweep; it is never waited for here.
void finish_placements_at_start(commands::Context& context);

}  // namespace manager::install
