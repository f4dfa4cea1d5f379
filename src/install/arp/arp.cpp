/*
 * Keeps the "app" records of installed.json in step with the system's uninstall entries of
 * release-feed apps from the cached library. collect_feed_apps copies the candidates out of the
 * cache, sync_app_records runs sync_app_record for each valid source and then reloads
 * installed.json. find_uninstall_entry finds nothing here, so a run drops the "app" records of
 * valid feed apps and writes none.
 */
#include "install/arp/arp.h"

#include "install/feed/source.h"
#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/util.h"

namespace manager::install {

std::optional<UninstallEntry> find_uninstall_entry(std::string_view /*app*/) {
  return std::nullopt;
}

void sync_app_record(const std::string& slug, const std::optional<UninstallEntry>& entry,
                     const shop::InstallSource& source) {
  const auto record = find_installed(slug);
  if (!entry) {
    if (!record || record->kind != "app") return;
    // A failed write leaves the record for the next look; nothing depends on it being gone.
    if (auto removed = remove_installed(slug); !removed) return;
    log::info(log::target::background, "{}: {} is no longer installed; record dropped", slug, source.name);
    return;
  }
  // A record of another kind is left alone, as is an "app" record already at the entry's version
  // and folder; otherwise the record is rewritten with the current time as its install time.
  if (record && (record->kind != "app" || (record->version == entry->version && record->target == entry->dir))) return;
  InstalledProduct app;
  app.slug = slug;
  app.version = entry->version;
  app.kind = "app";
  app.target = entry->dir;
  app.path = entry->dir;
  app.installed_at = unix_now();
  app.app = source.app;
  if (auto written = upsert_installed(app); !written) return;
  log::info(log::target::background, "{}: {} {} recorded from its Add/Remove entry", slug, source.name, entry->version);
}

std::vector<FeedApp> collect_feed_apps(AppState& state) {
  return state.library_cache.with([](const std::optional<shop::Library>& cache) {
    std::vector<FeedApp> apps;
    if (!cache) return apps;
    for (const auto& item : cache->items) {
      if (!item.download && item.install) apps.emplace_back(item.product.slug, *item.install);
    }
    return apps;
  });
}

std::vector<InstalledProduct> sync_app_records(const std::vector<FeedApp>& apps) {
  for (const auto& [slug, source] : apps) {
    if (validate_install_source(source)) continue;
    sync_app_record(slug, std::nullopt, source);
  }
  return load_installed();
}

}  // namespace manager::install
