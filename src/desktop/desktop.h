// The Manager as a desktop application: the setup hook that runs once the event loop is up, the
// main window's size and its close button, the tray icon and menu, a second launch, the watchdog
// that re-shows a window that failed to appear, and the desktop commands.
//
// Everything here talks to the platform interfaces only (platform/shell.h), so it runs the same
// under the real GTK shell and under a recording shell in tests. Unless said otherwise, functions
// run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "json/record.h"
#include "platform/shell.h"

namespace manager::desktop {

using commands::Context;

// The main window's size and place on its monitor.
struct Placement {
  double width = 0;  // logical
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  std::int32_t x = 0;  // physical
  std::int32_t y = 0;
};

// width = clamp(monitor width / scale - 32, 800, 1560), height = clamp(monitor height / scale -
// 32, 500, 960), the minimum at most 1120 by 720, centred with halves rounded away from zero.
Placement place_on_monitor(const platform::Monitor& monitor);

// True when any argument is exactly "--autostart".
bool started_at_login(std::span<const std::string> arguments);

// The marker that makes the next start show the window even when it came from login.
std::filesystem::path show_next_start_path();

platform::Window* main_window(Context& context);

// Unless quitting: clears kept_hidden, then shows, unminimises and focuses the main window.
void show_main_window(Context& context);

// Callable from any thread: queues a step that, unless quitting, hides, shows and focuses the
// main window.
void show_window_again(Context& context);

// Makes the tray icon "main" visible or invisible, creating it when it is wanted and missing.
Status build_tray(Context& context, bool on);

// The window-event hook. Answers true when the event is consumed (a close of the main window
// becomes a hide while the Manager is not quitting).
bool handle_window_event(Context& context, std::string_view label, platform::WindowEvent event);

void handle_tray_menu(Context& context, std::string_view item);
void handle_tray_click(Context& context, const platform::TrayClick& click);
void on_second_instance(Context& context);

// One round of the watchdog: how long it waits, and the seconds since its start it reports.
struct WatchRound {
  std::chrono::milliseconds wait;
  int after_seconds;
};
inline constexpr WatchRound kWatchRounds[] = {
    {std::chrono::seconds(1), 1}, {std::chrono::seconds(2), 3}, {std::chrono::seconds(5), 8}};

// Runs on the async runtime (blocking in its sleeps): after each round re-shows the main window
// when it is still hidden and the user did not hide it.
void watch_window_shown(Context& context, std::span<const WatchRound> rounds = kWatchRounds);

// What setup_app starts that other parts of the Manager provide.
struct SetupSeams {
  // The start-up update task (self-update, start report, background updater); started on the
  // async runtime as setup's last step. Empty until the self-update is built.
  std::function<void(Context&)> startup_update_task;
  std::span<const WatchRound> watch_rounds = kWatchRounds;
};

// The setup hook, once, right after the event loop starts.
void setup_app(Context& context, std::span<const std::string> arguments, const SetupSeams& seams);

struct DesktopState {
  bool start_with_windows = false;
  bool startup_blocked = false;
  bool startup_allowed = true;
  bool close_to_tray = false;
  bool desktop_shortcut = false;
  bool shortcut_allowed = false;
};

DesktopState read_desktop_state(Context& context);

struct AppInfo {
  std::string platform;
  std::string version;
  std::string shop_url;
  std::string data_dir;
  std::string log_file;
  bool debug = false;
  bool fixtures = false;
  bool dev_keys = false;
  bool staging = false;
  std::string pc_name;
  bool first_run = false;
};

AppInfo read_app_info(Context& context);

// app_info, setup_done, desktop_state, desktop_set_startup, desktop_set_tray,
// desktop_set_shortcut, open_folder, open_installed.
std::vector<commands::Command> desktop_commands();

}  // namespace manager::desktop

template <>
struct manager::json::Record<manager::desktop::DesktopState> {
  using D = manager::desktop::DesktopState;
  static constexpr auto fields = std::tuple{
      field("start_with_windows", &D::start_with_windows), field("startup_blocked", &D::startup_blocked),
      field("startup_allowed", &D::startup_allowed),       field("close_to_tray", &D::close_to_tray),
      field("desktop_shortcut", &D::desktop_shortcut),     field("shortcut_allowed", &D::shortcut_allowed),
  };
};

template <>
struct manager::json::Record<manager::desktop::AppInfo> {
  using A = manager::desktop::AppInfo;
  static constexpr auto fields = std::tuple{
      field("platform", &A::platform), field("version", &A::version),     field("shop_url", &A::shop_url),
      field("data_dir", &A::data_dir), field("log_file", &A::log_file),   field("debug", &A::debug),
      field("fixtures", &A::fixtures), field("dev_keys", &A::dev_keys),   field("staging", &A::staging),
      field("pc_name", &A::pc_name),   field("first_run", &A::first_run),
  };
};
