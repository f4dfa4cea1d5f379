// The Manager's own items in destinations: a staging folder an install is writing, and what a
// placement or an uninstall set aside that is owed a deletion. Kept in `own-items.json` in the
// Manager's folder from before such an item is made until it is gone, so that a run cut short (a
// crash, a kill, a power cut) leaves nothing behind for good: the sweep at the next start finds
// them there. The Manager deletes only what this file or the placement journal names; an item in
// a destination that merely looks like one of its own (a user's ".darodevev-staging-x") is never
// touched.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/result.h"

namespace manager::install {

// A staging folder that an install is writing or placing from.
inline constexpr std::string_view kStagingItem = "staging";
// An item that is the Manager's own (set aside under a name of its own once the record no longer
// needs it) and waits to be deleted.
inline constexpr std::string_view kOwedDeletion = "delete";

struct OwnItem {
  std::string folder;
  // Its name in `folder`.
  std::string name;
  // The product it was made for.
  std::string slug;
  // kStagingItem or kOwedDeletion.
  std::string state;
  // The name it was set aside from (what the user knows it as), for messages; empty for staging.
  std::string of;

  std::filesystem::path path() const { return std::filesystem::path(folder) / name; }
  // An item owed a deletion that could not be set aside and stands under the name a record once
  // listed: only deleted while the placement lock is held, and only while no record lists it.
  bool under_own_name() const { return state == kOwedDeletion && name == of; }
};

std::filesystem::path own_items_path();

// The items the file lists; none when there is no file. A file that cannot be read is a failure,
// never "nothing owed": whoever meets it leaves every item where it stands.
Result<std::vector<OwnItem>> load_own_items();

// One read-modify-write of the file, serialised in the process: drops the items of `drop` (by
// folder and name) and adds those of `add`; flushed with its folder before it answers. A file that
// could not be read is kept beside the new one, never written over.
Status change_own_items(const std::vector<OwnItem>& add, const std::vector<OwnItem>& drop);

// The names that items listed in `folder` hold, so that a new staging folder or set-aside name
// never takes one that an owed deletion still means. An unreadable file answers none.
std::set<std::string> own_names_in(const std::filesystem::path& folder);

// Whether anything stands at `path`, its last part not followed: a dangling link counts, since
// renaming over it would lose it.
bool exists_here(const std::filesystem::path& path);

// What a deletion left behind, and why.
struct Stayed {
  OwnItem item;
  std::string why;
};

// Deletes what stands at `path`: a folder with everything in it, or a file or link (a link is
// removed itself, never followed). Goes on past what cannot be deleted, so that as little as
// possible stays, and answers the first failure's system text. Nothing there counts as deleted.
Status delete_item(const std::filesystem::path& path);

// Deletes each item (delete_item), then drops those that are gone from the file in one write;
// answers those that stayed, which stay listed so that a later start tries again. Never call it
// holding the placement lock: a large product takes seconds to delete.
std::vector<Stayed> delete_owed(const std::vector<OwnItem>& items);

// A free name in `folder` for an item the Manager makes: `base`, or `base` followed by " (2)",
// " (3)" and so on when something stands at it or `taken` holds it; the name is added to `taken`.
// Start `taken` with own_names_in(folder) for an item own-items.json will list, so that no name an
// owed deletion still means is ever taken again.
std::string free_own_name(const std::filesystem::path& folder, const std::string& base, std::set<std::string>& taken);

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::OwnItem> {
  using O = manager::install::OwnItem;
  static constexpr auto fields = std::tuple{
      field("folder", &O::folder),        field("name", &O::name), field("slug", &O::slug), field("state", &O::state),
      field("of", &O::of, Rule::Default),
  };
};
