/*
 * Implements the desktop side: window placement, showing and hiding the main window, the tray
 * icon, window and tray events, the start-up watchdog and the setup hook. The shared state lives
 * in AppState atomics: quitting stops every re-show, kept_hidden marks a window hidden on purpose
 * (set by a close or a login start into the tray, cleared by show_main_window), and tray_on says
 * whether the tray is wanted. setup_app builds the tray, consumes the show-next-start marker,
 * sizes and shows the window, then spawns the watchdog and the start-up update task on the
 * runtime.
 */
#include "desktop/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "app/context.h"
#include "install/locations/settings.h"
#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "paths/paths.h"

namespace manager::desktop {
namespace {

constexpr std::string_view kTrayId = "main";
constexpr std::string_view kTrayOpen = "open";
constexpr std::string_view kTrayQuit = "quit";

platform::TrayDefinition tray_definition() {
  return platform::TrayDefinition{
      std::string(kTrayId),
      app::default_window_icon(),
      std::string(app::kProductName),
      {{std::string(kTrayOpen), fmt::format("Open {}", app::kProductName)}, {"", ""}, {std::string(kTrayQuit), "Quit"}},
  };
}

std::int32_t round_half_away(double value) {
  // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
  return static_cast<std::int32_t>(std::round(value));
}

}  // namespace

Placement place_on_monitor(const platform::Monitor& monitor) {
  const double s = monitor.scale;
  // Sizes are logical (physical divided by scale) while the position stays physical. A 2880 by
  // 1800 monitor at scale 2 and origin 0,0 gives 1408 by 868, minimum 1120 by 720, and x = (2880 -
  // 2816) / 2 = 32, y = (1800 - 1736) / 2 = 32.
  const double width = std::min(std::max(monitor.width / s - 32, 800.0), 1560.0);
  const double height = std::min(std::max(monitor.height / s - 32, 500.0), 960.0);
  Placement p;
  p.width = width;
  p.height = height;
  p.min_width = std::min(width, 1120.0);
  p.min_height = std::min(height, 720.0);
  // A width clamped up to 800 can exceed the monitor: at width 700 and scale 1 the offset is (700
  // - 800) / 2 = -50, left of the monitor's origin.
  p.x = monitor.x + round_half_away((monitor.width - width * s) / 2);
  p.y = monitor.y + round_half_away((monitor.height - height * s) / 2);
  return p;
}

bool started_at_login(std::span<const std::string> arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a == "--autostart"; });
}

std::filesystem::path show_next_start_path() {
  return paths::app_dir() / "show-next-start";
}

platform::Window* main_window(Context& context) {
  return context.shell.window(app::kMainWindow);
}

void show_main_window(Context& context) {
  // kept_hidden is cleared first so the window counts as meant to be visible; the results of show,
  // unminimise and focus are ignored.
  if (context.state.quitting.load()) return;
  context.state.kept_hidden.store(false);
  if (platform::Window* window = main_window(context)) {
    (void)window->show();
    (void)window->unminimise();
    (void)window->focus();
  }
}

void show_window_again(Context& context) {
  // The queued step captures the Context by reference, so the Context must outlive it.
  context.shell.run_on_main([&context] {
    // Checked again here: the Manager may have started quitting since the step was queued.
    if (context.state.quitting.load()) return;
    if (platform::Window* window = main_window(context)) {
      (void)window->hide();
      (void)window->show();
      (void)window->focus();
    }
  });
}

Status build_tray(Context& context, bool on) {
  // An existing icon is only toggled, never recreated; without one, turning off succeeds doing
  // nothing and turning on creates it.
  if (context.shell.has_tray(kTrayId)) return context.shell.set_tray_visible(kTrayId, on);
  if (!on) return {};
  return context.shell.add_tray(tray_definition());
}

bool handle_window_event(Context& context, std::string_view label, platform::WindowEvent event) {
  // False leaves the event to the shell: other windows, other events, and a close while quitting.
  if (label != app::kMainWindow || event != platform::WindowEvent::CloseRequested) return false;
  if (context.state.quitting.load()) return false;
  // Closing never ends the Manager, with or without a tray icon.
  context.state.kept_hidden.store(true);
  if (platform::Window* window = main_window(context)) (void)window->hide();
  return true;
}

void handle_tray_menu(Context& context, std::string_view item) {
  if (item == kTrayOpen)
    show_main_window(context);
  else if (item == kTrayQuit)
    context.shell.exit(0);
}

void handle_tray_click(Context& context, const platform::TrayClick& click) {
  // Only the left button's release shows the window; presses and other buttons are ignored.
  if (click.button == platform::MouseButton::Left && click.state == platform::ButtonState::Up) {
    show_main_window(context);
  }
}

void on_second_instance(Context& context) {
  show_main_window(context);
}

void watch_window_shown(Context& context, std::span<const WatchRound> rounds) {
  for (const WatchRound& round : rounds) {
    // A false from sleep_for ends the watchdog. Waits add up, so kWatchRounds checks at 1, 3 and 8
    // seconds, the after_seconds values.
    if (!context.runtime.sleep_for(round.wait)) return;
    if (context.state.quitting.load()) return;
    platform::Window* window = main_window(context);
    if (window == nullptr) return;
    // The user closed the window meanwhile: hidden on purpose.
    if (context.state.kept_hidden.load()) continue;
    auto visible = window->is_visible();
    // A failed visibility query skips the round like a visible window.
    if (!visible || *visible) continue;
    log::warn(log::target::desktop, "the window was still hidden {} s after start; showing it again",
              round.after_seconds);
    show_window_again(context);
  }
}

void setup_app(Context& context, std::span<const std::string> arguments, const SetupSeams& seams) {
  AppState& state = context.state;

  bool tray_added = false;
  // A tray that cannot be built clears tray_on, so a login start below minimises instead of hiding
  // into a missing tray.
  if (state.tray_on.load()) {
    if (auto built = build_tray(context, true); built) {
      tray_added = true;
    } else {
      log::warn(log::target::desktop, "the tray icon could not be added: {}", built.error());
      state.tray_on.store(false);
    }
  }

  // unlink tests for and removes the marker in one step, so it affects only this start; any
  // failure, a missing file included, counts as no marker.
  const bool marker_was_there = ::unlink(show_next_start_path().c_str()) == 0;

  if (platform::Window* window = main_window(context)) {
    // Both the query and a present monitor are needed; otherwise the window keeps its current size
    // and place.
    if (auto monitor = window->current_monitor(); monitor && monitor->has_value()) {
      const Placement p = place_on_monitor(**monitor);
      (void)window->set_min_size({p.min_width, p.min_height});
      (void)window->set_size({p.width, p.height});
      (void)window->set_position({p.x, p.y});
    }
    // A login start without the marker stays out of the way; every other start shows and focuses
    // the window and starts the watchdog.
    if (started_at_login(arguments) && !marker_was_there) {
      log::info(log::target::desktop, "started at login, {}", tray_added ? "in the system tray" : "minimized");
      if (tray_added) {
        // Nothing shows the window here; kept_hidden records that it is hidden on purpose until
        // the tray or a second launch shows it.
        state.kept_hidden.store(true);
      } else {
        (void)window->minimise();
        (void)window->show();
      }
    } else {
      (void)window->show();
      (void)window->focus();
      if (auto visible = window->is_visible(); visible && !*visible) {
        log::warn(log::target::desktop, "the window did not show at start; showing it again");
        show_window_again(context);
      }
      // The watchdog captures the Context by reference, which must outlive it, and uses the seams'
      // rounds, kWatchRounds by default.
      context.runtime.spawn([&context, rounds = seams.watch_rounds] { watch_window_shown(context, rounds); });
    }
  }

  const bool signed_in = state.session.with([](const auto& s) { return s.has_value(); });
  // A session already held at start counts as the setup done; a failure to record that is only
  // logged.
  if (signed_in && install::setup_pending()) {
    if (auto done = install::mark_setup_done(); !done) {
      log::warn(log::target::root, "settings: could not mark the first start's setup done: {}", done.error());
    }
  }

  // Spawned last, after the tray and window are set up; an empty function starts nothing.
  if (seams.startup_update_task) {
    context.runtime.spawn([&context, task = seams.startup_update_task] { task(context); });
  }
}

}  // namespace manager::desktop
