#include "install/placement/own_items.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "install/placement/lock.h"
#include "install/registry/registry.h"
#include "lib/files.h"
#include "lib/log.h"
#include "paths/paths.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

struct OwnItemsFile {
  std::vector<OwnItem> items;
};

}  // namespace
}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::OwnItemsFile> {
  using F = manager::install::OwnItemsFile;
  static constexpr auto fields = std::tuple{field("items", &F::items)};
};

namespace manager::install {
namespace {

// Serialises every read-modify-write of own-items.json inside the process.
std::mutex& own_items_lock() {
  static std::mutex lock;
  return lock;
}

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

// An item's folder and name as one text: folders as same_folder reads them ("/a/b/" is "/a/b").
std::string item_key(const OwnItem& item) {
  fs::path folder = fs::path(item.folder).lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder.string() + '\0' + item.name;
}

// The errors that say nothing stands at a path: it, or a folder on the way to it, is not there.
bool already_gone(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// The first failure of the walk below; its callback takes no context of its own, and one walk runs
// on one thread from start to end.
thread_local int walk_error = 0;

int delete_visited(const char* path, const struct stat* /*seen*/, int type, struct FTW* /*where*/) {
  const bool folder = type == FTW_DP || type == FTW_DNR;
  if ((folder ? ::rmdir(path) : ::unlink(path)) == 0) {
    placement_paused("deleting");
    return 0;
  }
  if (already_gone(errno)) return 0;
  int error = errno;
  if (type == FTW_DNR) {
    // A folder that could not be read is not empty: why it could not be read says more.
    if (DIR* dir = ::opendir(path))
      ::closedir(dir);
    else
      error = errno;
  }
  // The first failure is the cause; a folder that then cannot be removed only follows from it.
  if (walk_error == 0) walk_error = error;
  return 0;  // go on: delete as much as can be deleted
}

Result<std::vector<OwnItem>> load_locked() {
  auto text = files::read_file_if_present(own_items_path());
  if (!text) return text.failure();
  if (!*text) return std::vector<OwnItem>{};
  auto file = json::read_text<OwnItemsFile>(**text);
  if (!file) return fail(file.error());
  return std::move(file->items);
}

}  // namespace

fs::path own_items_path() {
  return paths::app_dir() / "own-items.json";
}

Result<std::vector<OwnItem>> load_own_items() {
  std::lock_guard guard(own_items_lock());
  return load_locked();
}

Status change_own_items(const std::vector<OwnItem>& add, const std::vector<OwnItem>& drop) {
  if (add.empty() && drop.empty()) return {};
  std::lock_guard guard(own_items_lock());
  // A file that cannot be read starts afresh; replace_state_file keeps it beside the new one.
  auto loaded = load_locked();
  std::vector<OwnItem> items = loaded ? std::move(loaded).value() : std::vector<OwnItem>{};
  // By key, so that a placement of many thousand items costs time near linear in them.
  std::set<std::string> dropped;
  for (const OwnItem& d : drop) dropped.insert(item_key(d));
  std::erase_if(items, [&](const OwnItem& item) { return dropped.contains(item_key(item)); });
  std::set<std::string> listed;
  for (const OwnItem& item : items) listed.insert(item_key(item));
  for (const OwnItem& item : add) {
    if (listed.insert(item_key(item)).second) items.push_back(item);
  }
  const fs::path path = own_items_path();
  const auto readable = [](std::string_view old) { return json::read_text<OwnItemsFile>(old).ok(); };
  if (Status saved = files::replace_state_file(path, files::temp_path(path, "json.tmp"),
                                               json::pretty(json::to_json(OwnItemsFile{std::move(items)})), readable,
                                               log::target::install);
      !saved) {
    return fail(
        fmt::format("could not note the Manager's own items in {}: {}", path.filename().string(), saved.error()));
  }
  return {};
}

std::set<std::string> own_names_in(const fs::path& folder) {
  std::set<std::string> names;
  auto items = load_own_items();
  if (!items) return names;
  // By the folder on disk: an item listed under a link's path is in the same folder as one listed
  // under the real path, and its name is just as taken.
  const FolderIdentity here = folder_identity(folder);
  for (const OwnItem& item : *items) {
    if (folder_identity(item.folder) == here) names.insert(item.name);
  }
  return names;
}

bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status delete_item(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (already_gone(errno)) return {};
    return fail(files::errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && !already_gone(errno)) return fail(files::errno_text(errno));
    placement_paused("deleting");
  } else {
    // Depth first and physical: contents before their folder, links removed as links. The walk
    // keeps at most 16 folders open and reopens the rest, so any depth is fine.
    walk_error = 0;
    if (::nftw(path.c_str(), delete_visited, 16, FTW_DEPTH | FTW_PHYS) < 0 && walk_error == 0 && !already_gone(errno)) {
      walk_error = errno;
    }
    if (walk_error != 0) return fail(files::errno_text(walk_error));
  }
  files::record_step("remove", path);
  return {};
}

std::vector<Stayed> delete_owed(const std::vector<OwnItem>& items) {
  std::vector<Stayed> stayed;
  std::vector<OwnItem> gone;
  for (const OwnItem& item : items) {
    if (Status deleted = delete_item(item.path()); !deleted) {
      log::warn(log::target::install, "could not delete all of {}: {}; it is tried again at the next start",
                path_text(item.path()), deleted.error());
      stayed.push_back({item, deleted.error()});
    } else {
      gone.push_back(item);
    }
  }
  // Once they are gone nothing is lost when this write fails: the next start finds nothing there.
  if (Status forgotten = change_own_items({}, gone); !forgotten) {
    log::warn(log::target::install, "{}", forgotten.error());
  }
  return stayed;
}

std::string free_own_name(const fs::path& folder, const std::string& base, std::set<std::string>& taken) {
  for (unsigned n = 1;; ++n) {
    std::string candidate = n == 1 ? base : fmt::format("{} ({})", base, n);
    if (taken.contains(candidate)) continue;
    struct stat st {};
    // A name that cannot even be looked at is answered: whatever uses it then says why it failed.
    if (::lstat((folder / candidate).c_str(), &st) != 0) {
      taken.insert(candidate);
      return candidate;
    }
  }
}

}  // namespace manager::install
