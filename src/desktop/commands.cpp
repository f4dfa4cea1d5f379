/*
 * Implements the desktop commands and the two readers behind desktop_state and app_info. Each body
 * takes the Context and checked Args, acts through the shell's services or the install settings,
 * and answers a JSON value or a CommandError. Failures of internal steps become kind "io", an
 * unknown choice or product kind "invalid". The three desktop_set_ commands answer with a fresh
 * read_desktop_state, so the page sees what actually took effect; only desktop_set_shortcut runs
 * as a task.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "app/context.h"
#include "desktop/desktop.h"
#include "install/locations/settings.h"
#include "install/registry/registry.h"
#include "lib/app_state.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "paths/paths.h"
#include "platform/system_programs.h"

namespace manager::desktop {
namespace {

using commands::Args;
using commands::command_error;
using commands::Outcome;
using commands::Runs;

constexpr const char* kShortcutsElsewhere = "desktop shortcuts can be changed in the installed Windows Manager";

// Success answers JSON null; a failure names the path and carries the programs service's error
// text.
Outcome open_path(Context& context, const std::filesystem::path& path) {
  if (auto opened = context.shell.programs().open(path.string()); !opened) {
    return command_error("io", fmt::format("could not open {}: {}", path.string(), opened.error()));
  }
  return json::Json(nullptr);
}

Outcome app_info(Context& context, const Args& /*args*/) {
  return json::to_json(read_app_info(context));
}

Outcome setup_done(Context& /*context*/, const Args& /*args*/) {
  if (auto done = install::mark_setup_done(); !done) return commands::io_error(done.failure());
  log::info(log::target::commands, "first-start setup done");
  return json::Json(nullptr);
}

Outcome desktop_state(Context& context, const Args& /*args*/) {
  return json::to_json(read_desktop_state(context));
}

Outcome desktop_set_startup(Context& context, const Args& args) {
  auto& service = context.shell.login_items();
  // The answer reads the state back from the login service instead of echoing "on".
  const Status changed = args.boolean("on") ? service.enable() : service.disable();
  if (!changed) return commands::io_error(changed.failure());
  return json::to_json(read_desktop_state(context));
}

Outcome desktop_set_tray(Context& context, const Args& args) {
  // Turning on builds the icon first and only then saves the setting and sets tray_on, so a failed
  // icon leaves everything off. Turning off clears tray_on before the save, so it reads false even
  // if the save fails; a failed icon removal is only logged.
  AppState& state = context.state;
  if (args.boolean("on")) {
    if (auto built = build_tray(context, true); !built) {
      return command_error("io", fmt::format("the tray icon could not be added: {}", built.error()));
    }
    if (auto saved = install::set_tray_setting(true); !saved) return commands::io_error(saved.failure());
    state.tray_on.store(true);
    log::info(log::target::desktop, "close to the system tray {}", "on");
  } else {
    state.tray_on.store(false);
    if (auto saved = install::set_tray_setting(false); !saved) return commands::io_error(saved.failure());
    if (auto built = build_tray(context, false); !built) {
      log::warn(log::target::desktop, "the tray icon could not be removed: {}", built.error());
    }
    // Without a tray icon a hidden window could not be reached any more.
    if (platform::Window* window = main_window(context)) {
      // A failed visibility query does nothing; only a window known to be hidden is shown.
      if (auto visible = window->is_visible(); visible && !*visible) show_main_window(context);
    }
    log::info(log::target::desktop, "close to the system tray {}", "off");
  }
  return json::to_json(read_desktop_state(context));
}

Outcome desktop_set_shortcut(Context& context, const Args& /*args*/) {
  // The change is the blocking pool's work; on this system it always refuses.
  auto change = context.runtime.spawn_blocking([]() -> Status { return fail(kShortcutsElsewhere); });
  const Status changed = change.get();
  if (!changed) {
    return command_error("io", fmt::format("could not change the desktop shortcut: {}", changed.error()));
  }
  return json::to_json(read_desktop_state(context));
}

Outcome open_folder(Context& context, const Args& args) {
  const std::string& which = args.text("which");
  if (which == "data") {
    const auto dir = paths::app_dir();
    std::error_code ec;
    // create_directories also succeeds when the folder exists, so the data folder is created on
    // first use; its error code is turned into text by files::errno_text.
    std::filesystem::create_directories(dir, ec);
    if (ec) return command_error("io", files::errno_text(ec.value()));
    return open_path(context, dir);
  }
  // The log file is opened as it is, without being created; any "which" other than "data" or "log"
  // is an invalid error.
  if (which == "log") return open_path(context, paths::log_file_path());
  return command_error("invalid", "unknown folder");
}

Outcome open_installed(Context& context, const Args& args) {
  const auto record = install::find_installed(args.text("slug"));
  if (!record) return command_error("invalid", "not installed by the Manager");
  if (!record->target) return command_error("invalid", "its own setup program chose where it went");
  const std::filesystem::path folder = *record->target;
  // When exactly one item was placed and it is a folder, that folder is opened: target /Apps with
  // placed ["Tool"] opens /Apps/Tool if it is a directory, else /Apps. A stat error counts as not
  // a directory.
  if (record->placed.size() == 1) {
    const auto inner = folder / record->placed.front();
    std::error_code ec;
    if (std::filesystem::is_directory(inner, ec)) return open_path(context, inner);
  }
  return open_path(context, folder);
}

}  // namespace

// A failing is_enabled query reads as false rather than an error; the other fields keep their
// defaults (startup_allowed true, the rest false).
DesktopState read_desktop_state(Context& context) {
  DesktopState d;
  auto registered = context.shell.login_items().is_enabled();
  d.start_with_windows = registered && *registered;
  d.close_to_tray = context.state.tray_on.load();
  return d;
}

AppInfo read_app_info(Context& context) {
  AppInfo info;
  // debug, dev_keys and staging keep their false defaults.
  info.platform = "macos";
  info.version = std::string(app::kVersion);
  info.shop_url = context.state.base_url;
  info.data_dir = paths::app_dir().string();
  info.log_file = paths::log_file_path().string();
  info.fixtures = context.state.fixtures;
  info.pc_name = platform::computer_name(context.shell.programs());
  // first_run needs both a pending setup and no session.
  const bool signed_out = context.state.session.with([](const auto& s) { return !s.has_value(); });
  info.first_run = install::setup_pending() && signed_out;
  return info;
}

std::vector<commands::Command> desktop_commands() {
  using commands::Arg;
  using commands::ArgType;
  return {
      {"app_info", Runs::AtOnce, {}, app_info},
      {"setup_done", Runs::AtOnce, {}, setup_done},
      {"desktop_state", Runs::AtOnce, {}, desktop_state},
      {"desktop_set_startup", Runs::AtOnce, {Arg{"on", ArgType::Boolean}}, desktop_set_startup},
      {"desktop_set_tray", Runs::AtOnce, {Arg{"on", ArgType::Boolean}}, desktop_set_tray},
      {"desktop_set_shortcut", Runs::Task, {Arg{"on", ArgType::Boolean}}, desktop_set_shortcut},
      {"open_folder", Runs::AtOnce, {Arg{"which", ArgType::Text}}, open_folder},
      {"open_installed", Runs::AtOnce, {Arg{"slug", ArgType::Text}}, open_installed},
  };
}

}  // namespace manager::desktop
