// The background updater: one long-lived task that, every few hours, makes a pass over the
// library's apps, decides each one's status and, while background updates are on, installs a
// newer version through the install job. It publishes what it knows as `apps-state`.
//
// Threads and locks: the loop and every pass run on the runtime. A pass takes `apps_state`,
// `session`, `library_cache` and `in_progress` one at a time for a copy or a change, never across
// a wait (library fetch, install, sleep). `busy` in `apps_state` is the only guard against two
// passes at once: a pass that finds it set returns without changing or emitting anything.
#pragma once

#include <chrono>
#include <cstdint>

#include "commands/command.h"
#include "install/background/apps_state.h"
#include "install/registry/registry.h"
#include "json/result.h"

namespace manager::install {

// The loop's rhythm, in one place so that tests can shorten it.
struct BackgroundDelays {
  std::chrono::milliseconds first = std::chrono::seconds(12);
  std::chrono::milliseconds every = std::chrono::seconds(14'400);
  // While an app waits to be closed.
  std::chrono::milliseconds while_waiting = std::chrono::seconds(120);
};

// How old a cached library may be for a pass to use it (strictly younger than this).
inline constexpr std::int64_t kPassLibraryFreshSeconds = 1'500;

// Whether a pass may use a library fetched at `fetched_at` (one fetched "in the future" may).
bool pass_library_fresh(std::uint64_t fetched_at, std::uint64_t now);

// The sleep after a pass that left `state`: shorter while any app is "waiting".
std::chrono::milliseconds next_delay(const AppsState& state, const BackgroundDelays& delays);

// One pass; with `install` false it decides statuses without installing anything.
void update_apps_pass(commands::Context& context, bool install);

// The updater task: a pass after `first`, then one after each delay, until the runtime stops.
void background_loop(commands::Context context, const BackgroundDelays& delays = {});

// Starts background_loop on the runtime and returns at once (the start-up update task's hook).
void start_background_loop(commands::Context& context, const BackgroundDelays& delays = {});

// Settles an app's entry once its background install ended. Answers whether the slug's attempts
// are to be forgotten.
bool settle_update(AppsStateEntry& entry, const Result<InstalledProduct>& outcome);

}  // namespace manager::install
