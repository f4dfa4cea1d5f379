// What the Manager knows about the apps of the library, as the page sees it: the `apps-state`
// snapshot and event, which library items count as apps, and the seeding of the list from the
// library before the background updater's first pass.
//
// Locks: `apps_state` is held only to copy or change it; an event leaves after it is released,
// always with the snapshot taken under the lock just before.
#pragma once

#include <string_view>
#include <vector>

#include "install/background/apps_state.h"
#include "json/record.h"
#include "shop/records.h"

namespace manager {
struct AppState;
namespace platform {
class Shell;
}
}  // namespace manager

namespace manager::install {

inline constexpr std::string_view kAppsStateEvent = "apps-state";

// A deep copy of library items, for whoever copies them out of the library cache.
std::vector<shop::LibraryItem> clone_library_items(const std::vector<shop::LibraryItem>& items);

// A library item whose download names an app (a valid app name) with unattended setup arguments
// that are not blank.
bool is_app_item(const shop::LibraryItem& item);

AppsState apps_state_snapshot(AppState& state);

// An app item's entry before its status is decided: slug, title, installed and shop versions,
// download size and the time.
AppsStateEntry app_item_entry(const shop::LibraryItem& item, std::uint64_t now);
// Keys enabled, checked_at, busy, apps; each entry slug, name, installed, latest, size, status,
// message, at; absent values as null.
json::Json apps_state_json(const AppsState& snapshot);
// Emits `apps-state` with the snapshot; a failure to emit is ignored.
void emit_apps_state(platform::Shell& shell, const AppsState& snapshot);

// Seeds the list from the cached library (release-feed apps first, then app items, each with its
// installed version) while no pass has started or ended. Blocking: reads installed.json.
void background_pass(AppState& state, platform::Shell& shell);

}  // namespace manager::install
