// The desktop integration against a recording shell: window sizing, the setup hook's roads, the
// close button, the tray, a second launch, the watchdog, and the Linux start-at-login files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "../support/temp_home.h"
#include "desktop/desktop.h"
#include "install/locations/settings.h"
#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/startup.h"
#include "paths/paths.h"
#include "platform/keychain.h"
#include "platform/linux/services.h"
#include "recording_shell.h"

namespace manager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingShell;
using testing::slurp;
using testing::TempHome;

// Worked from the table: at 1280x800 and scale 1 the window is 1248x768, 32 smaller each way, and
// x = (1280 - 1248) / 2 = 16. At 2560x1440 and scale 2 the logical screen is 1280x720, so
// 1248x688, and x = (2560 - 1248 * 2) / 2 = 32. At 3840x2160 the size stops at 1560x960, and x =
// -3840 + (3840 - 1560) / 2.
TEST(Placement, FollowsTheMonitor) {
  struct Case {
    platform::Monitor monitor;
    desktop::Placement expected;
  };
  const Case cases[] = {
      // A large screen at scale 2: logical size first, then centred in physical pixels.
      {{2560, 1440, 0, 0, 2.0}, {1248, 688, 1120, 688, 32, 32}},
      {{1280, 800, 0, 0, 1.0}, {1248, 768, 1120, 720, 16, 16}},
      // Below the lower bounds: the window is larger than the screen and hangs over its top.
      {{800, 600, 0, 0, 1.0}, {800, 568, 800, 568, 0, 16}},
      // A big screen caps at the definition's size; a monitor left of the first keeps its offset.
      {{3840, 2160, -3840, 0, 1.0}, {1560, 960, 1120, 720, -3840 + 1140, 600}},
      // Half a pixel of slack rounds away from zero.
      {{801, 533, 0, 0, 1.0}, {800, 501, 800, 501, 1, 16}},
  };
  for (const auto& c : cases) {
    const auto p = desktop::place_on_monitor(c.monitor);
    // All cases run in one test, so each failure is labelled with the monitor's size to tell the
    // cases apart.
    SCOPED_TRACE(std::to_string(c.monitor.width) + "x" + std::to_string(c.monitor.height));
    EXPECT_DOUBLE_EQ(p.width, c.expected.width);
    EXPECT_DOUBLE_EQ(p.height, c.expected.height);
    EXPECT_DOUBLE_EQ(p.min_width, c.expected.min_width);
    EXPECT_DOUBLE_EQ(p.min_height, c.expected.min_height);
    // Positions are compared as exact integers and sizes as doubles; in the last case (801 - 800)
    // / 2 = 0.5 must come out as 1.
    EXPECT_EQ(p.x, c.expected.x);
    EXPECT_EQ(p.y, c.expected.y);
  }
}

TEST(StartedAtLogin, NeedsTheExactArgument) {
  const std::vector<std::string> yes{"/bin/manager", "--autostart"};
  // Only the exact "--autostart" counts: a value suffix, a single dash or different letter case
  // each leave the result false.
  const std::vector<std::string> no{"/bin/manager", "--autostart=1", "-autostart", "--AUTOSTART"};
  EXPECT_TRUE(desktop::started_at_login(yes));
  EXPECT_FALSE(desktop::started_at_login(no));
}

TEST(ComputerName, TrimsOrFallsBack) {
  struct Case {
    Result<std::string> output;
    std::string expected;
  };
  // Surrounding spaces and newlines are trimmed and multi-byte text is kept; output that is blank,
  // holds a byte that is not valid UTF-8 (0xff) or fails falls back to "this Mac".
  const Case cases[] = {
      {std::string("  Ada's Mac \n"), "Ada's Mac"}, {std::string("Pilot\xc3\xa9"), "Pilot\xc3\xa9"},
      {std::string(" \n\t"), "this Mac"},           {std::string("bad \xff name"), "this Mac"},
      {fail("no such program"), "this Mac"},
  };
  for (const auto& c : cases) {
    // A fresh fake per case, so each case sets only its own command output.
    testing::FakePrograms programs;
    programs.name = c.output;
    EXPECT_EQ(platform::computer_name(programs), c.expected);
  }
}

// Three watch rounds of 1 ms each; the second numbers, 1, 3 and 8, are what the hidden-window
// warnings report as seconds after start, so the watchdog finishes in milliseconds while its log
// lines still read 1, 3 and 8 s.
constexpr desktop::WatchRound kQuickRounds[] = {
    {std::chrono::milliseconds(1), 1}, {std::chrono::milliseconds(1), 3}, {std::chrono::milliseconds(1), 8}};

// Members are built in declaration order, so TempHome exists before build_app_state runs, and
// context binds the state, shell and runtime declared above it.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // log_text reads back this same file, so every log check sees only what this test wrote;
    // TearDown closes it.
    log::install_file_logger(paths::log_file_path());
    seams.watch_rounds = kQuickRounds;
  }
  void TearDown() override { log::shutdown(); }

  // Waiting for the runtime to go idle lets work that setup_app handed to it finish before the
  // test looks at the shell or the log; steps posted to the main thread still wait until
  // run_steps.
  void setup(std::vector<std::string> arguments = {"manager"}) {
    desktop::setup_app(context, arguments, seams);
    runtime.wait_idle();
  }
  std::string log_text() { return slurp(paths::log_file_path()); }

  TempHome home;
  platform::MemoryKeychain keychain;
  std::unique_ptr<AppState> state = startup::build_app_state(startup::Options{}, keychain);
  RecordingShell shell;
  Runtime runtime;
  commands::Context context{*state, shell, runtime};
  desktop::SetupSeams seams;
};

TEST_F(Desktop, NormalStartSizesShowsAndFocuses) {
  setup();
  // The default fake monitor is 1920x1080 at scale 1: 1560x960 centred gives (1920 - 1560) / 2 =
  // 180 and (1080 - 960) / 2 = 60, and the minimum size is set before the size.
  EXPECT_THAT(shell.main.calls(),
              ElementsAre("min_size 1120x720", "size 1560x960", "position 180,60", "show", "focus"));
  EXPECT_FALSE(state->kept_hidden.load());
  EXPECT_TRUE(shell.trays.empty());
  // The window became visible at once, so no main-thread step was queued to show it again.
  EXPECT_EQ(shell.run_steps(), 0u);  // nothing to show again
  EXPECT_THAT(log_text(), Not(HasSubstr("showing it again")));
}

TEST_F(Desktop, WithoutAMonitorTheWindowKeepsItsSize) {
  // With no monitor reported, every sizing call is skipped and only show and focus remain.
  shell.main.monitor.reset();
  setup();
  EXPECT_THAT(shell.main.calls(), ElementsAre("show", "focus"));
}

TEST_F(Desktop, StartAtLoginIntoTheTray) {
  // Tray on plus the login argument: the window must stay hidden and the tray icon be added
  // instead.
  state->tray_on.store(true);
  setup({"manager", "--autostart"});
  EXPECT_TRUE(state->kept_hidden.load());
  EXPECT_THAT(shell.main.calls(), Not(::testing::Contains("show")));
  ASSERT_TRUE(shell.added_tray.has_value());
  const auto& tray = *shell.added_tray;
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.text, "DarodeVev Manager");
  EXPECT_EQ(tray.icon.width, 32u);
  // A 32x32 icon at four bytes per pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(tray.icon.rgba.size(), 4096u);
  ASSERT_EQ(tray.menu.size(), 3u);
  EXPECT_EQ(tray.menu[0].id, "open");
  EXPECT_EQ(tray.menu[0].text, "Open DarodeVev Manager");
  EXPECT_EQ(tray.menu[1].id, "");
  EXPECT_EQ(tray.menu[2].id, "quit");
  EXPECT_EQ(tray.menu[2].text, "Quit");
  EXPECT_THAT(log_text(), HasSubstr("INFO  started at login, in the system tray\n"));
}

TEST_F(Desktop, StartAtLoginWithoutTrayShowsMinimised) {
  setup({"manager", "--autostart"});
  const auto calls = shell.main.calls();
  // Only the last two calls are checked, since the sizing calls come before them.
  EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()), ElementsAre("minimise", "show"));
  EXPECT_THAT(log_text(), HasSubstr("INFO  started at login, minimized\n"));
}

TEST_F(Desktop, TrayThatCannotBeAddedIsSwitchedOff) {
  state->tray_on.store(true);
  // With tray_error set, add_tray fails; setup then switches the tray off and falls back to the
  // minimised start.
  shell.tray_error = "no tray here";
  setup({"manager", "--autostart"});
  EXPECT_FALSE(state->tray_on.load());
  EXPECT_FALSE(state->kept_hidden.load());
  EXPECT_THAT(log_text(), HasSubstr("WARN  the tray icon could not be added: no tray here\n"));
  EXPECT_THAT(log_text(), HasSubstr("started at login, minimized"));
}

TEST_F(Desktop, MarkerFromAnUpdateShowsTheWindowAtLogin) {
  // The marker file overrides the tray start and is removed once read, so it acts on one start
  // only.
  testing::write_text(desktop::show_next_start_path(), "");
  state->tray_on.store(true);
  setup({"manager", "--autostart"});
  EXPECT_FALSE(std::filesystem::exists(desktop::show_next_start_path()));
  EXPECT_THAT(shell.main.calls(), ::testing::Contains("show"));
  EXPECT_FALSE(state->kept_hidden.load());
  EXPECT_THAT(log_text(), Not(HasSubstr("started at login")));
}

TEST_F(Desktop, AWindowThatStaysHiddenIsShownAgain) {
  // show is still recorded but the window stays invisible, so the start check and each of the
  // three watch rounds queue a step to show it again.
  shell.main.shows_work = false;
  setup();
  const std::string text = log_text();
  EXPECT_THAT(text, HasSubstr("WARN  the window did not show at start; showing it again\n"));
  for (const char* after : {"1", "3", "8"}) {
    EXPECT_THAT(text, HasSubstr(std::string("WARN  the window was still hidden ") + after +
                                " s after start; showing it again\n"));
  }
  const auto before = shell.main.calls().size();
  // Four steps: one from the start check and one per round; the first of them hides, shows and
  // focuses the window.
  EXPECT_EQ(shell.run_steps(), 4u);
  const auto calls = shell.main.calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<long>(before),
                                       calls.begin() + static_cast<long>(before) + 3),
              ElementsAre("hide", "show", "focus"));
}

// Called directly: kept_hidden, and then quitting, each make the watchdog log nothing and queue
// nothing.
TEST_F(Desktop, WatchdogLeavesAHiddenOrQuittingWindowAlone) {
  shell.main.shows_work = false;
  state->kept_hidden.store(true);
  desktop::watch_window_shown(context, kQuickRounds);
  state->kept_hidden.store(false);
  state->quitting.store(true);
  desktop::watch_window_shown(context, kQuickRounds);
  EXPECT_THAT(log_text(), Not(HasSubstr("still hidden")));
  EXPECT_EQ(shell.run_steps(), 0u);
}

TEST_F(Desktop, SignedInFirstStartIsMarkedDone) {
  // A stored session makes the first-start setup pending beforehand; setup_app marks it done.
  state->session.set(session::Session{"token", "a@b.c", std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(install::setup_pending());
  setup();
  EXPECT_FALSE(install::setup_pending());
}

TEST_F(Desktop, StartupUpdateTaskRunsLast) {
  bool ran = false;
  // The seam replaces the update task; the test checks only that setup_app calls it.
  seams.startup_update_task = [&](commands::Context&) { ran = true; };
  setup();
  EXPECT_TRUE(ran);
}

TEST_F(Desktop, CloseHidesUnlessQuitting) {
  // Close on the main window hides it and marks it kept hidden; another label, or a quitting app,
  // answers false and adds no second hide.
  EXPECT_TRUE(desktop::handle_window_event(context, "main", platform::WindowEvent::CloseRequested));
  EXPECT_TRUE(state->kept_hidden.load());
  EXPECT_THAT(shell.main.calls(), ElementsAre("hide"));
  EXPECT_FALSE(desktop::handle_window_event(context, "other", platform::WindowEvent::CloseRequested));
  state->quitting.store(true);
  EXPECT_FALSE(desktop::handle_window_event(context, "main", platform::WindowEvent::CloseRequested));
  EXPECT_THAT(shell.main.calls(), ElementsAre("hide"));
}

TEST_F(Desktop, TrayAndSecondLaunchShowTheWindow) {
  using platform::ButtonState;
  using platform::MouseButton;
  struct Case {
    std::function<void()> act;
    bool shows;
  };
  // Only the "open" menu item, a left button released on the tray and a second launch show the
  // window; a pressed button, the right button or another menu id do nothing.
  const Case cases[] = {
      {[&] { desktop::handle_tray_menu(context, "open"); }, true},
      {[&] { desktop::handle_tray_menu(context, "elsewhere"); }, false},
      {[&] {
         desktop::handle_tray_click(context, {"main", MouseButton::Left, ButtonState::Up});
       },
       true},
      {[&] {
         desktop::handle_tray_click(context, {"main", MouseButton::Left, ButtonState::Down});
       },
       false},
      {[&] {
         desktop::handle_tray_click(context, {"main", MouseButton::Right, ButtonState::Up});
       },
       false},
      {[&] { desktop::on_second_instance(context); }, true},
  };
  for (const auto& c : cases) {
    // Each case starts hidden, so it shows whether that case clears kept_hidden.
    state->kept_hidden.store(true);
    const auto before = shell.main.calls().size();
    c.act();
    const auto calls = shell.main.calls();
    if (c.shows) {
      EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
                  ElementsAre("show", "unminimise", "focus"));
      EXPECT_FALSE(state->kept_hidden.load());
    } else {
      EXPECT_EQ(calls.size(), before);
      EXPECT_TRUE(state->kept_hidden.load());
    }
  }
  // While quitting, a second launch leaves the window hidden; "quit" reaches the shell's exit with
  // code 0.
  state->kept_hidden.store(true);
  state->quitting.store(true);
  desktop::on_second_instance(context);
  EXPECT_TRUE(state->kept_hidden.load());
  EXPECT_FALSE(shell.exit_code.has_value());
  desktop::handle_tray_menu(context, "quit");
  EXPECT_EQ(shell.exit_code, 0);
}

TEST(LoginItems, WritesAndRemovesTheLaunchAgentAndTheAutostartEntry) {
  TempHome home;
  ::unsetenv("XDG_CONFIG_HOME");
  auto items = platform::make_login_items(platform::LaunchAgent{
      "vada.vovovevad.evereva", "DarodeVev Manager", "/opt/Odd & Co/50% $off/manager", {"--autostart"}});
  const auto plist = home.root() / "Library/LaunchAgents/vada.vovovevad.evereva.plist";
  const auto entry = home.root() / ".config/autostart/vada.vovovevad.evereva.desktop";

  // is_enabled answers a Result, so its status is checked before it is dereferenced.
  ASSERT_TRUE(items->is_enabled().ok());
  EXPECT_FALSE(*items->is_enabled());
  ASSERT_TRUE(items->enable().ok());
  EXPECT_TRUE(*items->is_enabled());
  const std::string p = slurp(plist);
  EXPECT_THAT(p, HasSubstr("<key>Label</key>\n  <string>vada.vovovevad.evereva</string>"));
  // The plist escapes "&" as "&amp;" and keeps "%" and "$" as they are.
  EXPECT_THAT(p, HasSubstr("<array>\n    <string>/opt/Odd &amp; Co/50% $off/manager</string>\n"
                           "    <string>--autostart</string>\n  </array>"));
  EXPECT_THAT(p, HasSubstr("<key>RunAtLoad</key>\n  <true/>"));
  // The Exec line quotes each argument, doubles "%" and puts two backslashes before "$" in the
  // file (four in this C++ literal).
  EXPECT_THAT(slurp(entry), HasSubstr("\nExec=\"/opt/Odd & Co/50%% \\\\$off/manager\" \"--autostart\"\n"));

  ASSERT_TRUE(items->disable().ok());
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Disabling items that are already off still succeeds.
  EXPECT_TRUE(items->disable().ok());  // already off
  EXPECT_FALSE(*items->is_enabled());
}

}  // namespace
}  // namespace manager
