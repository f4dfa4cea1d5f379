// Placing a staged product so that a failure, a crash or a power cut never leaves the installed
// record and the folder disagreeing, and nothing the record tells is missing from the disk.
//
// The order: list the staging folder in own-items.json, extract into it (the unpacker starts each
// file's write-back as it closes it), flush the file system once so that the staged data is on the
// disk, take the placement lock, write the journal, rename each staged item into place (what it
// replaces set aside under a free name of the Manager's own), flush the destination folder, write
// the journal again with the record about to be written, write the record (flushed with its
// folder), set aside what the earlier version placed that this one does not, list everything set
// aside as owed a deletion, remove the journal, release the lock, and only then delete. When the
// record cannot be written the placement is undone instead: the new items go and the replaced ones
// return. A journal found at the next start tells which of the two to finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "install/placement/journal.h"
#include "install/placement/lock.h"
#include "install/placement/notes.h"
#include "install/placement/own_items.h"
#include "install/registry/registry.h"
#include "install/unpack/unpack.h"
#include "json/result.h"

namespace manager::install {

// The staging folder of one install, by its name inside the destination.
struct Staging {
  std::filesystem::path destination;
  std::string name;
  std::string slug;
  // Listed in own-items.json, and placed durably under the journal. A staging that is not
  // (unpack_product_archive's) keeps track of nothing outside the destination.
  bool tracked = true;

  std::filesystem::path path() const { return destination / name; }
};

// Chooses the staging folder of an install of `slug` into `destination` (".darodevev-staging-" and
// the slug, or its first free variant: never a name something already stands at) and lists it in
// own-items.json before anything is made there, so that a run cut short while unpacking leaves
// nothing for good: the sweep at the next start removes it.
Result<Staging> begin_staging(const std::filesystem::path& destination, const std::string& slug);

// For an install that ends before its staging was placed: removes the staging folder if it is
// there, and its listing.
void drop_staging(const Staging& staging);

// What a recorded placement changed or left beyond its own product.
struct PlacementOutcome {
  // Names it put in place of an item that other records list in the same folder too.
  std::vector<SharedName> replaced;
  // What could not be deleted: listed in own-items.json, so that a later start tries again.
  std::vector<Stayed> stayed;
};

// A placement that has put the new items in place and still holds what they replaced, and the
// placement lock. Either `record_placement`, `commit` or `undo` ends it; one that is dropped
// without any of them is undone.
class PendingPlacement {
 public:
  PendingPlacement(PlacementJournal journal, PlacementLock lock, bool tracked)
      : journal_(std::move(journal)), lock_(std::move(lock)), tracked_(tracked) {}
  PendingPlacement(PendingPlacement&& other) noexcept
      : journal_(std::move(other.journal_)),
        lock_(std::move(other.lock_)),
        tracked_(other.tracked_),
        ended_(std::exchange(other.ended_, true)) {}
  // One that is still pending is undone before it is replaced.
  PendingPlacement& operator=(PendingPlacement&& other) noexcept;
  PendingPlacement(const PendingPlacement&) = delete;
  PendingPlacement& operator=(const PendingPlacement&) = delete;
  ~PendingPlacement();

  const std::vector<std::string>& names() const { return journal_.names; }
  std::filesystem::path destination() const { return journal_.destination; }

  // For a placement that records nothing: releases the lock, then deletes what it set aside and
  // the staging folder.
  void commit();
  // Puts back what the placement replaced, releases the lock, then deletes the new items and the
  // staging folder. `reached`: how many of the names the placement got to; the names after them
  // are not touched.
  void undo(std::size_t reached = SIZE_MAX);

 private:
  friend Result<PlacementOutcome> record_placement(const InstalledProduct& record, PendingPlacement& placement);
  friend Result<PendingPlacement> place_staged(const StagedArchive& staged, const Staging& staging,
                                               const std::function<void()>& waiting);

  PlacementJournal journal_;
  PlacementLock lock_;
  bool tracked_ = true;
  bool ended_ = false;
  // Releases the lock and deletes `owed`, which own-items.json lists when the placement is tracked.
  std::vector<Stayed> release_and_delete(const std::vector<OwnItem>& owed);
};

// Moves each staged item into place: flushes the staged data to the disk, takes the placement lock
// (calling `waiting` first when another holds it; a left journal is finished or undone first),
// writes the journal, sets aside whatever stands at a name and renames the staged item there, and
// flushes the destination folder. Answers the placement, still holding the set-aside items and the
// lock until it is recorded, committed or undone. On failure the destination is as it was (every
// set-aside item back, the staging folder gone) and the lock is released.
Result<PendingPlacement> place_staged(const StagedArchive& staged, const Staging& staging,
                                      const std::function<void()>& waiting = {});

// Ends a tracked placement by writing `record`: the journal first, then installed.json; then what
// the earlier version of the product placed that this one does not is set aside, everything set
// aside is listed as owed a deletion, the journal goes and the lock is released, and only then is
// it all deleted. When a write fails, the placement is undone (the earlier version back, the new
// items gone) and the failure names the step and the file. Blocking.
Result<PlacementOutcome> record_placement(const InstalledProduct& record, PendingPlacement& placement);

// What the earlier record of the same product placed that the new record does not, and that no
// other record lists in the same folder: what an update retires once its record is written.
std::vector<std::string> earlier_leftovers(const std::vector<InstalledProduct>& records, const InstalledProduct& record,
                                           const InstalledProduct& earlier);

// Unpacks the zip at `archive` into `destination` (created with its parents when missing) and
// answers the top-level names placed there: `slug` alone when the archive has a file at its top
// and was therefore wrapped in a folder named after the slug, else the top-level names in
// ascending byte order. It records nothing and keeps no journal: the install road stages, places
// and records on its own; this is the unpacker's whole road for its own tests and the benchmark.
// Blocking. `cancel` is read before each entry; once the last entry is being extracted it no longer
// stops the unpacking.
Result<std::vector<std::string>> unpack_product_archive(const std::filesystem::path& archive,
                                                        const std::filesystem::path& destination, std::string_view slug,
                                                        const std::atomic<bool>& cancel,
                                                        const UnpackOptions& options = {});

}  // namespace manager::install
