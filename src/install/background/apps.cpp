/*
 * Seeds the apps state the page shows before the background updater's first pass, from the cached
 * library alone. background_pass reads apps_state and library_cache in separate with calls, builds
 * its entries from cloned items, and writes them back only if no pass has started or ended
 * meanwhile, then emits that snapshot. Release-feed items are listed first as not-installed, then
 * download items that are apps, marked installed when installed.json has a record.
 */
#include "install/background/apps.h"

#include <optional>

#include "install/registry/registry.h"
#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/util.h"
#include "platform/shell.h"

namespace manager::install {
namespace {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot be npos once first was found, so the length is at least 1: "  /S "
  // gives "/S".
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::vector<shop::LibraryItem> clone_library_items(const std::vector<shop::LibraryItem>& items) {
  // The records own all their data, so a copy shares nothing with the cache.
  return items;
}

bool is_app_item(const shop::LibraryItem& item) {
  // Quiet arguments made only of blanks, such as "  ", count as none.
  if (!item.download || !item.download->app || !is_app_name(*item.download->app)) return false;
  return item.download->quiet_args && !trim_blanks(*item.download->quiet_args).empty();
}

AppsState apps_state_snapshot(AppState& state) {
  return state.apps_state.copy();
}

json::Json apps_state_json(const AppsState& snapshot) {
  return json::to_json(snapshot);
}

void emit_apps_state(platform::Shell& shell, const AppsState& snapshot) {
  shell.emit(kAppsStateEvent, apps_state_json(snapshot));
}

AppsStateEntry app_item_entry(const shop::LibraryItem& item, std::uint64_t now) {
  AppsStateEntry entry;
  entry.slug = item.product.slug;
  entry.name = item.product.title;
  if (const auto record = find_installed(item.product.slug)) entry.installed = record->version;
  entry.latest = item.product.version;
  // The caller must pass an item with a download; is_app_item guarantees that here.
  entry.size = item.download->size;
  entry.at = now;
  return entry;
}

void background_pass(AppState& state, platform::Shell& shell) {
  // Tested before the work and again at the write.
  auto before_first_pass = [](const AppsState& a) { return !a.busy && !a.checked_at; };
  if (!state.apps_state.with(before_first_pass)) return;
  auto items = state.library_cache.with([](const std::optional<shop::Library>& cache) {
    return cache ? std::optional(clone_library_items(cache->items)) : std::nullopt;
  });
  if (!items) return;

  const std::uint64_t now = unix_now();
  std::vector<AppsStateEntry> list;
  for (const auto& item : *items) {
    // Feed items get no installed.json lookup here and are always not-installed, named by their
    // install source.
    if (item.download || !item.install) continue;
    AppsStateEntry entry;
    entry.slug = item.product.slug;
    entry.name = item.install->name;
    entry.status = "not-installed";
    entry.at = now;
    list.push_back(std::move(entry));
  }
  for (const auto& item : *items) {
    if (!is_app_item(item)) continue;
    AppsStateEntry entry = app_item_entry(item, now);
    // installed holds the record's version, latest the library's version.
    entry.status = entry.installed ? "installed" : "not-installed";
    list.push_back(std::move(entry));
  }

  // A pass that started or ended meanwhile knows better than this seed.
  const auto snapshot = state.apps_state.with([&](AppsState& a) -> std::optional<AppsState> {
    if (!before_first_pass(a)) return std::nullopt;
    const bool was_empty = a.apps.empty();
    a.apps = std::move(list);
    if (was_empty && !a.apps.empty()) {
      log::info(log::target::background, "background: {} feed app(s) named from this PC, before the first pass",
                a.apps.size());
    }
    return a;
  });
  // Emitted from the copy taken at the write; a dropped seed emits nothing.
  if (snapshot) emit_apps_state(shell, *snapshot);
}

}  // namespace manager::install
