// Placement: moving a staged product into its destination so that a failure, a crash or a power
// cut never leaves the installed record and the folder disagreeing.
//
// The order is: stage (extract into a staging folder inside the destination, no lock), take the
// placement lock, write the placement journal, rename each staged item into place (what it
// replaces set aside under a ".darodevev-replaced-" name), write the journal again with the record
// about to be written, write the record, then commit (delete the set-aside items, the staging
// folder and what the earlier version placed that the new one does not, then the journal). When the
// record cannot be written the placement is undone instead: the new items go and the set-aside
// ones return. A journal found at the next start tells which of the two to finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/record.h"
#include "json/result.h"

namespace manager::install {

// The process-wide placement lock. Whoever changes what stands at a destination's top level, or
// reads installed.json to decide what to remove there, holds it: an install from its first rename
// through its record write and commit, an uninstall from reading the records through removing and
// writing them. Not bound to a thread (an install takes it on a worker and may release it on
// another), and never taken on the main thread: it can be held for as long as a large commit takes.
class PlacementLock {
 public:
  // Waits until no one else holds it.
  static PlacementLock acquire();
  // Takes it only when it is free at once; never waits.
  static std::optional<PlacementLock> try_acquire();
  PlacementLock() = default;
  PlacementLock(PlacementLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  PlacementLock& operator=(PlacementLock&& other) noexcept;
  PlacementLock(const PlacementLock&) = delete;
  PlacementLock& operator=(const PlacementLock&) = delete;
  ~PlacementLock() { release(); }
  void release();
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// What a placement that is under way changes, kept in the Manager's folder as `placement.json`
// from before its first rename until its commit or undo has ended. Only a holder of the placement
// lock writes or removes it, so one found by a new holder was left by a run that ended abruptly.
struct PlacementJournal {
  std::string destination;
  std::string slug;
  // The new top-level names, in placing order.
  std::vector<std::string> names;
  // The names under which something stood before: each is set aside before its new item arrives.
  std::vector<std::string> replaced;
  // The installed record (compact JSON) that the placement is about to write; none until then.
  // Once installed.json holds exactly this record, the placement counts as done.
  std::optional<std::string> record;
  // The folder where the earlier version placed `leftovers`, the names the commit removes.
  std::optional<std::string> earlier_target;
  std::vector<std::string> leftovers;
};

std::filesystem::path placement_journal_path();
Status write_placement_journal(const PlacementJournal& journal);
// The journal left behind, if there is one that can be read.
std::optional<PlacementJournal> read_placement_journal();
void remove_placement_journal();

// The set-aside name of `name`, inside the same folder.
std::string set_aside_name(std::string_view name);

// Removes staging and set-aside items of the journal's placement, and the leftovers it names that
// `keep` does not ask to keep: the end of a commit.
struct CommitSteps {
  std::filesystem::path destination;
  std::string slug;
  std::vector<std::string> replaced;
  std::optional<std::filesystem::path> earlier_target;
  std::vector<std::string> leftovers;
};
void finish_commit(const CommitSteps& steps);

// Puts the destination back as it was before the journal's placement: each new name that was set
// aside gets its earlier item back, each new name that stood nowhere before is removed; the staging
// folder goes. What cannot be moved back stays under its set-aside name: nothing set aside is lost.
void undo_placement(const PlacementJournal& journal);

// A placement that has put the new items in place and still holds what they replaced.
// Either `commit` or `undo` ends it; one that is dropped without either is undone.
class PendingPlacement {
 public:
  // `journaled`: whether the journal file stands for this placement (else it is kept in memory only).
  PendingPlacement(PlacementJournal journal, PlacementLock lock, bool journaled)
      : journal_(std::move(journal)), lock_(std::move(lock)), journaled_(journaled) {}
  PendingPlacement(PendingPlacement&& other) noexcept
      : journal_(std::move(other.journal_)),
        lock_(std::move(other.lock_)),
        journaled_(other.journaled_),
        ended_(std::exchange(other.ended_, true)) {}
  // One that is still pending is undone before it is replaced.
  PendingPlacement& operator=(PendingPlacement&& other) noexcept;
  PendingPlacement(const PendingPlacement&) = delete;
  PendingPlacement& operator=(const PendingPlacement&) = delete;
  ~PendingPlacement();

  const std::vector<std::string>& names() const { return journal_.names; }
  std::filesystem::path destination() const { return journal_.destination; }

  // Adds `name` to the names set aside, unless it is there, and writes the journal again.
  Status note_replaced(const std::string& name);
  // Writes the journal again, naming the record about to be written and what the earlier version
  // left that the commit will remove. Call it before writing the record; on failure, undo.
  Status prepare_commit(std::string record, std::optional<std::filesystem::path> earlier_target,
                        std::vector<std::string> leftovers);
  // Removes the set-aside items, the staging folder and the leftovers, then the journal, and
  // releases the lock.
  void commit();
  // Puts back what the placement replaced, removes the journal and releases the lock. `reached`:
  // how many of the names the placement got to; the names after them are not touched.
  void undo(std::size_t reached = SIZE_MAX);

 private:
  PlacementJournal journal_;
  PlacementLock lock_;
  bool journaled_ = true;
  bool ended_ = false;
  Status write_journal() const;
};

// A seam for tests that end the process at a chosen moment: called with "placed" after each item
// is in place and with "commit" before the commit deletes anything. The program never sets it.
void set_placement_pause_for_tests(std::function<void(std::string_view point)> pause);
// Calls the seam, when set.
void placement_paused(std::string_view point);

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::PlacementJournal> {
  using J = manager::install::PlacementJournal;
  static constexpr auto fields = std::tuple{
      field("destination", &J::destination),
      field("slug", &J::slug),
      field("names", &J::names),
      field("replaced", &J::replaced),
      field("record", &J::record, Rule::OptionalDefaultNone),
      field("earlier_target", &J::earlier_target, Rule::OptionalDefaultNone),
      field("leftovers", &J::leftovers, Rule::Default),
  };
};
