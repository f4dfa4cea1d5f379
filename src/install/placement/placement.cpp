/*
 * Finishes or undoes a placement that an earlier run cut short, and sweeps destinations for
 * staging folders and set-aside items left behind. recover_left_placement reads the placement
 * journal and compares the record text it carries with the current installed record of that slug:
 * a match finishes the commit, anything else undoes the placement, and either way the journal is
 * removed afterwards. lock_placements and sweep_destinations run that recovery only once the
 * placement lock is held. record_placement writes the record text into the journal
 * (prepare_commit) before installed.json, which is what lets recovery tell a written record from
 * one never reached.
 */
#include "install/placement/placement.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "install/mod/in_progress.h"
#include "install/unpack/unpack.h"
#include "lib/log.h"
#include "lib/runtime.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

// lstat does not follow the last part, so a dangling link counts as something there; any lstat
// failure, not only a missing entry, reads as nothing there.
bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether two folder texts are one folder: the same path, or the same folder on disk (reached
// through a link, say), so that an update never takes the new version for the earlier one's.
bool one_folder(const std::string& a, const std::string& b) {
  if (same_folder(a, b)) return true;
  std::error_code ec;
  // When either path is missing, equivalent sets `ec` and this answers false.
  return fs::equivalent(a, b, ec) && !ec;
}

// The names of `names` that no record of `records` lists in `folder`.
std::vector<std::string> listed_by_none(const std::vector<InstalledProduct>& records, const fs::path& folder,
                                        const std::vector<std::string>& names) {
  // No record has an empty slug, so every record counts as another.
  const auto owners = other_owners_of(records, "", folder, names);
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (is_placeable_name(name) && !owners.contains(name)) out.push_back(name);
  }
  return out;
}

}  // namespace

void recover_left_placement() {
  // No journal file means nothing was cut short; checking first keeps a missing file apart from an
  // unreadable one below.
  if (!exists_here(placement_journal_path())) return;
  const auto journal = read_placement_journal();
  if (!journal) {
    // Nothing in it can be trusted; the sweep of the destinations still sorts out what it left.
    remove_placement_journal();
    return;
  }
  const auto records = load_installed();
  const auto found =
      std::find_if(records.begin(), records.end(), [&](const InstalledProduct& r) { return r.slug == journal->slug; });
  // Recorded only when the journal carries record text and the current record of the slug compacts
  // to exactly that text; no record, or one left by an earlier install, means the run stopped
  // before upsert_installed, so the placement is undone.
  const bool recorded =
      journal->record && found != records.end() && json::compact(json::to_json(*found)) == *journal->record;
  if (recorded) {
    CommitSteps steps{journal->destination, journal->slug, journal->replaced, std::nullopt, {}};
    if (journal->earlier_target) {
      steps.earlier_target = fs::path(*journal->earlier_target);
      // The leftovers are checked again against the records as they stand now, so a name that
      // another record lists is not removed.
      steps.leftovers = listed_by_none(records, *steps.earlier_target, journal->leftovers);
    }
    finish_commit(steps);
    log::info(log::target::install, "install {}: finished placing it in {}, cut short by the last run", journal->slug,
              path_text(journal->destination));
  } else {
    undo_placement(*journal);
    log::info(log::target::install, "install {}: undid its placement in {}, cut short by the last run before its "
              "record was written", journal->slug, path_text(journal->destination));
  }
  // Removed only after finishing or undoing, so a run cut short during recovery finds the journal
  // again and repeats it.
  remove_placement_journal();
}

PlacementLock lock_placements() {
  PlacementLock lock = PlacementLock::acquire();
  // Recovery runs after the lock is taken, so no other placement can run alongside a half-finished
  // one.
  recover_left_placement();
  return lock;
}

std::vector<std::string> earlier_leftovers(const std::vector<InstalledProduct>& records,
                                           const InstalledProduct& record, const InstalledProduct& earlier) {
  if (earlier.kind != "zip" || !earlier.target) return {};
  // The records as they will be: the new one in place of the earlier one.
  std::vector<InstalledProduct> after;
  for (const InstalledProduct& r : records) {
    if (r.slug != record.slug) after.push_back(r);
  }
  after.push_back(record);
  std::vector<std::string> names = listed_by_none(after, *earlier.target, earlier.placed);
  // Also drops names the new record places when its folder is the earlier one's on disk under a
  // different text (reached through a link, say), so an update never retires what it has just
  // placed.
  if (record.target && one_folder(*earlier.target, *record.target)) {
    std::erase_if(names, [&](const std::string& name) {
      return std::find(record.placed.begin(), record.placed.end(), name) != record.placed.end();
    });
  }
  return names;
}

Status record_placement(const InstalledProduct& record, PendingPlacement& placement) {
  const auto records = load_installed();
  const fs::path target = placement.destination();
  for (const auto& [name, owners] : other_owners_of(records, record.slug, target, record.placed)) {
    std::string slugs;
    for (const std::string& owner : owners) slugs += (slugs.empty() ? "" : ", ") + owner;
    log::info(log::target::install, "install {}: {} in {} is also placed by {}; it now holds this install's copy",
              record.slug, name, path_text(target), slugs);
  }
  std::optional<fs::path> earlier_target;
  std::vector<std::string> leftovers;
  for (const InstalledProduct& r : records) {
    if (r.slug != record.slug) continue;
    // Only the first record with the slug is looked at; an earlier target is noted only when
    // something is left over, so a journal without one tells recovery there is nothing to retire.
    leftovers = earlier_leftovers(records, record, r);
    if (!leftovers.empty()) earlier_target = fs::path(*r.target);
    break;
  }
  // The record text reaches the journal before installed.json is written; a failure here undoes
  // the placement with no record touched.
  if (Status noted = placement.prepare_commit(json::compact(json::to_json(record)), earlier_target, leftovers);
      !noted) {
    placement.undo();
    return noted;
  }
  if (Status written = upsert_installed(record); !written) {
    placement.undo();
    log::warn(log::target::install, "install {}: the record could not be written ({}), so the placement was undone",
              record.slug, written.error());
    return written;
  }
  placement.commit();
  for (const std::string& name : leftovers) {
    log::info(log::target::install, "install {}: removed {} of the earlier version from {}", record.slug, name,
              path_text(*earlier_target));
  }
  return {};
}

void sweep_destinations(AppState& state, PlacementLock lock) {
  if (!lock.held()) lock = PlacementLock::acquire();
  std::set<fs::path> destinations;
  // Read before recovery removes the journal, so the folder it named is still swept.
  if (const auto journal = read_placement_journal()) destinations.insert(fs::path(journal->destination));
  recover_left_placement();
  const auto records = load_installed();
  for (const InstalledProduct& r : records) {
    // The set holds each folder once; zip targets are normalised so that texts like "a/./b" and
    // "a/b" meet.
    if (r.kind == "zip" && r.target) destinations.insert(fs::path(*r.target).lexically_normal());
  }
  for (const fs::path& destination : destinations) {
    std::vector<std::string> staging;
    std::vector<std::string> set_aside;
    std::error_code ec;
    // Iteration stops at the first error; a missing or unreadable destination yields no names.
    for (fs::directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The part after the prefix is taken as the slug: ".darodevev-staging-foo" gives "foo".
      if (name.starts_with(kStagingPrefix)) staging.push_back(name.substr(kStagingPrefix.size()));
      if (name.starts_with(kReplacedPrefix)) set_aside.push_back(name.substr(kReplacedPrefix.size()));
    }
    for (const std::string& slug : staging) {
      // A product that installs now extracts into its staging folder without the lock.
      if (!try_register(state, slug)) continue;
      remove_path(destination / (std::string(kStagingPrefix) + slug));
      unregister(state, slug);
      log::info(log::target::install, "removed the staging folder of {} in {}, left by the last run", slug,
                path_text(destination));
    }
    const auto owners = other_owners_of(records, "", destination, set_aside);
    for (const std::string& name : set_aside) {
      if (!is_placeable_name(name)) continue;
      const fs::path aside = destination / set_aside_name(name);
      const fs::path item = destination / name;
      if (!exists_here(item)) {
        // Renamed back only when nothing stands at the name, so nothing is replaced; a failed
        // rename leaves the item set aside without a message.
        if (::rename(aside.c_str(), item.c_str()) == 0) {
          log::info(log::target::install, "moved {} back to {}, left set aside by the last run", path_text(aside),
                    path_text(item));
        }
      } else if (owners.contains(name)) {
        remove_path(aside);
        log::info(log::target::install, "removed {}, replaced by the recorded {}", path_text(aside), path_text(item));
      } else {
        // Neither can go on a guess: the item at the name is no record's, and the set-aside one
        // may be the only copy of something.
        log::warn(log::target::install, "{} and {} both stay: no record names {}", path_text(aside), path_text(item),
                  name);
      }
    }
  }
}

void finish_placements_at_start(commands::Context& context) {
  auto taken = PlacementLock::try_acquire();
  // A held lock is passed only when try_acquire took it at once; otherwise an empty lock goes, and
  // sweep_destinations acquires it itself inside the spawned task, so this call never waits for
  // it.
  auto lock = std::make_shared<PlacementLock>(taken ? std::move(*taken) : PlacementLock());
  context.runtime.spawn([&state = context.state, lock] { sweep_destinations(state, std::move(*lock)); });
}

}  // namespace manager::install
