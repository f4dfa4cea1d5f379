// The desktop shell on Linux: GTK 3 with WebKitGTK. One GtkApplication (a second launch reaches
// the first over D-Bus), one window with the web view, the page served from the program on the
// "manager" scheme, the page's calls arriving as WebKit script messages with a reply, events
// delivered by evaluating a script in the page, and an Ayatana AppIndicator tray icon.
//
// The page also reaches the window itself, as a title bar would, over a second script-message
// handler "managerWindow" that takes the name of one operation: "start-dragging" (move the window
// from the button press that the page is handling), "toggle-maximize", "minimize" and "close" (the
// same as the window manager's close). These are the shell's own and never pass the command table.
//
// This header names no GTK type, so start-up code can build the shell without GTK headers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/services.h"
#include "platform/shell.h"
#include "platform/updater.h"

namespace manager::platform {

// One response of the page's scheme.
struct SchemeResponse {
  std::string body;
  std::string media_type;
  std::optional<std::string> content_security_policy;
};

// A title bar that the page draws under: no title shows, the page reaches the window's top edge, and
// the shell draws the window buttons (close, minimise, zoom) over the page with their top-left corner
// at this logical position from the window's top-left corner.
struct OverlayTitleBar {
  double buttons_x = 0;
  double buttons_y = 0;
};

struct WindowSetup {
  std::string label;
  std::string title;
  std::string content;  // the page's path on the scheme, "index.html"
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  unsigned char background[4] = {0, 0, 0, 255};  // RGBA
  bool file_drop = false;
  // None: the system's own title bar.
  std::optional<OverlayTitleBar> overlay_title_bar;
};

// How the page's calls are answered: ok with the command's value, or failed with what the call
// is refused with.
using ChannelReply = std::function<void(bool ok, json::Json payload)>;

struct ShellHooks {
  // Once, on the main thread, as soon as the event loop runs.
  std::function<void()> setup;
  // Answers true when the Manager took the event (a close it turned into a hide).
  std::function<bool(std::string_view label, WindowEvent event)> window_event;
  std::function<void(std::string_view item)> tray_menu;
  std::function<void(const TrayClick& click)> tray_click;
  // Another launch of the Manager reached this one.
  std::function<void()> second_instance;
  // One call from the page. Answers false when no command has the name; otherwise `reply` is
  // called exactly once, from any thread.
  std::function<bool(std::string_view name, const json::Json& args, ChannelReply reply)> invoke;
  // The refusal of a name no command has.
  std::function<std::string(std::string_view name)> not_found_text;
  // The page's files.
  std::function<Result<SchemeResponse>(std::string_view path)> serve;
};

// The services the shell carries from its creation: the single-instance guard (by application
// id) and the start-at-login service.
struct ShellServices {
  std::string application_id;
  LaunchAgent login_agent;
  // The process's arguments (the shell itself takes none from the command line).
  std::vector<std::string> arguments;
};

// A certificate that the page's web view accepts from one host, besides the certificates the
// system trusts: the shop's own when the program is told to trust it (the sample shop presents a
// certificate of its own). The web view takes exactly this certificate from exactly this host.
struct PinnedCertificate {
  std::filesystem::path file;  // PEM
  std::string host;
};

// What the application context gives the shell when it builds the application.
struct ShellApplication {
  std::string product_name;
  WindowSetup window;
  Image window_icon;
  // None for the released program, which trusts what the system trusts.
  std::optional<PinnedCertificate> pinned_certificate;
};

// What the single-instance guard decided for this process.
enum class InstanceRole {
  // No other launch of the Manager runs: this one goes on to start.
  First,
  // Another launch runs and has been asked to show its window; this process has nothing left to do.
  HandedOver,
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellServices services);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The single-instance guard: registers the application on the session bus under its id. Called
  // before start-up reads anything from the outside (the keychain above all, which may be locked or
  // stalled), so that a second launch hands over at once. The failure is the bus's text.
  Result<InstanceRole> claim_instance();

  // Registered before run.
  void set_hooks(ShellHooks hooks);

  // Builds the application and runs the event loop on the calling (main) thread until the
  // Manager exits; answers the exit code. Claims the instance first when claim_instance was not
  // called; a second launch then hands over to the first one here and answers 0.
  int run(ShellApplication application);

  void emit(std::string_view event, const json::Json& payload) override;
  void run_on_main(std::function<void()> step) override;
  Window* window(std::string_view label) override;
  bool has_tray(std::string_view id) override;
  Status add_tray(const TrayDefinition& definition) override;
  Status set_tray_visible(std::string_view id, bool visible) override;
  LoginItems& login_items() override;
  SystemPrograms& programs() override;
  MigrationPlatform& migration() override;
  Result<std::optional<std::filesystem::path>> pick_folder(const FolderRequest& request) override;
  void exit(int code) override;
  Status restart() override;

  // The self-updater, given before run once the application context names its feed and key.
  void set_updater(std::unique_ptr<Updater> updater);
  Updater& updater() override;
  bool started_at_login() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's arguments as the kernel holds them.
std::vector<std::string> process_arguments();

}  // namespace manager::platform
