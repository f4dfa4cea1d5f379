#include "install/background/updater.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "install/background/apps.h"
#include "install/background/attempts.h"
#include "install/download/download.h"
#include "install/locations/settings.h"
#include "install/mod/in_progress.h"
#include "install/mod/job.h"
#include "install/run/run.h"
#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/util.h"
#include "report/report.h"
#include "shop/client.h"
#include "shop/library.h"

namespace manager::install {
namespace {

using commands::Context;

// The install road's failure when the app was open; the app then waits to be closed.
constexpr std::string_view kOpenSuffix = "is open; close it and try again";

std::optional<std::string> session_token(AppState& state) {
  return state.session.with([](const std::optional<session::Session>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return s->token;
  });
}

// Publishes a change made under the lock with the snapshot taken there.
template <class F>
void change_and_emit(Context& context, F&& change) {
  const AppsState snapshot = context.state.apps_state.with([&](AppsState& a) {
    change(a);
    return a;
  });
  emit_apps_state(context.shell, snapshot);
}

// Signed out, or the library could not be read: the list stays unless nobody is signed in.
void end_without_library(Context& context, bool auto_update) {
  const bool signed_in = session_token(context.state).has_value();
  change_and_emit(context, [&](AppsState& a) {
    a.busy = false;
    a.enabled = auto_update;
    if (!signed_in) {
      a.apps.clear();
      a.checked_at = unix_now();
    }
  });
}

// The library's items: the cache while it is younger than the limit, else a new fetch that
// replaces it. None when it could not be read.
std::optional<std::vector<shop::LibraryItem>> library_items(Context& context, const std::string& token) {
  const std::uint64_t now = unix_now();
  auto cached = context.state.library_cache.with(
      [&](const std::optional<shop::Library>& cache) -> std::optional<std::vector<shop::LibraryItem>> {
        if (!cache || !pass_library_fresh(cache->fetched_at, now)) return std::nullopt;
        return clone_library_items(cache->items);
      });
  if (cached) return cached;
  auto fetched = shop::fetch_library(context.state, token);
  if (!fetched) {
    log::warn(log::target::background, "background: the library could not be read: {}",
              shop::shop_error_text(fetched.error()));
    return std::nullopt;
  }
  auto items = clone_library_items(fetched->items);
  context.state.library_cache.set(std::move(fetched).value());
  return items;
}

// Installs the app item again in the background and settles its entry.
void run_update(Context& context, const shop::LibraryItem& item, AppsStateEntry& entry, std::uint64_t now,
                const std::string& token) {
  AppState& state = context.state;
  const std::string& slug = entry.slug;
  const std::string latest = entry.latest.value_or("");
  entry.status = "updating";
  // Registered before anything is announced: an install the user started after the in-progress
  // check keeps its slug (and its cancel flag) to itself, and shows here as that install.
  auto cancel = try_register(state, slug);
  if (!cancel) return;
  entry.message = fmt::format("installing version {}", latest);
  entry.at = now;
  change_and_emit(context, [&](AppsState& a) {
    std::erase_if(a.apps, [&](const AppsStateEntry& e) { return e.slug == slug; });
    a.apps.push_back(entry);
  });
  record_attempt(slug, latest, now);
  const std::string installed = entry.installed.value_or("");
  log::info(log::target::background, "background: {} {} -> {} ({} is closed)", entry.name, installed, latest,
            entry.name);

  JobEnvironment env = job_environment(context, item, token, *cancel);
  env.background = true;
  const auto outcome = dispatch_install(env);
  unregister(state, slug);

  if (outcome)
    report::report_install_outcome(context, slug, entry.installed, *outcome);
  else
    report::report_install_outcome(context, slug, entry.installed, outcome.error());
  if (settle_update(entry, outcome)) clear_attempts(slug);
}

// A check that fails to complete counts as not running.
bool app_running(Context& context, const std::string& app) {
  const auto running = context.runtime.run_blocking([&app] { return app_is_running(app); });
  return running && *running;
}

// Decides one app item's entry, installing its newer version when this pass may.
AppsStateEntry handle_app_item(Context& context, const shop::LibraryItem& item, bool may_install) {
  const std::uint64_t now = unix_now();
  AppsStateEntry entry = app_item_entry(item, now);

  if (!entry.installed) {
    entry.status = "not-installed";
  } else if (!entry.latest || *entry.latest == *entry.installed) {
    // Plain text: "1.2" and "1.2.0" differ, and the shop's version is the one to have.
    entry.status = "current";
  } else if (!may_install) {
    entry.status = "available";
  } else if (is_in_progress(context.state, entry.slug)) {
    entry.status = "updating";
  } else if (is_held_back(load_attempts(), entry.slug, *entry.latest, now)) {
    entry.status = "held";
    entry.message =
        fmt::format("version {} did not install after three tries; the Manager tries again tomorrow", *entry.latest);
  } else if (app_running(context, *item.download->app)) {
    entry.status = "waiting";
    entry.message = fmt::format("version {} installs when {} is closed", *entry.latest, entry.name);
  } else if (const auto token = session_token(context.state); !token) {
    entry.status = "available";
  } else {
    run_update(context, item, entry, now, *token);
  }
  return entry;
}

}  // namespace

bool pass_library_fresh(std::uint64_t fetched_at, std::uint64_t now) {
  return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(fetched_at) < kPassLibraryFreshSeconds;
}

std::chrono::milliseconds next_delay(const AppsState& state, const BackgroundDelays& delays) {
  const bool waiting =
      std::any_of(state.apps.begin(), state.apps.end(), [](const AppsStateEntry& e) { return e.status == "waiting"; });
  return waiting ? delays.while_waiting : delays.every;
}

bool settle_update(AppsStateEntry& entry, const Result<InstalledProduct>& outcome) {
  entry.at = unix_now();
  const std::string latest = entry.latest.value_or("");
  if (outcome) {
    entry.installed = outcome->version;
    entry.status = "updated";
    entry.message = fmt::format("updated to version {}", outcome->version);
    log::info(log::target::background, "background: {} updated to {}", entry.name, outcome->version);
    return true;
  }
  const std::string& error = outcome.error();
  if (error.ends_with(kOpenSuffix)) {
    entry.status = "waiting";
    entry.message = fmt::format("version {} installs when {} is closed", latest, entry.name);
    return true;
  }
  if (error == "cancelled") {
    // The attempt stays counted: a stopped update is still a try.
    entry.status = "available";
    entry.message = "the update was stopped";
    return false;
  }
  entry.status = "failed";
  entry.message = error;
  log::warn(log::target::background, "background: {} {} did not install: {}", entry.name, latest, error);
  return false;
}

void update_apps_pass(Context& context, bool install) {
  AppState& state = context.state;
  const auto started = state.apps_state.with([](AppsState& a) -> std::optional<AppsState> {
    if (a.busy) return std::nullopt;
    a.busy = true;
    return a;
  });
  if (!started) return;
  emit_apps_state(context.shell, *started);

  const bool auto_update = auto_update_enabled();
  const auto token = session_token(state);
  if (!token) return end_without_library(context, auto_update);
  const auto items = library_items(context, *token);
  if (!items) return end_without_library(context, auto_update);

  std::vector<AppsStateEntry> apps;
  for (const auto& item : *items) {
    if (is_app_item(item)) apps.push_back(handle_app_item(context, item, auto_update && install));
  }
  change_and_emit(context, [&](AppsState& a) {
    a.apps = std::move(apps);
    a.checked_at = unix_now();
    a.busy = false;
    a.enabled = auto_update;
  });
}

namespace {

std::chrono::milliseconds next_delay_after_pass(AppState& state, const BackgroundDelays& delays) {
  return state.apps_state.with([&](const AppsState& a) { return next_delay(a, delays); });
}

}  // namespace

void background_loop(Context context, const BackgroundDelays& delays) {
  if (!context.runtime.sleep_for(delays.first)) return;
  for (;;) {
    update_apps_pass(context, true);
    if (!context.runtime.sleep_for(next_delay_after_pass(context.state, delays))) return;
  }
}

void start_background_loop(Context& context, const BackgroundDelays& delays) {
  context.runtime.spawn([context, delays] { background_loop(context, delays); });
}

}  // namespace manager::install
