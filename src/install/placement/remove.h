// Removing what a zip record placed: a placement in reverse, under the same lock and journal. Each
// item is set aside by a rename (a rename that fails moves back those already moved), the record is
// written without the product (a write that fails moves them back too), and only then, with the
// lock released, is what was set aside deleted. A failure has deleted nothing and kept the record;
// a run cut short is finished or undone at the next start.
#pragma once

#include <vector>

#include "install/placement/lock.h"
#include "install/placement/notes.h"
#include "install/placement/own_items.h"
#include "install/registry/registry.h"
#include "json/result.h"

namespace manager::install {

struct RemovalOutcome {
  // Names left in place because other records list them in the same folder, and there to keep.
  std::vector<SharedName> kept;
  // What could not be deleted once the record was written: listed in own-items.json, so that a
  // later start tries again.
  std::vector<Stayed> stayed;
};

// Removes the placed items of the zip `record` from its target folder and drops the record from
// installed.json, holding `lock` (the placement lock, taken before `records` were read) until the
// record is written. A name that another record of `records` lists in the same folder stays for
// that product. Never follows a link (a link is removed itself), never removes the target folder.
// Failures, each with nothing deleted and the record kept: no target ("the install record has no
// folder"), a name that is not a plain top-level name, a target folder that is not there (a disk
// not connected), an item that cannot be set aside ("could not remove …"), the journal or the
// record that cannot be written.
Result<RemovalOutcome> remove_placed(PlacementLock lock, const InstalledProduct& record,
                                     const std::vector<InstalledProduct>& records);

}  // namespace manager::install
