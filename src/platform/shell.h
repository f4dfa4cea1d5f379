// What the Manager needs of the desktop shell that hosts the page. The real shell is GTK with
// WebKitGTK (src/platform/linux); the test harness has its own that writes to stdout and records
// what it is asked.
//
// Threads: emit and run_on_main may be called from any thread. Window and tray operations belong
// to the main thread; the real shell carries a call from another thread over to the main thread
// and waits for it, but callers on other threads should prefer run_on_main.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/result.h"

namespace manager::platform {

class MigrationPlatform;
class SystemPrograms;
class Updater;

// Window sizes are logical units; monitor sizes and window positions are physical pixels.
struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct Monitor {
  std::uint32_t width = 0;  // physical pixels
  std::uint32_t height = 0;
  std::int32_t x = 0;  // physical position of its top-left corner
  std::int32_t y = 0;
  double scale = 1.0;  // physical pixels per logical unit
};

// One native window. Every operation answers the shell's error text when it fails.
class Window {
 public:
  virtual ~Window() = default;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimise() = 0;
  virtual Status unminimise() = 0;
  // Brings the window to the front and gives it the keyboard focus.
  virtual Status focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimised() = 0;
  virtual Status set_min_size(LogicalSize size) = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  // The monitor the window is on; none when the shell cannot tell.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
};

// 8-bit RGBA pixels, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const unsigned char> rgba;
};

// One entry of a tray menu; an entry without an id is a separator.
struct TrayMenuEntry {
  std::string id;
  std::string text;
};

struct TrayDefinition {
  std::string id;
  Image icon;
  // Carried by the icon as its hover text or title.
  std::string text;
  std::vector<TrayMenuEntry> menu;
};

// The window events the shell hands to the Manager's hook; everything else it handles itself.
enum class WindowEvent { CloseRequested };

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayClick {
  std::string tray_id;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// The start-at-login service: a per-user launch agent that starts the Manager with "--autostart".
class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

struct FolderRequest {
  std::string title;
  std::optional<std::filesystem::path> start;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers an event to every page. Callable from any thread; events arrive in the order they
  // were emitted. A failure to deliver is ignored.
  virtual void emit(std::string_view event, const json::Json& payload) = 0;

  // Runs `step` on the main thread, later, without waiting for it. Callable from any thread.
  virtual void run_on_main(std::function<void()> step) = 0;

  // The window with this label, or none. The pointer stays valid for the shell's life.
  virtual Window* window(std::string_view label);

  // The tray icon with this id exists (visible or not).
  virtual bool has_tray(std::string_view id);
  // Creates a visible tray icon; the failure is the shell's text.
  virtual Status add_tray(const TrayDefinition& definition);
  virtual Status set_tray_visible(std::string_view id, bool visible);

  virtual LoginItems& login_items();
  virtual SystemPrograms& programs();
  // The self-updater service (platform/updater.h).
  virtual Updater& updater();
  // The steps of the move from the older Manager that only its system has (platform/migration.h).
  virtual MigrationPlatform& migration();

  // Whether this process was started at login: one of its arguments is exactly "--autostart".
  virtual bool started_at_login();

  // Shows the native folder picker and waits until it closes: the chosen folder, or none when it
  // was closed without a choice. Call it from a blocking task, never from the main thread: the
  // dialog runs on the main thread while the caller waits.
  virtual Result<std::optional<std::filesystem::path>> pick_folder(const FolderRequest& request);

  // Ends the process with `code` once the event loop has let go.
  virtual void exit(int code);
  // Starts the Manager again in place of this process; answers only when that failed.
  virtual Status restart();
};

}  // namespace manager::platform
