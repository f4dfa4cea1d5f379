#include "install/placement/remove.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "install/placement/journal.h"
#include "install/placement/recover.h"
#include "install/unpack/unpack.h"
#include "lib/files.h"
#include "lib/log.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

// The errors that say nothing stands at a path: it, or a folder on the way to it, is not there.
bool already_gone(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// The message of an item that could not be moved out of the way: a folder may be held open by the
// simulator.
std::string not_removed(const fs::path& item, const std::string& why) {
  struct stat followed {};
  if (::stat(item.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode)) {
    return fmt::format("could not remove {}: {} (is the simulator running?)", path_text(item), why);
  }
  return fmt::format("could not remove {}: {}", path_text(item), why);
}

// Puts back what was set aside so far and forgets the journal: the uninstall changed nothing.
void put_back(const PlacementJournal& journal, std::size_t moved) {
  PlacementJournal done = journal;
  done.set_aside.resize(std::min(moved, done.set_aside.size()));
  undo_removal(done);
  remove_placement_journal();
}

}  // namespace

Result<RemovalOutcome> remove_placed(PlacementLock lock, const InstalledProduct& record,
                                     const std::vector<InstalledProduct>& records) {
  if (!record.target) return fail("the install record has no folder");
  const fs::path target(*record.target);
  // Every name is checked before anything is moved: a refusal changes nothing.
  for (const std::string& name : record.placed) {
    if (!is_placeable_name(name)) {
      return fail(fmt::format("the install record names something the Manager will not touch ({})", name));
    }
  }
  // A folder that is not there is not a product that is gone: its disk may be disconnected, and
  // the record is all that will find the product again. Any other error is met at the first item.
  struct stat folder {};
  if (::stat(target.c_str(), &folder) == 0 ? !S_ISDIR(folder.st_mode) : already_gone(errno)) {
    return fail(fmt::format("{} is not there (is its disk connected?)", path_text(target)));
  }

  const auto owners = other_owners_of(records, record.slug, target, record.placed);
  RemovalOutcome outcome;
  PlacementJournal journal;
  journal.destination = target.string();
  journal.slug = record.slug;
  journal.action = std::string(kUninstallAction);
  std::set<std::string> names;
  std::set<std::string> taken = own_names_in(target);
  for (const std::string& name : record.placed) {
    if (!names.insert(name).second) continue;  // a record that lists a name twice removes it once
    const fs::path item = target / name;
    struct stat own {};
    const bool there = ::lstat(item.c_str(), &own) == 0;
    const int error = there ? 0 : errno;
    if (const auto shared = owners.find(name); shared != owners.end()) {
      // Told only when it is there to be kept (or may be).
      if (there || !already_gone(error)) outcome.kept.push_back({name, shared->second});
      continue;
    }
    if (!there) {
      if (already_gone(error)) continue;
      return fail(fmt::format("could not remove {}: {}", path_text(item), files::errno_text(error)));
    }
    journal.set_aside.push_back({journal.destination, name, free_own_name(target, set_aside_base(name), taken)});
  }

  if (!journal.set_aside.empty()) {
    if (Status noted = write_placement_journal(journal); !noted) return noted.failure();
    for (std::size_t i = 0; i < journal.set_aside.size(); ++i) {
      const SetAside& s = journal.set_aside[i];
      const fs::path item = target / s.name;
      if (Status moved = files::rename_path(item, target / s.aside); !moved) {
        const std::string message = not_removed(item, moved.error());
        put_back(journal, i);
        return fail(message);
      }
      placement_paused("set-aside");
    }
    // What was set aside is out of the record's way on the disk before the record says so.
    if (Status flushed = files::flush_folder(target); !flushed) {
      put_back(journal, SIZE_MAX);
      return fail(fmt::format("could not write {} to the disk: {}", path_text(target), flushed.error()));
    }
  }
  if (Status dropped = remove_installed(record.slug); !dropped) {
    if (!journal.set_aside.empty()) put_back(journal, SIZE_MAX);
    return fail(
        fmt::format("could not record the removal in {}: {}", installed_path().filename().string(), dropped.error()));
  }
  if (journal.set_aside.empty()) return outcome;
  placement_paused("commit");

  // The record no longer names what was set aside: it is the Manager's own, listed before the
  // journal goes, and deleted with the lock released.
  const std::vector<OwnItem> owed = owed_after_removal(journal);
  outcome.stayed = hand_over_and_delete(owed, owed, lock);
  return outcome;
}

}  // namespace manager::install
