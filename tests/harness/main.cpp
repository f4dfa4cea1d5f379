// The headless harness: the real start-up core and the real dispatcher, driven by JSON lines.
//
//   manager-harness [--home DIR] [--shop URL] [--ca FILE] [--keychain memory|system] [--open-log FILE]
//                   [--opener PROGRAM] [--tray-error TEXT] [--pick PATH] [--update-feed URL]
//                   [--update-key TEXT] [--update-dir DIR] [--restart-marker FILE] [--autostart]
//
// --open-log FILE: nothing is opened; each address the Manager would open is appended to FILE as
// one line, and the computer's name is unknown (so it is "this Mac").
// --opener PROGRAM: the real system programs, opening with PROGRAM in place of xdg-open, and the
// computer's real name.
// --tray-error TEXT: the shell refuses to add a tray icon with TEXT.
// --pick PATH: the folder picker answers PATH; without it the picker is closed without a choice.
// --update-feed URL, --update-key TEXT: the self-update's feed address ("{{arch}}" is filled in)
// and public key in place of the built-in ones; --ca is trusted for the feed too.
// --update-dir DIR: the program folder an update replaces; without it an install fails and
// nothing is replaced. What earlier updates left beside it is removed before the first call is
// read, as the start-up update task does before its check.
// --restart-marker FILE: the restart after an installed update writes FILE. A restart always
// ends the harness at once with exit code 3, without answering the call that caused it.
// --autostart: the process counts as started at login.
// The harness has no window; the tray is recorded; start at login writes its real files under HOME.
//
// Input, one object per line:  {"id": X, "cmd": "name", "args": {...}}
// Output, one object per line: {"id": X, "ok": true, "value": ...}
//                              {"id": X, "ok": false, "error": ...}   (CommandError or the shell's text)
//                              {"event": "name", "payload": ...}
// Commands that answer at once run on the main thread in input order; task commands run
// concurrently and answer when they end. At end of input the harness waits for running commands
// and exits 0.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/context.h"
#include "commands/dispatcher.h"
#include "install/placement/sweep.h"
#include "json/record.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/startup.h"
#include "platform/keychain.h"
#include "platform/linux/services.h"
#include "platform/linux/updater.h"
#include "platform/shell.h"
#include "platform/system_programs.h"
#include "session/signin.h"
#include "update/update.h"

namespace {

using manager::json::Json;

// One writer for stdout so that lines from different threads never interleave.
class Output {
 public:
  void line(const Json& value) {
    const std::string text = manager::json::compact(value) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// The harness's main thread: runs GLib's default main context, as the shell does, so that what
// is heard there (the keyring's service leaving and coming back, libsecret's own proxy following
// it) is heard here too; input lines and steps posted from other threads run on it in order.
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~MainLoop() { g_main_loop_unref(loop_); }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void post(std::function<void()> step) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(step));
    }
    wake();
  }
  // Runs the main context until `done` answers true with the queue empty.
  void run(std::function<bool()> done) {
    done_ = std::move(done);
    wake();
    g_main_loop_run(loop_);
  }
  // Wakes the loop so it re-checks `done`.
  void nudge() { wake(); }

 private:
  // One idle call drains the queue in order; a call that finds it empty only checks `done`.
  void wake() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<MainLoop*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  void drain() {
    for (;;) {
      std::function<void()> step;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) break;
        step = std::move(queue_.front());
        queue_.pop_front();
      }
      step();
    }
    if (done_ && done_()) {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) g_main_loop_quit(loop_);
    }
  }

  GMainLoop* loop_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::function<bool()> done_;
};

// Records what would be opened instead of opening it.
class RecordingPrograms final : public manager::platform::SystemPrograms {
 public:
  explicit RecordingPrograms(std::string log) : log_(std::move(log)) {}
  manager::Status open(std::string_view address) override {
    std::lock_guard lock(mutex_);
    std::FILE* file = std::fopen(log_.c_str(), "a");
    if (file == nullptr) return manager::fail("the open log cannot be written");
    const std::string line = std::string(address) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
    return {};
  }
  manager::Result<std::string> computer_name_output() override { return manager::fail("the harness runs no programs"); }

 private:
  std::mutex mutex_;
  std::string log_;
};

class HarnessShell final : public manager::platform::Shell {
 public:
  HarnessShell(Output& out, MainLoop& loop, manager::platform::SystemPrograms* programs)
      : out_(out),
        loop_(loop),
        programs_(programs),
        login_(
            manager::platform::make_login_items(manager::platform::LaunchAgent{std::string(manager::app::kIdentifier),
                                                                               std::string(manager::app::kProductName),
                                                                               manager::platform::current_executable(),
                                                                               {"--autostart"}})) {}
  manager::platform::SystemPrograms& programs() override {
    return programs_ != nullptr ? *programs_ : Shell::programs();
  }
  manager::platform::LoginItems& login_items() override { return *login_; }
  // The program's own: this system refuses the Windows steps of the move.
  manager::platform::MigrationPlatform& migration() override { return *migration_; }

  // The tray: icons are recorded with their visibility; --tray-error makes adding one fail.
  std::optional<std::string> tray_error;
  std::optional<std::string> pick;
  bool has_tray(std::string_view id) override {
    std::lock_guard lock(tray_mutex_);
    return trays_.count(std::string(id)) > 0;
  }
  manager::Status add_tray(const manager::platform::TrayDefinition& definition) override {
    if (tray_error) return manager::fail(*tray_error);
    std::lock_guard lock(tray_mutex_);
    trays_[definition.id] = true;
    return {};
  }
  manager::Status set_tray_visible(std::string_view id, bool visible) override {
    std::lock_guard lock(tray_mutex_);
    const auto it = trays_.find(std::string(id));
    if (it == trays_.end()) return manager::fail("no such tray icon");
    it->second = visible;
    return {};
  }
  manager::Result<std::optional<std::filesystem::path>> pick_folder(
      const manager::platform::FolderRequest& /*request*/) override {
    if (!pick) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(*pick);
  }
  void emit(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    out_.line(line);
  }
  void run_on_main(std::function<void()> step) override { loop_.post(std::move(step)); }

  std::unique_ptr<manager::platform::Updater> updater_service;
  std::optional<std::string> restart_marker;
  bool autostart = false;
  manager::platform::Updater& updater() override { return *updater_service; }
  bool started_at_login() override { return autostart; }
  manager::Status restart() override {
    if (restart_marker) {
      if (std::FILE* file = std::fopen(restart_marker->c_str(), "w")) std::fclose(file);
    }
    manager::log::shutdown();
    // Not fflush(nullptr): the input reader holds stdin's lock while it waits for a line.
    std::fflush(stdout);
    std::_Exit(kRestartExitCode);
  }
  static constexpr int kRestartExitCode = 3;

 private:
  Output& out_;
  MainLoop& loop_;
  manager::platform::SystemPrograms* programs_;
  std::unique_ptr<manager::platform::LoginItems> login_;
  std::unique_ptr<manager::platform::MigrationPlatform> migration_ = manager::platform::make_migration_platform();
  std::mutex tray_mutex_;
  std::map<std::string, bool> trays_;
};

struct Flags {
  std::optional<std::string> home;
  std::optional<std::string> shop;
  std::optional<std::string> ca;
  std::string keychain = "memory";
  std::optional<std::string> open_log;
  std::optional<std::string> opener;
  std::optional<std::string> tray_error;
  std::optional<std::string> pick;
  std::optional<std::string> update_feed;
  std::optional<std::string> update_key;
  std::optional<std::string> update_dir;
  std::optional<std::string> restart_marker;
  bool autostart = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "manager-harness: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: manager-harness [--home DIR] [--shop URL] [--ca FILE] [--keychain memory|system] "
               "[--open-log FILE] [--opener PROGRAM] [--tray-error TEXT] [--pick PATH] [--update-feed URL] "
               "[--update-key TEXT] [--update-dir DIR] [--restart-marker FILE] [--autostart]\n");
  std::exit(2);
}

Flags parse_flags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + name);
      return argv[++i];
    };
    if (name == "--home")
      flags.home = value();
    else if (name == "--shop")
      flags.shop = value();
    else if (name == "--ca")
      flags.ca = value();
    else if (name == "--keychain")
      flags.keychain = value();
    else if (name == "--open-log")
      flags.open_log = value();
    else if (name == "--opener")
      flags.opener = value();
    else if (name == "--tray-error")
      flags.tray_error = value();
    else if (name == "--pick")
      flags.pick = value();
    else if (name == "--update-feed")
      flags.update_feed = value();
    else if (name == "--update-key")
      flags.update_key = value();
    else if (name == "--update-dir")
      flags.update_dir = value();
    else if (name == "--restart-marker")
      flags.restart_marker = value();
    else if (name == "--autostart")
      flags.autostart = true;
    else
      usage("unknown flag " + name);
  }
  if (flags.keychain != "memory" && flags.keychain != "system") usage("--keychain takes memory or system");
  return flags;
}

}  // namespace

// MANAGER_HARNESS_PAUSE_AT=POINT and MANAGER_HARNESS_PAUSE_MARK=FILE: the first time a placement
// reaches POINT ("staged", "placed", "set-aside", "commit" or "deleting"; see placement/lock.h),
// or the self-update's install does ("unpacked" or "swapped"), FILE is created (or opened for
// writing and closed, when the test made it a FIFO it waits on) and that work stops there for good,
// so that a test can end the process at that moment; later placements that reach it go on. The
// released program has no such hook.
void pause_on_request() {
  const char* point = std::getenv("MANAGER_HARNESS_PAUSE_AT");
  const char* mark = std::getenv("MANAGER_HARNESS_PAUSE_MARK");
  if (point == nullptr || mark == nullptr) return;
  static std::atomic<bool> paused{false};
  auto pause = [point = std::string(point), mark = std::string(mark)](std::string_view reached) {
    if (reached != point || paused.exchange(true)) return;
    if (std::FILE* file = std::fopen(mark.c_str(), "w")) std::fclose(file);
    for (;;) ::pause();
  };
  manager::install::set_placement_pause_for_tests(pause);
  manager::platform::set_install_pause_for_tests(pause);
}

int main(int argc, char** argv) {
  const Flags flags = parse_flags(argc, argv);
  pause_on_request();
  if (flags.home) ::setenv("HOME", flags.home->c_str(), 1);

  const auto move = manager::startup::move_legacy_folder();
  manager::startup::open_log(move);

  std::unique_ptr<manager::platform::Keychain> keychain;
  if (flags.keychain == "system")
    keychain = manager::platform::make_system_keychain();
  else
    keychain = std::make_unique<manager::platform::MemoryKeychain>();

  manager::startup::Options options;
  if (flags.shop) options.base_url = *flags.shop;
  if (flags.ca) options.ca_file = *flags.ca;
  auto state = manager::startup::build_app_state(options, *keychain);

  Output out;
  MainLoop loop;
  std::unique_ptr<RecordingPrograms> recording;
  if (flags.open_log) recording = std::make_unique<RecordingPrograms>(*flags.open_log);
  std::unique_ptr<manager::platform::SystemPrograms> system_programs;
  if (flags.opener) system_programs = manager::platform::make_system_programs(*flags.opener);
  HarnessShell shell(out, loop, recording ? recording.get() : system_programs.get());
  shell.tray_error = flags.tray_error;
  shell.pick = flags.pick;
  const manager::app::AssetTable no_assets;
  const manager::app::UpdaterConfig built_in = manager::app::build_context(no_assets, state->base_url).updater;
  manager::platform::UpdaterSettings update_settings;
  update_settings.endpoint = flags.update_feed.value_or(built_in.endpoints.front());
  update_settings.pubkey = flags.update_key.value_or(built_in.pubkey);
  update_settings.current_version = std::string(manager::app::kVersion);
  update_settings.product_name = std::string(manager::app::kProductName);
  if (flags.update_dir) update_settings.program_dir = *flags.update_dir;
  if (flags.ca) update_settings.extra_ca_file = *flags.ca;
  shell.updater_service = manager::platform::make_updater(std::move(update_settings));
  shell.restart_marker = flags.restart_marker;
  shell.autostart = flags.autostart;
  manager::Runtime runtime;
  manager::commands::Context context{*state, shell, runtime};
  // A sign-out that an earlier run did not finish is finished on a worker, and retried whenever the
  // keyring may answer again.
  manager::session::watch_keyring(context);
  manager::session::finish_sign_out_at_start(context);
  manager::install::finish_placements_at_start(context);
  manager::update::remove_update_leftovers(context);

  std::mutex pending_mutex;
  std::size_t pending = 0;
  bool input_ended = false;
  auto done = [&] {
    std::lock_guard lock(pending_mutex);
    return input_ended && pending == 0;
  };

  auto handle_line = [&](const std::string& text) {
    // As the shell reads a call: arguments nested too deep are kept down to the reader's limit and
    // refused below; anything else too deep (the id, say) makes the line unreadable, answered with a
    // null id, so that no deep value is ever written back.
    auto parsed = manager::json::parse_keeping_deep(text, "args");
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      Json line = Json::object();
      line["id"] = parsed && parsed->is_object() && parsed->contains("id") ? (*parsed)["id"] : Json(nullptr);
      line["ok"] = false;
      line["error"] = parsed ? std::string("a call needs a \"cmd\" text") : "unreadable call: " + parsed.error();
      out.line(line);
      return;
    }
    const Json id = parsed->contains("id") ? (*parsed)["id"] : Json(nullptr);
    const std::string name = (*parsed)["cmd"].get<std::string>();
    // Read in place and measured before anything copies them, as the shell does.
    static const Json kNoArgs = Json::object();
    const auto given = parsed->find("args");
    const Json& args = given != parsed->end() ? *given : kNoArgs;
    {
      std::lock_guard lock(pending_mutex);
      ++pending;
    }
    auto reply = [&, id](manager::commands::Answer answer) {
      Json line = Json::object();
      line["id"] = id;
      line["ok"] = answer.ok;
      line[answer.ok ? "value" : "error"] = std::move(answer.payload);
      out.line(line);
      {
        std::lock_guard lock(pending_mutex);
        --pending;
      }
      loop.nudge();
    };
    if (auto depth = manager::commands::check_args_depth(name, args); !depth) {
      reply({false, Json(depth.error())});
      return;
    }
    if (!manager::commands::dispatch_command(context, name, args, reply)) {
      reply({false, Json(manager::commands::command_not_found_text(name))});
    }
  };

  std::thread reader([&] {
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      loop.post([&handle_line, text] { handle_line(text); });
    }
    loop.post([&] {
      std::lock_guard lock(pending_mutex);
      input_ended = true;
    });
  });

  loop.run(done);
  reader.join();
  runtime.stop();
  runtime.wait_idle();
  manager::session::save_sign_out_at_quit(context);
  manager::log::shutdown();
  return 0;
}
