/*
 * Serves the page's apps commands: each handler takes the shared Context and the parsed Args and
 * answers with JSON or a CommandError, and apps_commands binds names, argument types and run modes
 * to them. The state commands copy or change `apps_state` under its lock, and apps_check runs a
 * whole updater pass before answering. app_status and app_launch resolve a release-feed app, read
 * its uninstall entry on the blocking runtime and combine it with the feed cache and the updater's
 * own entry. product_look and product_launch resolve a library item whose shop download names a
 * program.
 */
#include "install/background/commands.h"

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "install/arp/arp.h"
#include "install/background/apps.h"
#include "install/background/updater.h"
#include "install/feed/feed_cache.h"
#include "install/feed/manifest.h"
#include "install/feed/source.h"
#include "install/locations/settings.h"
#include "install/mod/in_progress.h"
#include "install/registry/registry.h"
#include "install/run/run.h"
#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/util.h"
#include "paths/paths.h"

namespace manager::install {
namespace {

using commands::Args;
using commands::command_error;
using commands::CommandError;
using commands::Context;
using commands::Outcome;

Outcome apps_state(Context& context, const Args& /*args*/) {
  return apps_state_json(apps_state_snapshot(context.state));
}

// The snapshot is read after update_apps_pass returns, so it holds the list this pass left; with
// `install` false the pass only decides statuses.
Outcome apps_check(Context& context, const Args& args) {
  // A pass already running makes this one do nothing; the answer then shows `busy`.
  update_apps_pass(context, args.boolean("install"));
  return apps_state_json(apps_state_snapshot(context.state));
}

Outcome apps_set_auto(Context& context, const Args& args) {
  const bool on = args.boolean("on");
  // The setting is saved first; when saving fails the in-memory `enabled` flag stays as it was and
  // nothing is emitted.
  if (auto saved = update_settings([on](Settings& s) { s.auto_update = on; }); !saved) {
    return commands::io_error(saved.failure());
  }
  log::info(log::target::background, "background updates {}", on ? "on" : "off");
  // The lambda returns a copy of the changed state, so the event and the answer carry the same
  // snapshot, and the emit happens after the lock is released.
  const AppsState snapshot = context.state.apps_state.with([on](AppsState& a) {
    a.enabled = on;
    return a;
  });
  emit_apps_state(context.shell, snapshot);
  return apps_state_json(snapshot);
}

// The folder the user chose for this slug, copied out under the `app_folders` lock; none when no
// choice is stored.
std::optional<std::string> chosen_folder(AppState& state, const std::string& slug) {
  return state.app_folders.with([&](const std::map<std::string, std::string>& folders) -> std::optional<std::string> {
    const auto it = folders.find(slug);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  });
}

// The release-manifest answer that app_status shows: a fresh one from the cache, else (when asked
// to) a new one from the feed, else the cache's answer of any age.
std::optional<FeedCacheEntry> manifest_answer(Context& context, const AppItem& app, bool ask_feed, bool& checked) {
  const std::string& slug = app.item.product.slug;
  if (auto fresh = feed_cache_get(context.state, slug, kFeedFreshSeconds)) {
    checked = true;
    return fresh;
  }
  // `checked` is true for a fresh cache entry or whenever the feed was asked, even if the feed
  // then failed and an old entry answers; with askFeed false and only an old entry, it stays
  // false.
  checked = ask_feed;
  if (ask_feed) {
    auto manifest = fetch_manifest(app.source.manifest, context.state.download_client);
    if (manifest) {
      const auto now = std::chrono::steady_clock::now();
      // Cached with a steady-clock time, so calls within kFeedFreshSeconds reuse this answer
      // without asking the feed.
      feed_cache_put(context.state, slug, manifest->version, manifest->size, now);
      return FeedCacheEntry{manifest->version, manifest->size, now};
    }
    log::warn(log::target::commands, "{}: the release feed did not answer: {}", slug, manifest.error());
  }
  // A skipped or failed feed falls back to a cache entry of any age; none when nothing was ever
  // cached for the slug.
  return feed_cache_get(context.state, slug, kFeedAnyAge);
}

Outcome app_status(Context& context, const Args& args) {
  const std::string& slug = args.text("slug");
  auto resolved = resolve_app_item(context.state, slug);
  if (auto* refused = std::get_if<CommandError>(&resolved)) return std::move(*refused);
  const AppItem& app = std::get<AppItem>(resolved);

  AppStatus status;
  status.slug = slug;
  status.name = app.source.name;
  status.installing = is_in_progress(context.state, slug);
  status.auto_update = auto_update_enabled();
  const auto folder = chosen_folder(context.state, slug);
  status.location_chosen = folder.has_value();
  // Without a chosen folder the target shown is the default support path, converted to UTF-8 with
  // lossy replacement.
  status.install_target = folder ? *folder : json::utf8_lossy(paths::support_path(app.source.app).string());

  // The source is validated before any uninstall lookup; an invalid one answers with a "shop"
  // error.
  if (auto invalid = validate_install_source(app.source)) return command_error("shop", std::move(*invalid));
  auto entry = context.runtime.run_blocking([&] {
    auto found = find_uninstall_entry(app.source.app);
    // The app record is synced on the same blocking task, whether or not an uninstall entry was
    // found.
    sync_app_record(slug, found, app.source);
    return found;
  });
  // The outer result fails only when the blocking task failed; an empty inner value means the app
  // has no uninstall entry.
  if (!entry) return commands::io_error(entry.failure());
  if (*entry) status.installed = InstalledApp{(*entry)->version, (*entry)->dir};
  // Nothing of a vendor app runs here, and its installer cannot move it to another folder.
  status.running = false;
  status.can_choose_location = false;

  const auto answer = manifest_answer(context, app, args.opt_boolean("askFeed").value_or(true), status.checked);
  if (answer) {
    status.latest = answer->version;
    status.size = answer->size;
  }
  // Needs both versions and a strictly greater latest by compare_versions: latest "1.3" over
  // installed "1.2" gives true, equal or missing versions give false.
  status.update_available =
      status.installed && status.latest && compare_versions(*status.latest, status.installed->version) > 0;
  // The updater's own entry for this slug, copied under the lock; none until a pass has listed it.
  status.keeper = context.state.apps_state.with([&](const AppsState& a) -> std::optional<AppsStateEntry> {
    for (const auto& e : a.apps) {
      if (e.slug == slug) return e;
    }
    return std::nullopt;
  });
  return json::to_json(status);
}

Outcome app_launch(Context& context, const Args& args) {
  const std::string& slug = args.text("slug");
  // Checked before any lookup, so an install registered as in progress refuses the launch at once.
  if (is_in_progress(context.state, slug))
    return command_error("invalid", "wait for this program's installation to finish");
  auto resolved = resolve_app_item(context.state, slug);
  if (auto* refused = std::get_if<CommandError>(&resolved)) return std::move(*refused);
  const AppItem& app = std::get<AppItem>(resolved);
  if (auto invalid = validate_install_source(app.source)) return command_error("shop", std::move(*invalid));

  auto entry = context.runtime.run_blocking([&] { return find_uninstall_entry(app.source.app); });
  if (!entry) return commands::io_error(entry.failure());
  if (!*entry) return command_error("invalid", fmt::format("{} is not installed on this PC", app.source.name));

  const auto program = app_program_path((*entry)->dir, app.source.app);
  const std::string shown = json::utf8_lossy(program.string());
  std::error_code ec;
  // The error_code overload does not throw; a check that errors returns false and is treated as a
  // missing program.
  if (!std::filesystem::exists(program, ec)) {
    return command_error(
        "io", fmt::format("{} is recorded as installed, but {} is missing; install it again", app.source.name, shown));
  }
  if (auto started = start_program(program); !started) {
    return command_error("io", fmt::format("{} could not be opened: {}", app.source.name, started.error()));
  }
  log::info(log::target::commands, "opened {}", shown);
  // A successful launch answers JSON null.
  return json::Json(nullptr);
}

// The product look of a library item whose shop download names a program.
std::variant<ProductLook, CommandError> resolve_product_app(Context& context, const std::string& slug) {
  auto item = find_library_item(context.state, slug);
  if (!item) return command_error("invalid", "that product is not in your library");
  // All three must hold: a download, an app name in it, and that name passing is_app_name;
  // otherwise the product is refused.
  if (!item->download || !item->download->app || !is_app_name(*item->download->app)) {
    return command_error("invalid", "the shop names no app for this product");
  }
  // The record is looked at, but this build takes no program path from it and runs no running
  // check: vendor programs are Windows programs.
  auto record = context.runtime.run_blocking([&slug] { return find_installed(slug); });
  if (!record) return commands::io_error(record.failure());
  // The look built here always carries running false and no exe.
  return ProductLook{slug, *item->download->app, false, std::nullopt};
}

Outcome product_look(Context& context, const Args& args) {
  auto look = resolve_product_app(context, args.text("slug"));
  if (auto* refused = std::get_if<CommandError>(&look)) return std::move(*refused);
  return json::to_json(std::get<ProductLook>(look));
}

Outcome product_launch(Context& context, const Args& args) {
  auto resolved = resolve_product_app(context, args.text("slug"));
  if (auto* refused = std::get_if<CommandError>(&resolved)) return std::move(*refused);
  const ProductLook& look = std::get<ProductLook>(resolved);
  // A look without a program path is refused as not installed, before anything is started.
  if (!look.exe) {
    return command_error(
        "invalid", fmt::format("{} is not installed on this PC, or its folder is gone; install it again", look.app));
  }
  if (auto started = start_program(*look.exe); !started) {
    return command_error("io", fmt::format("{} could not be opened: {}", look.app, started.error()));
  }
  log::info(log::target::commands, "opened {}", *look.exe);
  return json::Json(nullptr);
}

}  // namespace

// The names, argument lists and run modes the page calls by; app_status reads askFeed through
// opt_boolean with true as its default, so a call may leave it out.
std::vector<commands::Command> apps_commands() {
  using commands::Arg;
  using commands::ArgType;
  using commands::Runs;
  return {
      {"apps_state", Runs::AtOnce, {}, apps_state},
      {"apps_check", Runs::Task, {Arg{"install", ArgType::Boolean}}, apps_check},
      {"apps_set_auto", Runs::AtOnce, {Arg{"on", ArgType::Boolean}}, apps_set_auto},
      {"app_status", Runs::Task, {Arg{"slug", ArgType::Text}, Arg{"askFeed", ArgType::Boolean, true}}, app_status},
      {"app_launch", Runs::Task, {Arg{"slug", ArgType::Text}}, app_launch},
      {"product_look", Runs::Task, {Arg{"slug", ArgType::Text}}, product_look},
      {"product_launch", Runs::Task, {Arg{"slug", ArgType::Text}}, product_launch},
  };
}

}  // namespace manager::install
