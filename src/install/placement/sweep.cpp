#include "install/placement/sweep.h"

#include <algorithm>
#include <memory>
#include <set>

#include "install/mod/in_progress.h"
#include "install/placement/own_items.h"
#include "install/placement/recover.h"
#include "install/registry/registry.h"
#include "lib/log.h"
#include "lib/runtime.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

// What delete_owed could not delete it has logged already.
void log_deleted(const std::vector<OwnItem>& items, const std::vector<Stayed>& stayed) {
  for (const OwnItem& item : items) {
    const bool gone =
        std::none_of(stayed.begin(), stayed.end(), [&](const Stayed& s) { return s.item.path() == item.path(); });
    if (gone) log::info(log::target::install, "deleted {}, left by an earlier run", path_text(item.path()));
  }
}

}  // namespace

void sweep_destinations(AppState& state, PlacementLock lock) {
  if (!lock.held()) lock = PlacementLock::acquire();
  recover_left_placement();
  auto listed = load_own_items();
  if (!listed) {
    // Not "nothing owed": every item it names stays where it is.
    log::warn(log::target::install, "{} cannot be read ({}); nothing it lists is touched", path_text(own_items_path()),
              listed.error());
    return;
  }
  std::vector<OwnItem> later;
  std::set<std::string> registered;
  std::vector<OwnItem> now;
  for (const OwnItem& item : *listed) {
    if (item.state == kStagingItem) {
      // A product that installs now extracts into its staging folder without the lock; its slug
      // stays registered until its folders are gone, so that no install of it starts meanwhile.
      if (!registered.contains(item.slug)) {
        if (!try_register(state, item.slug)) continue;
        registered.insert(item.slug);
      }
      later.push_back(item);
    } else if (item.under_own_name()) {
      now.push_back(item);
    } else {
      later.push_back(item);
    }
  }
  // An item under the name a record once held is deleted under the lock, and only while no record
  // lists that name in its folder again.
  if (!now.empty()) {
    const auto records = readable_installed();
    std::vector<OwnItem> deletable;
    std::vector<OwnItem> claimed;
    for (const OwnItem& item : now) {
      if (!records) continue;
      (other_owners_of(*records, "", item.folder, {item.name}).empty() ? deletable : claimed).push_back(item);
    }
    if (Status forgotten = change_own_items({}, claimed); !forgotten) {
      log::warn(log::target::install, "{}", forgotten.error());
    }
    log_deleted(deletable, delete_owed(deletable));
  }
  lock.release();
  log_deleted(later, delete_owed(later));
  for (const std::string& slug : registered) unregister(state, slug);
}

void finish_placements_at_start(commands::Context& context) {
  auto taken = PlacementLock::try_acquire();
  auto lock = std::make_shared<PlacementLock>(taken ? std::move(*taken) : PlacementLock());
  context.runtime.spawn([&state = context.state, lock] { sweep_destinations(state, std::move(*lock)); });
}

}  // namespace manager::install
