#include "install/uninstall/uninstall.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "install/arp/arp.h"
#include "install/download/download.h"
#include "install/feed/source.h"
#include "install/mod/in_progress.h"
#include "install/placement/placement.h"
#include "install/run/run.h"
#include "install/unpack/unpack.h"
#include "lib/app_state.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/util.h"
#include "platform/shell.h"
#include "platform/system_programs.h"
#include "report/report.h"

namespace manager::install {
namespace {

namespace fs = std::filesystem;
using commands::command_error;
using commands::Outcome;

// The Windows settings page that owns uninstalls of vendor setup programs.
constexpr std::string_view kAppsAndFeatures = "ms-settings:appsfeatures";

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

// The errors that say nothing stands at a path: it, or a folder on the way to it, is not there.
bool already_gone(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// The first failure of the tree walk below; its callback takes no context of its own, and one
// walk runs on one thread from start to end.
thread_local int walk_error = 0;

int remove_walked(const char* path, const struct stat* /*seen*/, int type, struct FTW* /*where*/) {
  const bool folder = type == FTW_DP || type == FTW_DNR;
  if ((folder ? ::rmdir(path) : ::unlink(path)) == 0 || already_gone(errno)) return 0;
  int error = errno;
  if (type == FTW_DNR) {
    // A folder that could not be read is not empty: why it could not be read says more.
    if (DIR* dir = ::opendir(path))
      ::closedir(dir);
    else
      error = errno;
  }
  walk_error = error;
  return 1;
}

// Removes a folder with everything in it, depth first, links as links. Answers 0 or the first
// error; an entry that disappears meanwhile counts as removed, and the walk goes on past it. At
// most 16 folders are open at once, so any depth is fine.
int remove_tree(const fs::path& folder) {
  walk_error = 0;
  const int walked = ::nftw(folder.c_str(), remove_walked, 16, FTW_DEPTH | FTW_PHYS);
  if (walked == 0) return 0;
  if (walked > 0) return walk_error;
  return already_gone(errno) ? 0 : errno;
}

// Removes what stands at `path` and answers the failure text, if any. Nothing there counts as
// removed.
std::optional<std::string> remove_item(const fs::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) {
    if (already_gone(errno)) return std::nullopt;
    return fmt::format("could not remove {}: {}", path_text(path), files::errno_text(errno));
  }
  // Whether it counts as a folder follows a link; removing never does.
  struct stat followed {};
  const bool is_folder = S_ISDIR(own.st_mode) ||
                         (S_ISLNK(own.st_mode) && ::stat(path.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode));
  int error = 0;
  if (S_ISDIR(own.st_mode)) {
    error = remove_tree(path);
  } else if (::unlink(path.c_str()) != 0 && !already_gone(errno)) {
    error = errno;
  }
  if (error == 0) return std::nullopt;
  if (is_folder) {
    return fmt::format("could not remove {}: {} (is the simulator running?)", path_text(path),
                       files::errno_text(error));
  }
  return fmt::format("could not remove {}: {}", path_text(path), files::errno_text(error));
}

// "a", "a and b", "a, b and c".
std::string spoken_list(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// What the page calls the product: its title in the cached library, else its slug.
std::string product_name(AppState& state, const std::string& slug) {
  const auto item = find_library_item(state, slug);
  return item && !item->product.title.empty() ? item->product.title : slug;
}

// A record that a vendor setup program made: this build never runs an uninstaller, and it finds no
// system uninstall entries, so each entry counts as already gone.
Status drop_installer_record(const InstalledProduct& record) {
  for (const auto& entry : record.uninstall) {
    log::info(log::target::install, "uninstall {}: {} is already gone", record.slug, entry);
  }
  if (auto dropped = remove_installed(record.slug); !dropped) return dropped;
  log::info(log::target::install, "uninstall {}: {} uninstaller(s) ran and their entries are gone", record.slug, 0);
  return {};
}

Outcome uninstall_product(commands::Context& context, const commands::Args& args) {
  const std::string& slug = args.text("slug");
  if (!try_register(context.state, slug)) return command_error("invalid", "that product is being installed right now");

  UninstallOutcome outcome{slug, {}, false, false, std::nullopt};
  {
    InProgressGuard registered(context.state, slug);
    // A release-feed app is removed by its own uninstaller, found through the system's entry.
    if (auto app = resolve_app_item(context.state, slug); std::holds_alternative<AppItem>(app)) {
      const shop::InstallSource& source = std::get<AppItem>(app).source;
      if (auto invalid = validate_install_source(source)) return command_error("io", std::move(*invalid));
      auto entry = context.runtime.run_blocking([&source] { return find_uninstall_entry(source.app); });
      if (!entry) return commands::io_error(entry.failure());
      if (!*entry) return command_error("io", fmt::format("{} is not installed on this PC", source.name));
      // An uninstaller is a Windows program, which this platform cannot start.
      return command_error("io", fmt::format("the uninstaller could not be started: {}", kNoWindowsPrograms));
    }
    // Held from reading the records until they are written: an install placing a name this
    // product shares meanwhile would otherwise find it removed after its record says it is there.
    // Taken on this task's thread, never the main one.
    const PlacementLock placing = lock_placements();
    // Every record: a name that another product placed in the same folder is that product's too.
    const auto records = load_installed();
    const auto found =
        std::find_if(records.begin(), records.end(), [&](const InstalledProduct& r) { return r.slug == slug; });
    if (found == records.end()) return command_error("io", "that product is not recorded as installed on this PC");
    const InstalledProduct* record = &*found;
    outcome.kind = record->kind;

    if (record->kind == "zip") {
      auto removed = context.runtime.run_blocking([&] { return remove_placed(*record, records); });
      if (!removed) return commands::io_error(removed.failure());
      if (!*removed) return commands::io_error(removed->failure());
      if (auto dropped = remove_installed(slug); !dropped) return commands::io_error(dropped.failure());
      log::info(log::target::install, "uninstall {}: zip removed", slug);
      if (const auto& kept = **removed; !kept.empty()) {
        outcome.note = kept_note(kept, [&](const std::string& owner) { return product_name(context.state, owner); });
        log::info(log::target::install, "uninstall {}: {}", slug, *outcome.note);
      }
      outcome.removed = true;
    } else if (record->kind == "installer" && !record->uninstall.empty()) {
      // Whether the program runs is always "no" here: no program of a setup record runs on this
      // system.
      if (auto dropped = drop_installer_record(*record); !dropped) return commands::io_error(dropped.failure());
      outcome.removed = true;
    } else {
      if (auto dropped = remove_installed(slug); !dropped) return commands::io_error(dropped.failure());
      log::info(log::target::install, "uninstall {}: {} record dropped; Windows owns the uninstall", slug,
                record->kind);
      outcome.opened_windows = context.shell.programs().open(kAppsAndFeatures).ok();
    }
    // The record is gone: a download kept for another try has no more use. The slug is still
    // registered, so no download of it runs.
    (void)context.runtime.run_blocking([&slug] { remove_kept_downloads(slug); });
  }
  // Only once the slug is free again, and only for what is really gone.
  if (outcome.removed) report::start_report(context, "remove", report::ReportProduct{slug, std::nullopt, std::nullopt});
  return json::to_json(outcome);
}

}  // namespace

Result<std::vector<SharedName>> remove_placed(const InstalledProduct& record,
                                              const std::vector<InstalledProduct>& records) {
  if (!record.target) return fail("the install record has no folder");
  const fs::path target(*record.target);
  // A folder that is not there is not a product that is gone: its disk may be disconnected, and
  // the record is all that will find the product again. Any other error is met at the first item.
  struct stat folder {};
  if (::stat(target.c_str(), &folder) == 0 ? !S_ISDIR(folder.st_mode) : already_gone(errno)) {
    return fail(fmt::format("{} is not there (is its disk connected?)", path_text(target)));
  }
  auto owners = other_owners_of(records, record.slug, target, record.placed);
  std::vector<SharedName> kept;
  for (const auto& name : record.placed) {
    if (!is_placeable_name(name)) {
      return fail(fmt::format("the install record names something the Manager will not touch ({})", name));
    }
    const fs::path item = target / name;
    if (const auto shared = owners.find(name); shared != owners.end()) {
      // Told only when it is there to be kept (or may be).
      struct stat own {};
      if (::lstat(item.c_str(), &own) == 0 || !already_gone(errno)) kept.push_back({name, shared->second});
      continue;
    }
    if (auto failed = remove_item(item)) return fail(std::move(*failed));
    if (auto failed = remove_item(target / (std::string(kReplacedPrefix) + name))) return fail(std::move(*failed));
  }
  return kept;
}

std::string kept_note(const std::vector<SharedName>& kept,
                      const std::function<std::string(const std::string& slug)>& name_of) {
  // Groups in the order their first name comes, each the names kept for one set of products.
  std::vector<std::pair<const std::vector<std::string>*, std::vector<std::string>>> groups;
  std::map<std::vector<std::string>, std::size_t> group_of;
  for (const SharedName& shared : kept) {
    const auto [at, added] = group_of.try_emplace(shared.owners, groups.size());
    if (added) groups.emplace_back(&at->first, std::vector<std::string>{});
    groups[at->second].second.push_back(shared.name);
  }
  std::string note;
  for (const auto& [owners, names] : groups) {
    std::vector<std::string> products;
    for (const std::string& owner : *owners) products.push_back(name_of(owner));
    if (!note.empty()) note += "; ";
    note += fmt::format("kept {}, which {} also placed", spoken_list(names), spoken_list(products));
  }
  return note;
}

std::vector<commands::Command> uninstall_commands() {
  return {
      {"uninstall_product", commands::Runs::Task, {commands::Arg{"slug", commands::ArgType::Text}}, uninstall_product}};
}

}  // namespace manager::install
