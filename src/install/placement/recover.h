// Finishing and undoing a placement by its journal: by the placement that meets a failure, and at
// the next start for one that a run cut short. Both only rename while the placement lock is held;
// what is to be deleted is set aside under a name of the Manager's own, listed in own-items.json
// first, and deleted once the lock is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "install/placement/journal.h"
#include "install/placement/lock.h"
#include "install/placement/own_items.h"
#include "install/registry/registry.h"

namespace manager::install {

// Undoes an install's placement: each new item that reached its name is set aside to be deleted,
// then each item it replaced returns to its name. `reached`: how many of the names the placement
// got to; the names after them are not touched. A new item counts only once its staged copy has
// left the staging folder, so nothing the placement did not move is ever taken for its own. What
// cannot be moved back stays under its set-aside name: nothing set aside is lost. `tracked`: the
// items to be deleted are listed in own-items.json before they are set aside, and the folder is
// flushed afterwards. Answers the items owed a deletion, the staging folder among them.
std::vector<OwnItem> undo_install(const PlacementJournal& journal, std::size_t reached, bool tracked);

// What an install whose record is written owes a deletion: what it set aside, and its staging folder.
std::vector<OwnItem> owed_after_install(const PlacementJournal& journal);

// What the earlier version placed that the new one does not (`retired` of the journal), set aside
// where it still stands and no record of `records` lists it in that folder: the items now owed a
// deletion, and those that could not be set aside, still under their own names.
struct Retired {
  std::vector<OwnItem> owed;
  std::vector<Stayed> stayed;
};
Retired retire_earlier(const PlacementJournal& journal, const std::vector<InstalledProduct>& records);

// Moves each item an uninstall set aside back to its name, the last first, and flushes the folder.
// One whose name is taken meanwhile stays under its set-aside name.
void undo_removal(const PlacementJournal& journal);

// What an uninstall whose record is written owes a deletion: what it set aside.
std::vector<OwnItem> owed_after_removal(const PlacementJournal& journal);

// Ends a placement whose record is written, holding `lock`: lists `listed` in own-items.json and
// removes the journal, then releases the lock and deletes `owed` (delete_owed). When the list
// cannot be written, the journal is what still finds them after a kill: `owed` is then deleted
// first, the lock still held so that no other placement takes the journal for one cut short, and
// the journal goes only when nothing is left for it to finish. Answers what stayed.
std::vector<Stayed> hand_over_and_delete(const std::vector<OwnItem>& listed, const std::vector<OwnItem>& owed,
                                         PlacementLock& lock);

// Under the placement lock: finishes or undoes the placement of a journal a run left behind, lists
// what that leaves to be deleted in own-items.json (deleted by the sweep at start, after the lock
// is released) and removes the journal. A journal that cannot be read is kept beside its name for
// a person, and the items it named stay where they are.
void recover_left_placement();

// Takes the placement lock (calling `waiting` first when another holds it) and recovers a left
// journal before answering. Never call it on the main thread.
PlacementLock lock_placements(const std::function<void()>& waiting = {});

}  // namespace manager::install
