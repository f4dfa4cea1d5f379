#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/context.h"
#include "commands/dispatcher.h"
#include "desktop/desktop.h"
#include "install/background/updater.h"
#include "install/placement/sweep.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/startup.h"
#include "platform/keychain.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/updater.h"
#include "report/report.h"
#include "session/signin.h"
#include "update/update.h"

namespace manager {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void die(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  log::shutdown();
  std::_Exit(1);
}

// The context is built on a thread of its own with an 8 MiB stack, joined at once.
app::AppContext build_context_on_thread(const app::AssetTable& assets, const std::string& shop_base_url) {
  struct Job {
    const app::AssetTable* assets;
    const std::string* shop;
    std::optional<app::AppContext> context;
  } job{&assets, &shop_base_url, std::nullopt};
  pthread_attr_t attributes;
  pthread_t thread{};
  const bool created = pthread_attr_init(&attributes) == 0 &&
                       pthread_attr_setstacksize(&attributes, kContextStack) == 0 &&
                       pthread_create(
                           &thread, &attributes,
                           [](void* data) -> void* {
                             auto* j = static_cast<Job*>(data);
                             j->context = app::build_context(*j->assets, *j->shop);
                             return nullptr;
                           },
                           &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) die("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

// The host part of the shop's origin, as the web view names the host it connects to.
std::string shop_host(const std::string& shop_base_url) {
  std::string host = app::shop_origin(shop_base_url);
  if (host.empty()) return host;
  host.erase(0, std::string_view("https://").size());
  const auto port = host.rfind(':');
  if (port != std::string::npos && host.find(']', port) == std::string::npos) host.erase(port);
  return host;
}

platform::ShellApplication shell_application(const app::AppContext& context, const startup::Options& options,
                                             const std::string& shop_base_url) {
  const app::WindowDefinition& main = context.windows.front();
  platform::WindowSetup window;
  window.label = main.label;
  window.title = main.title;
  window.content = main.content;
  window.width = main.width;
  window.height = main.height;
  window.min_width = main.min_width;
  window.min_height = main.min_height;
  window.background[0] = main.background.r;
  window.background[1] = main.background.g;
  window.background[2] = main.background.b;
  window.background[3] = main.background.a;
  window.file_drop = main.file_drop;
  if (main.title_bar == app::TitleBarStyle::Overlay) {
    // The title is never drawn here: the shell's overlay title bar has no room for one.
    const auto [x, y] = main.buttons_position.value_or(std::pair{0.0, 0.0});
    window.overlay_title_bar = platform::OverlayTitleBar{x, y};
  }
  std::optional<platform::PinnedCertificate> pinned;
  // The certificate trusted besides the system's for the shop client is the one the page accepts
  // from the shop's host too, so that the pictures come from where the catalogue comes from.
  if (options.ca_file && !shop_host(shop_base_url).empty()) {
    pinned = platform::PinnedCertificate{*options.ca_file, shop_host(shop_base_url)};
  }
  return platform::ShellApplication{context.product_name, window, context.default_window_icon, std::move(pinned)};
}

}  // namespace

void run(const startup::Options& options) {
  const auto move = startup::move_legacy_folder();
  startup::open_log(move);

  // The shell and its services: the single-instance guard (by the application's identifier) and
  // start at login. The third service, the self-updater, is added below once the application
  // context gives its feed and key.
  const auto arguments = platform::process_arguments();
  const auto program = platform::current_executable();
  platform::GtkShell shell(platform::ShellServices{
      std::string(app::kIdentifier),
      platform::LaunchAgent{std::string(app::kIdentifier), std::string(app::kProductName), program, {"--autostart"}},
      arguments});
  // The guard decides before start-up reads anything that may wait (the keychain may be locked,
  // which puts up an unlock prompt, or stalled): a second launch only asks the running Manager to
  // show its window, and ends.
  const auto role = shell.claim_instance();
  if (!role) die(("Failed to register: " + role.error()).c_str());
  if (*role == platform::InstanceRole::HandedOver) {
    log::shutdown();
    std::fflush(nullptr);
    std::_Exit(0);
  }

  auto keychain = platform::make_system_keychain();
  auto state = startup::build_app_state(options, *keychain);
  Runtime runtime;
  commands::Context context{*state, shell, runtime};
  // A sign-out that an earlier run did not finish is finished on a worker, and retried whenever the
  // keyring may answer again (heard on the main context, which the shell runs).
  session::watch_keyring(context);
  session::finish_sign_out_at_start(context);
  // A placement that an earlier run did not finish is finished or undone on a worker, and what it
  // left in the destinations is sorted out.
  install::finish_placements_at_start(context);
  std::optional<app::AppContext> app_context;

  desktop::SetupSeams seams;
  seams.startup_update_task = [](commands::Context& c) {
    update::startup_update_check(c, update::StartupHooks{
                                        [&c] { report::send_report_task(c, "start", std::nullopt); },
                                        [&c] { install::start_background_loop(c); },
                                        [&c] { report::send_report_task(c, "heartbeat", std::nullopt); },
                                    });
  };
  shell.set_hooks(platform::ShellHooks{
      [&] { desktop::setup_app(context, platform::process_arguments(), seams); },
      [&](std::string_view label, platform::WindowEvent event) {
        return desktop::handle_window_event(context, label, event);
      },
      [&](std::string_view item) { desktop::handle_tray_menu(context, item); },
      [&](const platform::TrayClick& click) { desktop::handle_tray_click(context, click); },
      [&] { desktop::on_second_instance(context); },
      [&](std::string_view name, const json::Json& args, platform::ChannelReply reply) {
        return commands::dispatch_command(context, name, args, [reply = std::move(reply)](commands::Answer answer) {
          reply(answer.ok, std::move(answer.payload));
        });
      },
      [](std::string_view name) { return commands::command_not_found_text(name); },
      [&](std::string_view path) -> Result<platform::SchemeResponse> {
        auto served = app::serve_asset(*app_context->assets, app_context->csp, path);
        if (!served) return served.failure();
        return platform::SchemeResponse{std::move(served->body), std::move(served->media_type), std::move(served->csp)};
      },
  });

  // The page's policy names the shop that the shop client talks to.
  app_context = build_context_on_thread(app::embedded_assets(), state->base_url);
  // An update replaces the folder the program runs from.
  shell.set_updater(platform::make_updater(platform::UpdaterSettings{
      app_context->updater.endpoints.front(), app_context->updater.pubkey, app_context->version,
      std::string(app::kProductName), program.parent_path(), std::nullopt}));
  const int code = shell.run(shell_application(*app_context, options, state->base_url));

  // Tasks may still wait on the network; the process ends without waiting for them.
  runtime.stop();
  session::save_sign_out_at_quit(context);
  log::shutdown();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace manager
