#include "update/update.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>

#include "lib/app_state.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/util.h"
#include "paths/paths.h"
#include "platform/shell.h"

namespace manager::update {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kShowNextStart = "show-next-start";
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

constexpr std::string_view kSignatureText = "the update's signature did not verify, so it was not installed";
constexpr std::string_view kUnreachableText = "could not reach the update server: {}";
constexpr std::string_view kTooLateText =
    "the update server did not answer in time; the Manager asks again when it next opens";
constexpr std::string_view kBusyText = "an update operation is already in progress";
constexpr std::string_view kLatestText = "this is already the latest version";

// Words that tell what a failure from outside the updater is; the updater's own failures say it.
constexpr std::string_view kSignatureWords[] = {"signature", "minisign"};
constexpr std::string_view kNetworkWords[] = {"dns", "connect", "timed out", "network"};

// The notes as the Manager keeps them: within kMostNotesChars, an ellipsis where they were cut.
std::optional<std::string> kept_notes(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  std::string kept = first_chars(*notes, kMostNotesChars);
  if (kept.size() == notes->size()) return kept;
  kept = first_chars(kept, kMostNotesChars - 1);
  kept += "…";
  return kept;
}

// One change of the update state: made under its mutex with `seq` raised by one, published after.
template <class F>
void change(Context& context, F&& edit) {
  const UpdateStatus copy = context.state.update_status.with([&](UpdateStatus& s) {
    edit(s);
    ++s.seq;
    return s;
  });
  publish_update_state(context.shell, copy);
}

void set_holding(Context& context, bool holding) {
  change(context, [&](UpdateStatus& s) { s.holding = holding; });
}

// A result of the updater's check, published as the state it leads to.
CheckOutcome settle_check(Context& context, std::uint64_t checked_at,
                          platform::UpdateResult<std::optional<platform::UpdateOffer>> answer) {
  if (!answer) {
    log::warn(log::target::update, "update check failed: {}", answer.error().text);
    std::string text = update_error_text(answer.error());
    change(context, [&](UpdateStatus& s) {
      s.status = "error";
      s.message = text;
      s.checked_at = checked_at;
    });
    return fail(std::move(text));
  }
  if (!answer->has_value()) {
    change(context, [&](UpdateStatus& s) {
      s.status = "up-to-date";
      s.version.reset();
      s.notes.reset();
      s.checked_at = checked_at;
    });
    return std::optional<platform::UpdateOffer>();
  }
  platform::UpdateOffer& offer = **answer;
  offer.notes = kept_notes(offer.notes);
  log::info(log::target::update, "update: {} is available (running {})", offer.version, kCurrentVersion);
  change(context, [&](UpdateStatus& s) {
    s.status = "available";
    s.version = offer.version;
    s.notes = offer.notes;
    s.checked_at = checked_at;
  });
  return std::optional<platform::UpdateOffer>(std::move(offer));
}

void start_checking(Context& context) {
  change(context, [](UpdateStatus& s) {
    s.status = "checking";
    s.message.reset();
  });
}

// The check with a time limit. None when the limit passed first: the updater's request is told
// to stop and whatever it answers later is dropped, so only "checking" stays published.
std::optional<CheckOutcome> check_within(Context& context, std::chrono::milliseconds limit) {
  start_checking(context);
  const std::uint64_t checked_at = unix_now();
  std::stop_source stop;
  platform::Updater& updater = context.shell.updater();
  auto answer = context.runtime.spawn_blocking([&updater, token = stop.get_token()] { return updater.check(token); });
  if (answer.wait_for(limit) != std::future_status::ready) {
    stop.request_stop();
    return std::nullopt;
  }
  return settle_check(context, checked_at, answer.get());
}

// The body of update_check, also run by the start-up task's periodic check: gives way when the
// update lock is taken. Answers the state as it then is.
UpdateStatus check_if_free(Context& context) {
  {
    std::unique_lock lock(context.state.update_lock, std::try_to_lock);
    if (lock.owns_lock()) (void)check_for_update(context);
  }
  return update_status_snapshot(context.state);
}

// The main window exists, reports itself visible and does not report itself minimised.
bool main_window_shown(platform::Shell& shell) {
  platform::Window* window = shell.window(kMainWindow);
  if (window == nullptr) return false;
  const auto visible = window->is_visible();
  const auto minimised = window->is_minimised();
  return visible && *visible && !(minimised && *minimised);
}

// Makes the restarted Manager show its window even though this process started at login.
// A link planted at the name is replaced, never written through; a failure only costs the shown
// window, so the restart goes on, and the log says which file could not be written.
void write_show_next_start() {
  const std::filesystem::path path = paths::app_dir() / kShowNextStart;
  if (auto written = files::replace_file(path, files::temp_path(path, "tmp"), ""); !written) {
    log::warn(log::target::update, "could not write {}: {}", path.string(), written.error());
  }
}

// What a failed download or install leaves: the error state, published, and its text. The user's
// text may say less than the updater's own (a signature refusal), which the log keeps.
std::string failed(Context& context, std::string_view version, const platform::UpdateError& error) {
  log::warn(log::target::update, "update: {} was not installed: {}", version, error.text);
  std::string text = update_error_text(error);
  change(context, [&](UpdateStatus& s) {
    s.status = "error";
    s.message = text;
  });
  return text;
}

}  // namespace

void publish_update_state(platform::Shell& shell, const UpdateStatus& status) {
  shell.emit(kUpdateStateEvent, json::to_json(status));
}

UpdateStatus update_status_snapshot(AppState& state) {
  return state.update_status.copy();
}

std::string update_error_text(const platform::UpdateError& error) {
  using platform::UpdateFault;
  switch (error.fault) {
    case UpdateFault::Signature: return std::string(kSignatureText);
    case UpdateFault::Unreachable: return fmt::format(fmt::runtime(kUnreachableText), error.text);
    case UpdateFault::Stated: return error.text;
    case UpdateFault::Outside: break;
  }
  std::string lower(error.text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto holds = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (std::any_of(std::begin(kSignatureWords), std::end(kSignatureWords), holds)) return std::string(kSignatureText);
  if (std::any_of(std::begin(kNetworkWords), std::end(kNetworkWords), holds)) {
    return fmt::format(fmt::runtime(kUnreachableText), error.text);
  }
  return error.text;
}

void remove_update_leftovers(Context& context) {
  auto removed = context.shell.updater().remove_leftovers();
  if (!removed) {
    log::warn(log::target::update, "update: {}", removed.error());
    return;
  }
  for (const auto& path : *removed) {
    log::info(log::target::update, "update: removed {}, left by an earlier update", path.string());
  }
}

CheckOutcome check_for_update(Context& context) {
  start_checking(context);
  const std::uint64_t checked_at = unix_now();
  return settle_check(context, checked_at, context.shell.updater().check(std::stop_token()));
}

std::string install_update(Context& context, const platform::UpdateOffer& update) {
  std::unique_lock migration(context.state.migration_lock);
  change(context, [&](UpdateStatus& s) {
    s.status = "downloading";
    s.version = update.version;
    s.received = 0;
    s.total.reset();
    s.message.reset();
  });

  // The updater may call from any thread; the pacing lock is taken before the state's own.
  std::mutex pacing;
  std::uint64_t received = 0;
  Clock::time_point last_progress = Clock::now();
  const auto on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    std::optional<UpdateStatus> progress;
    {
      std::lock_guard lock(pacing);
      received += chunk;
      const auto now = Clock::now();
      if (now - last_progress < kProgressEvery) return;
      last_progress = now;
      progress = context.state.update_status.with([&](UpdateStatus& s) {
        s.received = received;
        s.total = total;
        ++s.seq;
        return s;
      });
    }
    publish_update_state(context.shell, *progress);
  };
  auto package = context.shell.updater().download(update, on_chunk);
  if (!package) return failed(context, update.version, package.error());

  const std::uint64_t bytes = package->bytes.size();
  change(context, [&](UpdateStatus& s) {
    s.status = "installing";
    s.received = bytes;
    s.total = bytes;
  });
  log::info(log::target::update, "update: installing {}", update.version);

  context.state.quitting.store(true);
  if (main_window_shown(context.shell) && context.shell.started_at_login()) write_show_next_start();

  const Status installed = context.shell.updater().install(*package);
  if (!installed) {
    context.state.quitting.store(false);
    return failed(context, update.version, {platform::UpdateFault::Stated, installed.error()});
  }
  // The restart answers only when it could not start the new program; the new one is in place
  // then, but this process goes on as before.
  const Status restarted = context.shell.restart();
  context.state.quitting.store(false);
  return failed(context, update.version, {platform::UpdateFault::Outside, restarted.error()});
}

void startup_update_check(Context context, const StartupHooks& hooks, const Delays& delays) {
  {
    std::unique_lock lock(context.state.update_lock);
    // Before the check, so that no install of this process is under way: an earlier run cut short
    // while installing, or killed before it removed the program it replaced, left it beside.
    remove_update_leftovers(context);
    const auto outcome = check_within(context, delays.feed_limit);
    if (!outcome) {
      log::warn(log::target::update, "update: the feed did not answer within {} s; starting without it",
                std::chrono::duration<double>(delays.feed_limit).count());
      change(context, [](UpdateStatus& s) {
        s.status = "error";
        s.message = std::string(kTooLateText);
      });
    } else if (!*outcome) {
      // The check published its error.
    } else if (!outcome->value()) {
      log::info(log::target::update, "update: {} is the newest build", kCurrentVersion);
    } else {
      const platform::UpdateOffer& offer = *outcome->value();
      log::info(log::target::update, "update: installing {} before anything else", offer.version);
      const std::string text = install_update(context, offer);
      log::warn(log::target::update, "update: the launch install did not finish: {}", text);
    }
    set_holding(context, false);
  }
  if (hooks.send_start_report) hooks.send_start_report();
  if (hooks.start_background_loop) hooks.start_background_loop();
  while (context.runtime.sleep_for(delays.recheck_every)) {
    (void)check_if_free(context);
    if (hooks.send_heartbeat_report) hooks.send_heartbeat_report();
  }
}

std::vector<commands::Command> update_commands() {
  using commands::Args;
  using commands::Outcome;
  using commands::Runs;
  return {
      {"update_state",
       Runs::AtOnce,
       {},
       [](Context& context, const Args&) -> Outcome { return json::to_json(update_status_snapshot(context.state)); }},
      {"update_check",
       Runs::Task,
       {},
       [](Context& context, const Args&) -> Outcome { return json::to_json(check_if_free(context)); }},
      {"update_install",
       Runs::Task,
       {},
       [](Context& context, const Args&) -> Outcome {
         std::unique_lock lock(context.state.update_lock, std::try_to_lock);
         if (!lock.owns_lock()) return commands::command_error("io", std::string(kBusyText));
         change(context, [](UpdateStatus& s) {
           s.holding = true;
           s.status = "checking";
         });
         std::string text;
         if (auto found = check_for_update(context); !found) {
           text = found.error();
         } else if (!found->has_value()) {
           text = std::string(kLatestText);
         } else {
           text = install_update(context, **found);
         }
         set_holding(context, false);
         return commands::command_error("io", std::move(text));
       }},
  };
}

}  // namespace manager::update
