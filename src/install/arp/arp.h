// The system's uninstall entries of vendor apps and the "app" records of installed.json that
// follow them. This platform has no uninstall registry: no entry is ever found, so a stale "app"
// record is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/registry/registry.h"
#include "shop/records.h"

namespace manager {
struct AppState;
}

namespace manager::install {

// An app as the system's uninstall registry knows it.
struct UninstallEntry {
  std::string version;
  // The app's install folder.
  std::string dir;
};

// The app's uninstall entry; none on this platform.
std::optional<UninstallEntry> find_uninstall_entry(std::string_view app);

// Brings the slug's "app" record in step with the entry: without one, an "app" record goes; with
// one, the app is recorded as kind "app" at the entry's version. Records of other kinds are the
// Manager's own installs and are left alone. Reads and writes installed.json: blocking.
void sync_app_record(const std::string& slug, const std::optional<UninstallEntry>& entry,
                     const shop::InstallSource& source);

// A release-feed app of the library: its slug and install source.
using FeedApp = std::pair<std::string, shop::InstallSource>;

// The cached library's release-feed apps (items without a download that name an install source),
// copied under the cache's lock. Never fetches.
std::vector<FeedApp> collect_feed_apps(AppState& state);

// The installed-products step: each app whose source passes validate_install_source has its record
// brought in step (no entry here); then the records of installed.json. Blocking.
std::vector<InstalledProduct> sync_app_records(const std::vector<FeedApp>& apps);

}  // namespace manager::install
