// The sweep at start-up: what a run cut short left in destinations is finished, undone or deleted
// before any install or uninstall of this run touches a destination.
#pragma once

#include "commands/command.h"
#include "install/placement/lock.h"
#include "lib/app_state.h"

namespace manager::install {

// Holding the placement lock: finishes or undoes a placement a run cut short (its journal), removes
// the staging folders own-items.json lists for products that are not being installed, and deletes
// what it lists under names a record once held (unless a record lists them again). Then, with the
// lock released, deletes what was set aside and is owed a deletion. What cannot be deleted stays
// listed, for the next start. Only what the journal or own-items.json names is touched.
void sweep_destinations(AppState& state, PlacementLock lock);

// Starts the sweep on a worker. The lock is taken here when it is free, which it is at start-up, so
// every install or uninstall that comes later waits for the sweep's part under the lock; it is
// never waited for here.
void finish_placements_at_start(commands::Context& context);

}  // namespace manager::install
