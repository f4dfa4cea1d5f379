#include "install/placement/place.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "install/placement/recover.h"
#include "lib/files.h"
#include "lib/log.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Held while a staging folder's name is chosen and listed, so that two installs never take one.
std::mutex& staging_names() {
  static std::mutex lock;
  return lock;
}

OwnItem staging_listing(const Staging& staging) {
  return {staging.destination.string(), staging.name, staging.slug, std::string(kStagingItem), {}};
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

Result<Staging> begin_staging(const fs::path& destination, const std::string& slug) {
  std::lock_guard guard(staging_names());
  std::set<std::string> taken = own_names_in(destination);
  Staging staging{destination, free_own_name(destination, std::string(kStagingPrefix) + slug, taken), slug, true};
  if (Status listed = change_own_items({staging_listing(staging)}, {}); !listed) return listed.failure();
  return staging;
}

void drop_staging(const Staging& staging) {
  if (Status deleted = delete_item(staging.path()); !deleted) {
    log::warn(log::target::install, "could not delete all of {}: {}; it is tried again at the next start",
              path_text(staging.path()), deleted.error());
    return;
  }
  if (!staging.tracked) return;
  if (Status forgotten = change_own_items({}, {staging_listing(staging)}); !forgotten) {
    log::warn(log::target::install, "{}", forgotten.error());
  }
}

PendingPlacement::~PendingPlacement() {
  undo();
}

PendingPlacement& PendingPlacement::operator=(PendingPlacement&& other) noexcept {
  if (this != &other) {
    undo();
    journal_ = std::move(other.journal_);
    lock_ = std::move(other.lock_);
    tracked_ = other.tracked_;
    ended_ = std::exchange(other.ended_, true);
  }
  return *this;
}

std::vector<Stayed> PendingPlacement::release_and_delete(const std::vector<OwnItem>& owed) {
  lock_.release();
  if (tracked_) return delete_owed(owed);
  std::vector<Stayed> stayed;
  for (const OwnItem& item : owed) {
    if (Status deleted = delete_item(item.path()); !deleted) stayed.push_back({item, deleted.error()});
  }
  return stayed;
}

void PendingPlacement::commit() {
  if (ended_) return;
  ended_ = true;
  const std::vector<OwnItem> owed = owed_after_install(journal_);
  if (tracked_) {
    hand_over_and_delete(owed, owed, lock_);
    return;
  }
  release_and_delete(owed);
}

void PendingPlacement::undo(std::size_t reached) {
  if (ended_) return;
  ended_ = true;
  const std::vector<OwnItem> owed = undo_install(journal_, reached, tracked_);
  if (tracked_) remove_placement_journal();
  release_and_delete(owed);
}

Result<PendingPlacement> place_staged(const StagedArchive& staged, const Staging& staging,
                                      const std::function<void()>& waiting) {
  const fs::path& destination = staging.destination;
  const fs::path folder = staging.path();
  if (staging.tracked) {
    placement_paused("staged");
    // The staged files' data and names reach the disk before any name in the destination points
    // at them: once placed, a power cut must find them whole. Their write-back began as each was
    // closed, so this one flush mostly waits for what is already under way.
    if (Status flushed = files::flush_file_system(folder); !flushed) {
      drop_staging(staging);
      return fail(fmt::format("could not write {} to the disk: {}", path_text(folder), flushed.error()));
    }
  }
  PlacementLock lock = staging.tracked ? lock_placements(waiting) : PlacementLock::acquire_telling(waiting);

  PlacementJournal journal;
  journal.destination = destination.string();
  journal.slug = staged.slug;
  journal.names = staged.names;
  journal.staging = staging.name;
  std::set<std::string> taken = staging.tracked ? own_names_in(destination) : std::set<std::string>{};
  // Where each name's earlier item goes, by name: a product may place many thousand names.
  std::unordered_map<std::string, std::size_t> aside_at;
  // A dangling link counts as something there too: renaming over it would lose it, and a folder
  // could not be renamed onto it at all.
  for (const std::string& name : staged.names) {
    if (!exists_here(destination / name)) continue;
    aside_at.emplace(name, journal.set_aside.size());
    journal.set_aside.push_back({journal.destination, name, free_own_name(destination, set_aside_base(name), taken)});
  }
  // Written before the first rename, so that a run cut short here is finished or undone at the
  // next start.
  if (staging.tracked) {
    if (Status noted = write_placement_journal(journal); !noted) {
      lock.release();
      drop_staging(staging);
      return noted.failure();
    }
  }
  PendingPlacement pending(std::move(journal), std::move(lock), staging.tracked);
  for (std::size_t i = 0; i < staged.names.size(); ++i) {
    const std::string& name = staged.names[i];
    const fs::path target = destination / name;
    if (exists_here(target)) {
      auto& set_aside = pending.journal_.set_aside;
      auto at = aside_at.find(name);
      if (at == aside_at.end()) {
        // Something that appeared since the journal was written is noted before it is set aside.
        at = aside_at.emplace(name, set_aside.size()).first;
        set_aside.push_back(
            {pending.journal_.destination, name, free_own_name(destination, set_aside_base(name), taken)});
        if (staging.tracked) {
          if (Status noted = write_placement_journal(pending.journal_); !noted) {
            pending.undo(i);
            return noted.failure();
          }
        }
      }
      if (Status moved = files::rename_path(target, destination / set_aside[at->second].aside); !moved) {
        pending.undo(i + 1);
        return fail(
            fmt::format("could not replace {}: {} (is the simulator running?)", target.string(), moved.error()));
      }
    }
    if (Status moved = files::rename_path(folder / name, target); !moved) {
      pending.undo(i + 1);
      return fail(fmt::format("could not place {}: {}", target.string(), moved.error()));
    }
    placement_paused("placed");
  }
  if (staging.tracked) {
    // The new names (and the set-aside ones) reach the disk before the record says they are there.
    if (Status flushed = files::flush_folder(destination); !flushed) {
      pending.undo();
      return fail(fmt::format("could not write {} to the disk: {}", path_text(destination), flushed.error()));
    }
  }
  log::info(log::target::unpack, "unpacked {} entries ({} bytes) into {}: {}", staged.entries, staged.declared,
            destination.string(), joined(staged.names));
  return pending;
}

std::vector<std::string> earlier_leftovers(const std::vector<InstalledProduct>& records, const InstalledProduct& record,
                                           const InstalledProduct& earlier) {
  if (earlier.kind != "zip" || !earlier.target) return {};
  // The records as they will be: the new one in place of the earlier one.
  std::vector<InstalledProduct> after;
  for (const InstalledProduct& r : records) {
    if (r.slug != record.slug) after.push_back(r);
  }
  after.push_back(record);
  // The new record lists its own names in its own folder, whatever text reaches it.
  return listed_by_none(after, *earlier.target, earlier.placed);
}

Result<PlacementOutcome> record_placement(const InstalledProduct& record, PendingPlacement& placement) {
  PlacementJournal& journal = placement.journal_;
  const fs::path destination = placement.destination();
  const auto records = load_installed();

  // What this install put in place of another product's copy: told in its answer, not only the log.
  std::vector<std::string> replaced;
  for (const SetAside& s : journal.set_aside) {
    if (exists_here(destination / s.aside)) replaced.push_back(s.name);
  }
  PlacementOutcome outcome;
  for (auto& [name, owners] : other_owners_of(records, record.slug, destination, replaced)) {
    log::info(log::target::install, "install {}: {} in {} is also placed by {}; it now holds this install's copy",
              record.slug, name, path_text(destination), joined(owners));
    outcome.replaced.push_back({name, std::move(owners)});
  }

  std::vector<InstalledProduct> after;
  for (const InstalledProduct& r : records) {
    if (r.slug != record.slug) after.push_back(r);
  }
  after.push_back(record);
  for (const InstalledProduct& r : records) {
    if (r.slug != record.slug) continue;
    const std::vector<std::string> leftovers = earlier_leftovers(records, record, r);
    if (leftovers.empty()) break;
    std::set<std::string> taken = own_names_in(*r.target);
    // This placement's own set-aside names there too, when it is the same folder.
    for (const SetAside& s : journal.set_aside) {
      if (same_folder_on_disk(s.folder, *r.target)) taken.insert(s.aside);
    }
    for (const std::string& name : leftovers) {
      journal.retired.push_back({*r.target, name, free_own_name(*r.target, set_aside_base(name), taken)});
    }
    break;
  }
  journal.record = json::compact(json::to_json(record));
  if (Status noted = write_placement_journal(journal); !noted) {
    placement.undo();
    return noted.failure();
  }
  if (Status written = upsert_installed(record); !written) {
    placement.undo();
    log::warn(log::target::install, "install {}: the record could not be written ({}), so the placement was undone",
              record.slug, written.error());
    return fail(
        fmt::format("could not record the install in {}: {}", installed_path().filename().string(), written.error()));
  }
  placement.ended_ = true;
  placement_paused("commit");

  // The record no longer needs anything that was set aside: from here on it is the Manager's own,
  // listed before the journal goes so that a run cut short still deletes it.
  Retired retired = retire_earlier(journal, after);
  std::vector<OwnItem> owed = owed_after_install(journal);
  owed.insert(owed.end(), retired.owed.begin(), retired.owed.end());
  std::vector<OwnItem> listed = owed;
  for (const Stayed& s : retired.stayed) listed.push_back(s.item);
  outcome.stayed = std::move(retired.stayed);
  const std::vector<Stayed> stayed = hand_over_and_delete(listed, owed, placement.lock_);
  outcome.stayed.insert(outcome.stayed.end(), stayed.begin(), stayed.end());
  for (const OwnItem& item : retired.owed) {
    const bool gone =
        std::none_of(stayed.begin(), stayed.end(), [&](const Stayed& s) { return s.item.name == item.name; });
    if (gone) {
      log::info(log::target::install, "install {}: removed {} of the earlier version from {}", record.slug, item.of,
                path_text(item.folder));
    }
  }
  return outcome;
}

Result<std::vector<std::string>> unpack_product_archive(const fs::path& archive, const fs::path& destination,
                                                        std::string_view slug, const std::atomic<bool>& cancel,
                                                        const UnpackOptions& options) {
  if (!is_placeable_name(slug)) return fail("not a usable product name");
  const std::string name(slug);
  std::set<std::string> taken;
  const Staging staging{destination, free_own_name(destination, std::string(kStagingPrefix) + name, taken), name,
                        false};
  auto staged = stage_product_archive(archive, destination, staging.name, slug, cancel, options);
  if (!staged) return staged.failure();
  auto placed = place_staged(*staged, staging);
  if (!placed) return placed.failure();
  placed->commit();
  return staged->names;
}

}  // namespace manager::install
