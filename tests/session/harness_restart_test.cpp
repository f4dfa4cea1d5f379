// The whole sign-in through the harness with the real keyring, and the saved session surviving a
// restart. Needs scripts/with-session.sh (a session bus with gnome-keyring); skips without it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/harness_process.h"
#include "fake_shop.h"
#include "json/record.h"
#include "keyring_control.h"
#include "platform/keychain.h"
#include "session/saved.h"
#include "session/sign_out_record.h"
#include "shop_fixture.h"

namespace manager::session {
namespace {

using json::Json;

// The harness of this build.
struct Harness : testing::HarnessProcess {
  explicit Harness(const std::vector<std::string>& flags) : HarnessProcess(MANAGER_HARNESS, flags) {}
};

TEST(HarnessRestart, TheSavedSessionOutlivesTheProcessUntilSignOut) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    GTEST_SKIP() << "no session bus; run under scripts/with-session.sh";
  testing::FakeShop shop;
  testing::TempDir home;
  const std::string base = shop.base_url();
  testing::approve_device_sign_in(
      shop, R"({"status":"ok","token":"harness-secret-token","email":"pilot@x.io","name":"Pilot"})");
  const std::string open_log = (home.path() / "opened.txt").string();
  const std::vector<std::string> flags{
      "--home", home.path().string(), "--shop", base, "--ca", testing::FakeShop::ca_file(), "--keychain",
      "system", "--open-log",         open_log};
  {
    Harness h(flags);
    h.call("sign_out");  // start from a clean keyring item
    const Json started = h.call("sign_in_start", {{"via", "join"}, {"email", "pilot@x.io"}});
    ASSERT_EQ(started["ok"], true) << started;
    EXPECT_EQ(started["value"]["verify_url"], base + "/activate?via=join&email=pilot%40x.io");
    const Json polled = h.call("sign_in_poll");
    EXPECT_EQ(polled["value"], Json::parse(R"({"status":"ok","email":"pilot@x.io","retry_in":0})")) << polled;
    EXPECT_EQ(h.finish(), 0);
  }
  EXPECT_EQ(shop.requests_to("/api/desktop/auth/start").at(0).body, R"({"device_name":"this Mac"})");
  EXPECT_EQ(testing::slurp(open_log), base + "/activate?via=join&email=pilot%40x.io\n");
  {
    Harness h(flags);
    const Json view = h.call("session_state")["value"];
    EXPECT_EQ(view["signed_in"], true) << view;
    EXPECT_EQ(view["email"], "pilot@x.io");
    EXPECT_EQ(view["name"], "Pilot");
    EXPECT_EQ(h.call("sign_out")["value"], Json(nullptr));
    EXPECT_EQ(h.finish(), 0);
  }
  {
    Harness h(flags);
    EXPECT_EQ(h.call("session_state")["value"]["signed_in"], false);
    EXPECT_EQ(h.finish(), 0);
  }
  const std::string log = testing::slurp(home.path() / "Library/Application Support/DarodeVev/Manager/manager.log");
  EXPECT_NE(log.find("signed in"), std::string::npos) << log;
  EXPECT_EQ(log.find("harness-secret-token"), std::string::npos);
  EXPECT_EQ(log.find("pilot@"), std::string::npos);
}

// Each starts signed in from a saved sign-in, signs out while the keyring cannot let the item go,
// and starts again once it can: that start is signed out, and the item and the sign-out's record
// are gone when it ends (it waits for its tasks, the unfinished sign-out's removal among them).
class SignOutOnAKeyringThatWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no session bus; run under scripts/with-session.sh";
    keychain = platform::make_system_keychain();
    keyring = std::make_unique<testing::KeyringControl>();
    ASSERT_TRUE(save_session(*keychain, Session{"kept-token", "pilot@x.io", "Pilot", std::nullopt, 1}));
  }
  void TearDown() override {
    if (!keychain) return;
    if (keyring->locked()) keyring->unlock();
    delete_saved_session(*keychain);
  }

  std::vector<std::string> flags() const {
    return {"--home", home.path().string(),         "--shop",     shop.base_url(),
            "--ca",   testing::FakeShop::ca_file(), "--keychain", "system"};
  }

  void starts_signed_out_and_finishes_the_sign_out() {
    Harness h(flags());
    EXPECT_EQ(h.call("session_state")["value"]["signed_in"], false);
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(keychain->read(kKeychainService, kKeychainAccount).status, platform::KeychainStatus::ItemNotFound);
    EXPECT_FALSE(std::filesystem::exists(record_path()));
    Harness again(flags());
    EXPECT_EQ(again.call("session_state")["value"]["signed_in"], false);
    EXPECT_EQ(again.finish(), 0);
  }

  std::filesystem::path record_path() const {
    return home.path() / "Library/Application Support/DarodeVev/Manager/sign-out.json";
  }

  testing::FakeShop shop;
  testing::TempDir home;
  std::unique_ptr<platform::Keychain> keychain;
  std::unique_ptr<testing::KeyringControl> keyring;
};

TEST_F(SignOutOnAKeyringThatWaits, TheKeyringLocked) {
  {
    Harness h(flags());
    ASSERT_EQ(h.call("session_state")["value"]["signed_in"], true);
    keyring->lock();
    const Json answer = h.call("sign_out");
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["error"]["message"],
              "signed out on this PC, but could not remove Keychain entry: the keyring is locked; the Manager "
              "removes it at its next start");
    EXPECT_EQ(h.call("session_state")["value"]["signed_in"], false);
    const Json told{{"removed", false},
                    {"held", true},
                    {"message", "could not remove Keychain entry: the keyring is locked"},
                    {"keyring", "locked"},
                    {"unsaved", nullptr},
                    {"stuck", nullptr}};
    EXPECT_EQ(h.events("sign-out"), std::vector<Json>{told});
    EXPECT_EQ(h.call("sign_out_state")["value"], told);
    EXPECT_EQ(h.finish(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(record_path()));
  keyring->unlock();
  starts_signed_out_and_finishes_the_sign_out();
}

TEST_F(SignOutOnAKeyringThatWaits, TheProcessKilledWhileTheKeyringIsStopped) {
  {
    Harness h(flags());
    ASSERT_EQ(h.call("session_state")["value"]["signed_in"], true);
    testing::StoppedKeyring stopped(keyring->daemon_pid());
    h.send("sign_out");
    // The window shows signed out once the session is cleared, which comes after the sign-out is
    // written down; the removal then waits on the stopped keyring until the process is killed.
    while (h.call("session_state")["value"]["signed_in"] != false) {
    }
    EXPECT_TRUE(std::filesystem::exists(record_path()));
    h.kill(SIGKILL);
    h.finish();
  }
  starts_signed_out_and_finishes_the_sign_out();
}

// The keyring's process ended and a new one started in its place, as a crash or a log-in again
// leaves it: the harness, which runs the main context as the shell does, hears it come back, so a
// sign-out the old one refused is finished, and a Try again and a new sign-in work.
TEST_F(SignOutOnAKeyringThatWaits, TheKeyringRestarted) {
  const std::string base = shop.base_url();
  testing::approve_device_sign_in(shop, R"({"status":"ok","token":"after-restart","email":"pilot@x.io"})");
  auto with_log = flags();
  with_log.insert(with_log.end(), {"--open-log", (home.path() / "opened.txt").string()});
  Harness h(with_log);
  ASSERT_EQ(h.call("session_state")["value"]["signed_in"], true);
  keyring->lock();
  ASSERT_EQ(h.call("sign_out")["ok"], false);

  const pid_t old = keyring->daemon_pid();
  ASSERT_EQ(::kill(old, SIGTERM), 0);
  // Gone from the bus before the new one takes the name.
  while (true) {
    try {
      if (keyring->daemon_pid() != old) break;
    } catch (const std::runtime_error&) {
      break;
    }
  }
  // Started as scripts/with-session.sh starts it: unlocked, with the same files.
  ASSERT_EQ(std::system("printf test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null"), 0);

  const Json finished = h.read_until([](const Json& line) {
    return line.contains("event") && line["event"] == "sign-out" && line["payload"]["removed"] == true;
  });
  EXPECT_EQ(finished["payload"], (Json{{"removed", true},
                                       {"held", true},
                                       {"message", nullptr},
                                       {"keyring", nullptr},
                                       {"unsaved", nullptr},
                                       {"stuck", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  EXPECT_EQ(h.call("sign_out")["value"], Json(nullptr));
  ASSERT_EQ(h.call("sign_in_start")["ok"], true);
  EXPECT_EQ(h.call("sign_in_poll")["value"]["status"], "ok");
  EXPECT_EQ(h.finish(), 0);
  // Read by a process of its own: this one runs no main context, so its libsecret still talks to
  // the keyring that ended.
  Harness again(flags());
  EXPECT_EQ(again.call("session_state")["value"]["email"], "pilot@x.io");
  EXPECT_EQ(again.call("sign_out")["value"], Json(nullptr));
  EXPECT_EQ(again.finish(), 0);
}

// The harness in a mount namespace of its own where `mount` (a shell command over the folder "$D")
// has changed the Manager's folder: read-only, or a small file system that is full. Needs user
// namespaces (unprivileged ones when not run as root); without them the tests that use it skip.
struct ConfinedHarness : testing::HarnessProcess {
  ConfinedHarness(const std::filesystem::path& folder, const std::string& mount, const std::vector<std::string>& flags)
      : HarnessProcess("/usr/bin/unshare", with(folder, mount, flags)) {}
  static std::vector<std::string> with(const std::filesystem::path& folder, const std::string& mount,
                                       std::vector<std::string> flags) {
    std::vector<std::string> argv{"--user",       "--map-root-user",
                                  "--mount",      "/bin/sh",
                                  "-c",           "D=\"$1\"; shift; " + mount + " || exit 77; exec \"$@\"",
                                  "sh",           folder.string(),
                                  MANAGER_HARNESS};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  }
  static bool available() {
    return std::system("unshare --user --map-root-user --mount sh -c 'mount -t tmpfs none /mnt' >/dev/null 2>&1") == 0;
  }
  // A path inside the folder as the harness sees it.
  std::filesystem::path inside(const std::filesystem::path& path) const {
    return std::filesystem::path("/proc") / std::to_string(pid()) / "root" / path.relative_path();
  }
};

// What the user is told when neither the keyring nor the folder takes the sign-out, and what the
// next start then does: the sign-in comes back, as told.
TEST_F(SignOutOnAKeyringThatWaits, TheFolderReadOnlyAndTheKeyringLocked) {
  if (!ConfinedHarness::available()) GTEST_SKIP() << "no user namespaces to mount in";
  const auto folder = record_path().parent_path();
  std::filesystem::create_directories(folder);
  {
    ConfinedHarness h(folder, "mount --bind \"$D\" \"$D\" && mount -o remount,bind,ro \"$D\"", flags());
    ASSERT_EQ(h.call("session_state")["value"]["signed_in"], true);
    keyring->lock();
    const Json answer = h.call("sign_out");
    const std::string message = answer["error"]["message"];
    EXPECT_TRUE(
        message.starts_with("signed out until the Manager closes, but could not remove Keychain entry: the "
                            "keyring is locked, and the sign-out could not be saved (Read-only file system"))
        << message;
    EXPECT_EQ(h.call("sign_out_state")["value"]["held"], false);
    EXPECT_EQ(h.finish(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  keyring->unlock();
  Harness next(flags());
  EXPECT_EQ(next.call("session_state")["value"]["signed_in"], true);
  EXPECT_EQ(next.finish(), 0);
}

// The disk full and the keyring stopped, and then the process killed before the keyring answered:
// told at once that the sign-in comes back, and so it does.
TEST_F(SignOutOnAKeyringThatWaits, TheDiskFullTheKeyringStoppedAndTheProcessKilled) {
  if (!ConfinedHarness::available()) GTEST_SKIP() << "no user namespaces to mount in";
  const auto folder = record_path().parent_path();
  std::filesystem::create_directories(folder);
  {
    ConfinedHarness h(folder,
                      "mount -t tmpfs -o size=64k none \"$D\" && "
                      "{ dd if=/dev/zero of=\"$D/fill\" bs=4k >/dev/null 2>&1; true; }",
                      flags());
    ASSERT_EQ(h.call("session_state")["value"]["signed_in"], true);
    testing::StoppedKeyring stopped(keyring->daemon_pid());
    h.send("sign_out");
    const Json told = h.read_until([](const Json& line) {
      return line.contains("event") && line["event"] == "sign-out" && line["payload"]["held"] == false;
    });
    EXPECT_EQ(told["payload"]["message"], "the sign-out could not be saved (No space left on device (os error 28))");
    // The failed write left nothing behind.
    EXPECT_FALSE(std::filesystem::exists(h.inside(folder / "sign-out.json.tmp")));
    EXPECT_TRUE(std::filesystem::exists(h.inside(folder / "fill")));
    h.kill(SIGKILL);
    h.finish();
  }
  Harness next(flags());
  EXPECT_EQ(next.call("session_state")["value"]["signed_in"], true);
  EXPECT_EQ(next.finish(), 0);
}

}  // namespace
}  // namespace manager::session
