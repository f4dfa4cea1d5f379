#include "install/placement/recover.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/keyed_hash.h"
#include "lib/log.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

void rename_logged(const fs::path& from, const fs::path& to, std::string_view why) {
  if (Status moved = files::rename_path(from, to); !moved) {
    log::warn(log::target::install, "could not move {} to {} ({}): {}", path_text(from), path_text(to), why,
              moved.error());
  }
}

void flush_logged(const fs::path& folder) {
  if (Status flushed = files::flush_folder(folder); !flushed) {
    log::warn(log::target::install, "could not flush {}: {}", path_text(folder), flushed.error());
  }
}

std::optional<OwnItem> staging_item(const PlacementJournal& journal) {
  if (!journal.staging) return std::nullopt;
  return OwnItem{journal.destination, *journal.staging, journal.slug, std::string(kStagingItem), {}};
}

void list_owed(const std::vector<OwnItem>& owed) {
  if (Status listed = change_own_items(owed, {}); !listed) log::warn(log::target::install, "{}", listed.error());
}

// The record an install journal was about to write stands in installed.json.
bool install_recorded(const PlacementJournal& journal, const std::optional<std::vector<InstalledProduct>>& records) {
  if (!journal.record || !records) return false;
  return std::any_of(records->begin(), records->end(), [&](const InstalledProduct& r) {
    return r.slug == journal.slug && json::compact(json::to_json(r)) == *journal.record;
  });
}

// An uninstall's record write went through: installed.json is there, readable, and lists the
// product no more. One that cannot be read tells nothing, and the uninstall is undone.
bool removal_recorded(const PlacementJournal& journal, const std::optional<std::vector<InstalledProduct>>& records) {
  if (!records) return false;
  return std::none_of(records->begin(), records->end(),
                      [&](const InstalledProduct& r) { return r.slug == journal.slug; });
}

}  // namespace

std::vector<OwnItem> undo_install(const PlacementJournal& journal, std::size_t reached, bool tracked) {
  const fs::path destination(journal.destination);
  const fs::path staging = journal.staging ? destination / *journal.staging : fs::path();
  struct Step {
    fs::path target;
    std::optional<std::string> new_aside;  // where the new item goes, to be deleted
    std::optional<fs::path> earlier;       // the replaced item, to come back
  };
  std::vector<Step> steps;
  std::vector<OwnItem> owed;
  std::set<std::string> taken = tracked ? own_names_in(destination) : std::set<std::string>{};
  // The names are an archive's: keyed, so that names made to collide cost no more than others.
  std::unordered_map<std::string, const SetAside*, KeyedHash, std::equal_to<>> aside_of;
  for (const SetAside& s : journal.set_aside) aside_of.emplace(s.name, &s);
  const std::size_t count = std::min(reached, journal.names.size());
  for (std::size_t i = count; i-- > 0;) {
    const std::string& name = journal.names[i];
    const fs::path target = destination / name;
    const auto found = aside_of.find(name);
    const SetAside* aside = found == aside_of.end() ? nullptr : found->second;
    const bool set_aside_already = aside && exists_here(destination / aside->aside);
    // While the staged copy is still in the staging folder, what stands at the name is not ours.
    // Once it has left, the earlier item was set aside (or had gone) before it came.
    const bool moved_in = !staging.empty() && !exists_here(staging / name);
    Step step{target, std::nullopt, std::nullopt};
    if (moved_in && exists_here(target)) {
      const std::string free = free_own_name(destination, set_aside_base(name), taken);
      step.new_aside = free;
      owed.push_back({journal.destination, free, journal.slug, std::string(kOwedDeletion), name});
    }
    if (set_aside_already) step.earlier = destination / aside->aside;
    if (step.new_aside || step.earlier) steps.push_back(std::move(step));
  }
  // Listed before anything is moved, so that a run cut short here still deletes them later.
  if (tracked) list_owed(owed);
  for (const Step& step : steps) {
    if (step.new_aside) rename_logged(step.target, destination / *step.new_aside, "undoing a placement");
    if (step.earlier) rename_logged(*step.earlier, step.target, "putting back what a placement replaced");
  }
  if (tracked && !steps.empty()) flush_logged(destination);
  if (const auto staged = staging_item(journal)) owed.push_back(*staged);
  return owed;
}

std::vector<OwnItem> owed_after_install(const PlacementJournal& journal) {
  std::vector<OwnItem> owed;
  for (const SetAside& s : journal.set_aside) {
    if (exists_here(fs::path(s.folder) / s.aside)) {
      owed.push_back({s.folder, s.aside, journal.slug, std::string(kOwedDeletion), s.name});
    }
  }
  if (const auto staged = staging_item(journal)) owed.push_back(*staged);
  return owed;
}

Retired retire_earlier(const PlacementJournal& journal, const std::vector<InstalledProduct>& records) {
  Retired retired;
  std::set<fs::path> moved_in;
  // Every record counts, the new one too: a name one of them lists there is no leftover. Asked once
  // per folder for all its names, so that many names cost time near linear in them.
  std::map<std::string, std::vector<std::string>> names_in;
  for (const SetAside& s : journal.retired) names_in[s.folder].push_back(s.name);
  std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>> listed;
  for (const auto& [folder, names] : names_in) listed[folder] = other_owners_of(records, "", folder, names);
  for (const SetAside& s : journal.retired) {
    const fs::path folder(s.folder);
    const fs::path aside = folder / s.aside;
    OwnItem item{s.folder, s.aside, journal.slug, std::string(kOwedDeletion), s.name};
    if (exists_here(aside)) {
      retired.owed.push_back(std::move(item));  // set aside by the run before
      continue;
    }
    const fs::path earlier = folder / s.name;
    if (!exists_here(earlier)) continue;
    if (listed[s.folder].contains(s.name)) continue;
    if (Status moved = files::rename_path(earlier, aside); !moved) {
      retired.stayed.push_back(
          {OwnItem{s.folder, s.name, journal.slug, std::string(kOwedDeletion), s.name}, moved.error()});
      continue;
    }
    moved_in.insert(folder);
    retired.owed.push_back(std::move(item));
  }
  for (const fs::path& folder : moved_in) flush_logged(folder);
  return retired;
}

void undo_removal(const PlacementJournal& journal) {
  std::set<fs::path> folders;
  for (auto it = journal.set_aside.rbegin(); it != journal.set_aside.rend(); ++it) {
    const fs::path folder(it->folder);
    const fs::path aside = folder / it->aside;
    if (!exists_here(aside)) continue;
    const fs::path item = folder / it->name;
    if (exists_here(item)) {
      log::warn(log::target::install, "{} stays under {}: something else stands at its name", path_text(item),
                path_text(aside));
      continue;
    }
    rename_logged(aside, item, "undoing a removal");
    folders.insert(folder);
  }
  for (const fs::path& folder : folders) flush_logged(folder);
}

std::vector<OwnItem> owed_after_removal(const PlacementJournal& journal) {
  std::vector<OwnItem> owed;
  for (const SetAside& s : journal.set_aside) {
    if (exists_here(fs::path(s.folder) / s.aside)) {
      owed.push_back({s.folder, s.aside, journal.slug, std::string(kOwedDeletion), s.name});
    }
  }
  return owed;
}

std::vector<Stayed> hand_over_and_delete(const std::vector<OwnItem>& listed, const std::vector<OwnItem>& owed,
                                         PlacementLock& lock) {
  if (Status noted = change_own_items(listed, {}); noted) {
    remove_placement_journal();
    lock.release();
    return delete_owed(owed);
  } else {
    log::warn(log::target::install, "{}; what the placement set aside is deleted before its journal goes",
              noted.error());
  }
  std::vector<Stayed> stayed;
  for (const OwnItem& item : owed) {
    if (Status deleted = delete_item(item.path()); !deleted) stayed.push_back({item, deleted.error()});
  }
  // Whatever stays (and whatever only the list would have named) keeps the journal, which the next
  // holder of the lock or the next start finishes.
  if (stayed.empty() && listed.size() == owed.size()) remove_placement_journal();
  lock.release();
  return stayed;
}

void recover_left_placement() {
  const fs::path path = placement_journal_path();
  auto read = read_placement_journal();
  if (!read) {
    // Nothing in it can be trusted, and nothing it names is touched: it is kept for a person.
    auto kept = files::keep_if_unreadable(path, [](std::string_view) { return false; });
    log::warn(log::target::install, "placement journal {} cannot be read ({}); {}", path_text(path), read.error(),
              kept && *kept ? fmt::format("it was kept as {}", path_text(**kept)) : std::string("it stays"));
    return;
  }
  if (!*read) return;
  PlacementJournal journal = std::move(**read);
  const auto records = readable_installed();
  const std::string destination = path_text(journal.destination);
  if (journal.action == kUninstallAction) {
    if (removal_recorded(journal, records)) {
      list_owed(owed_after_removal(journal));
      log::info(log::target::install, "uninstall {}: finished removing it from {}, cut short by the last run",
                journal.slug, destination);
    } else {
      undo_removal(journal);
      log::info(log::target::install,
                "uninstall {}: put its items back in {}, cut short by the last run before its "
                "record was written",
                journal.slug, destination);
    }
  } else if (install_recorded(journal, records)) {
    // An older build's journal names the leftovers without set-aside names: they get free ones now.
    if (journal.earlier_target) {
      std::set<std::string> taken = own_names_in(*journal.earlier_target);
      for (const std::string& name : journal.leftovers) {
        journal.retired.push_back(
            {*journal.earlier_target, name, free_own_name(*journal.earlier_target, set_aside_base(name), taken)});
      }
    }
    std::vector<OwnItem> owed = owed_after_install(journal);
    Retired retired = retire_earlier(journal, *records);
    owed.insert(owed.end(), retired.owed.begin(), retired.owed.end());
    for (const Stayed& s : retired.stayed) owed.push_back(s.item);
    list_owed(owed);
    log::info(log::target::install, "install {}: finished placing it in {}, cut short by the last run", journal.slug,
              destination);
  } else {
    list_owed(undo_install(journal, SIZE_MAX, true));
    log::info(log::target::install,
              "install {}: undid its placement in {}, cut short by the last run before its "
              "record was written",
              journal.slug, destination);
  }
  remove_placement_journal();
}

PlacementLock lock_placements(const std::function<void()>& waiting) {
  PlacementLock lock = PlacementLock::acquire_telling(waiting);
  recover_left_placement();
  return lock;
}

}  // namespace manager::install
