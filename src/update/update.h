// The Manager's own self-update: the update state the page shows, the check, the install with
// its restart, the start-up update task and the update commands.
//
// Locks: `update_lock` serialises checks and installs. The start-up task waits for it once; the
// commands and the periodic check only try it. `install_update` also takes `migration_lock`,
// waiting for a migration step that holds it. `update_status` is held only for single changes
// and copies; events leave after it is released and the page orders them by `seq`.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "json/result.h"
#include "platform/updater.h"
#include "update/status.h"

namespace manager::update {

using commands::Context;

inline constexpr std::string_view kUpdateStateEvent = "update-state";

// The rhythm of the start-up update task, in one place so that tests can shorten it.
struct Delays {
  // How long the check at start may take before the Manager starts without it.
  std::chrono::milliseconds feed_limit = std::chrono::seconds(8);
  // Between the later checks and heartbeat reports.
  std::chrono::milliseconds recheck_every = std::chrono::seconds(21'600);
};

// What the start-up task hands over to other parts once its own check is over. Each runs on the
// task's thread; an empty one is skipped.
struct StartupHooks {
  // Sends the `start` usage report and returns when it is done.
  std::function<void()> send_start_report;
  // Starts the background updater loop on the runtime and returns at once.
  std::function<void()> start_background_loop;
  // Sends the `heartbeat` usage report and returns when it is done.
  std::function<void()> send_heartbeat_report;
};

// Emits `update-state` with the copy to every page; a failure to emit is ignored.
void publish_update_state(platform::Shell& shell, const UpdateStatus& status);

UpdateStatus update_status_snapshot(AppState& state);

// The user's text for an updater failure, chosen by what failed: a signature that did not verify
// or signs another release, a server that could not be reached, or the updater's own words. Only a
// text from outside the updater is read for words that tell what it is.
std::string update_error_text(const platform::UpdateError& error);

// The most of the feed's release notes the Manager keeps and publishes in every `update-state`
// event; longer notes keep their first characters and end with an ellipsis, within this count.
inline constexpr std::size_t kMostNotesChars = 8'192;

// Removes what earlier installs left beside the program folder and logs it. The caller holds the
// update lock, or runs it before any command can start an install.
void remove_update_leftovers(Context& context);

// No update, an update, or the user's error text. The caller holds the update lock.
using CheckOutcome = Result<std::optional<platform::UpdateOffer>>;
CheckOutcome check_for_update(Context& context);

// Downloads, verifies and installs the update, then restarts into it. Returns only on failure,
// with the user's text. The caller holds the update lock.
std::string install_update(Context& context, const platform::UpdateOffer& update);

// The start-up update task: what earlier installs left removed, the check at start with its time
// limit, an install before anything else, the `start` report, the background updater, then a check
// and a heartbeat every `recheck_every` until the runtime stops. Run it as a task of its own on the
// runtime.
void startup_update_check(Context context, const StartupHooks& hooks, const Delays& delays = {});

// update_state, update_check, update_install.
std::vector<commands::Command> update_commands();

}  // namespace manager::update
