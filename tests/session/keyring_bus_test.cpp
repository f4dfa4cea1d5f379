// A sign-out that the keyring could not take, through the harness on a bus of the test's own with
// the real gnome-keyring (keyring_bus.h): the keyring locked as a log-in or a restart by the bus
// leaves it, or not there at all. Whatever the keyring could not answer, the sign-out stays owed
// (and is said to be) until a keyring that answers has let the sign-in go; the next start then is
// signed out, and the item is gone.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "../support/harness_process.h"
#include "fake_shop.h"
#include "keyring_bus.h"
#include "session/saved.h"

namespace manager::session {
namespace {

namespace fs = std::filesystem;
using Json = testing::HarnessJson;

// How the keyring stands when the Manager starts: locked (it ended, and the bus starts it again on
// its files, locked, on the next call), or not there (it ended, and nothing starts it).
enum class Keyring { Locked, Missing };
void PrintTo(Keyring keyring, std::ostream* out) {
  *out << (keyring == Keyring::Locked ? "locked" : "missing");
}

Json sign_out_told(bool removed, bool held, const Json& message, const Json& keyring) {
  return Json{{"removed", removed}, {"held", held},       {"message", message},
              {"keyring", keyring}, {"unsaved", nullptr}, {"stuck", nullptr}};
}

class OwedSignOut : public ::testing::Test {
 protected:
  explicit OwedSignOut(Keyring keyring)
      : keyring_(keyring),
        bus_(keyring == Keyring::Locked ? testing::KeyringStart::ByTheBus : testing::KeyringStart::ByHand) {
    testing::approve_device_sign_in(shop_, R"({"status":"ok","token":"kept-token","email":"pilot@x.io"})");
  }

  std::unique_ptr<testing::HarnessProcess> harness() {
    const auto argv = bus_.on_bus({MANAGER_HARNESS, "--home", home_.path().string(), "--shop", shop_.base_url(), "--ca",
                                   testing::FakeShop::ca_file(), "--keychain", "system", "--open-log",
                                   (home_ / "opened.txt").string()});
    return std::make_unique<testing::HarnessProcess>(argv.front(),
                                                     std::vector<std::string>(argv.begin() + 1, argv.end()));
  }

  // A sign-in saved in the keyring by an earlier run.
  void signed_in_earlier() {
    bus_.start_keyring();
    auto h = harness();
    ASSERT_EQ(h->call("sign_in_start")["ok"], true);
    ASSERT_EQ(h->call("sign_in_poll")["value"]["status"], "ok");
    ASSERT_EQ(h->finish(), 0);
    ASSERT_EQ(items(), 1u);
  }

  // The keyring ends; locked, the bus starts it again at the next call.
  void keyring_cannot_be_read() { bus_.kill_keyring(); }

  // A person unlocks it, or it is started again.
  void keyring_usable_again() {
    if (keyring_ == Keyring::Locked) {
      bus_.control().unlock();
    } else {
      bus_.start_keyring();
    }
  }

  std::string words() const { return keyring_ == Keyring::Locked ? "locked" : "stopped"; }
  std::string message() const {
    return keyring_ == Keyring::Locked ? "could not remove Keychain entry: the keyring is locked"
                                       : "could not remove Keychain entry: the keyring has stopped";
  }

  std::size_t items() { return bus_.control().items(kKeychainService, kKeychainAccount); }

  fs::path folder() const { return home_ / "Library/Application Support/DarodeVev/Manager"; }
  fs::path record() const { return folder() / "sign-out.json"; }

  // The next start once the keyring answers: signed out, and the item and record gone when it ends
  // (it waits for its tasks, the owed removal among them).
  void next_start_finishes_the_sign_out() {
    keyring_usable_again();
    auto h = harness();
    EXPECT_EQ(h->call("session_state")["value"]["signed_in"], false);
    EXPECT_EQ(h->finish(), 0);
    EXPECT_EQ(items(), 0u);
    EXPECT_FALSE(fs::exists(record()));
  }

  Keyring keyring_;
  testing::FakeShop shop_;
  testing::TempDir home_;
  testing::KeyringBus bus_;
};

// The ways a record can be unreadable, each as damage or a disk leaves it.
struct Unreadable {
  const char* name;
  std::function<void(const fs::path&)> make;
};
const Unreadable kUnreadable[] = {
    {"Empty", [](const fs::path& p) { testing::write_text(p, ""); }},
    {"NotJson", [](const fs::path& p) { testing::write_text(p, R"({"ends": [")"); }},
    {"NoRecord", [](const fs::path& p) { testing::write_text(p, R"({"ends": "every"})"); }},
    {"Folder", [](const fs::path& p) { fs::create_directories(p / "x"); }},
    // Far past what any state file is read to; sparse, so it costs the disk nothing.
    {"PastTheBound",
     [](const fs::path& p) {
       std::ofstream(p).put('{');
       fs::resize_file(p, std::uintmax_t{3} << 30);
     }},
    {"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
};

class UnreadableRecordAtAStartThatCannotReadTheKeyring
    : public OwedSignOut,
      public ::testing::WithParamInterface<std::tuple<Keyring, std::size_t>> {
 protected:
  UnreadableRecordAtAStartThatCannotReadTheKeyring() : OwedSignOut(std::get<0>(GetParam())) {}
};

TEST_P(UnreadableRecordAtAStartThatCannotReadTheKeyring, StaysOwedUntilTheKeyringAnswers) {
  const Unreadable& kind = kUnreadable[std::get<1>(GetParam())];
  signed_in_earlier();
  keyring_cannot_be_read();
  fs::create_directories(folder());
  kind.make(record());
  {
    auto h = harness();
    EXPECT_EQ(h->call("session_state")["value"]["signed_in"], false);
    // Not finished from the start: the removal start-up owes is under way or has failed.
    const Json owed = h->call("sign_out_state")["value"];
    ASSERT_EQ(owed["removed"], false) << owed;
    EXPECT_EQ(owed["held"], true) << owed;
    // Told once that removal has been tried, and so answered to a page that asks.
    const Json told = h->read_until([](const Json& line) { return line.contains("event"); });
    EXPECT_EQ(told["event"], "sign-out");
    EXPECT_EQ(told["payload"], sign_out_told(false, true, message(), words()));
    EXPECT_EQ(h->call("sign_out_state")["value"], told["payload"]);
    EXPECT_EQ(h->finish(), 0);
  }
  // Set aside whole, and replaced by a record that ends the sign-in the keyring could not show, and
  // no later one.
  EXPECT_TRUE(fs::exists(fs::symlink_status(folder() / "sign-out.json.unreadable")));
  const Json written = Json::parse(testing::slurp(record()));
  EXPECT_EQ(written["ends"], Json::array());
  EXPECT_TRUE(written["saved_until"].is_number_unsigned()) << written;
  if (keyring_ == Keyring::Locked) {
    EXPECT_EQ(items(), 1u);  // still there, locked
  }
  next_start_finishes_the_sign_out();
}

INSTANTIATE_TEST_SUITE_P(Records, UnreadableRecordAtAStartThatCannotReadTheKeyring,
                         ::testing::Combine(::testing::Values(Keyring::Locked, Keyring::Missing),
                                            ::testing::Range(std::size_t{0}, std::size(kUnreadable))),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param) == Keyring::Locked ? "Locked" : "Missing") +
                                  kUnreadable[std::get<1>(row.param)].name;
                         });

class SignOutOnAKeyringTheBusStarts : public OwedSignOut {
 protected:
  SignOutOnAKeyringTheBusStarts() : OwedSignOut(Keyring::Locked) {}
};

// The keyring ends while the Manager runs and the bus starts it again, locked, for the sign-out's
// own call: the item is still there, so the sign-out is owed, and once a person unlocks the keyring
// the Manager hears it and finishes.
TEST_F(SignOutOnAKeyringTheBusStarts, IsOwedUntilTheNewKeyringLetsTheItemGo) {
  signed_in_earlier();
  auto h = harness();
  ASSERT_EQ(h->call("session_state")["value"]["signed_in"], true);
  keyring_cannot_be_read();
  const Json answer = h->call("sign_out");
  EXPECT_EQ(answer["error"]["message"],
            "signed out on this PC, but could not remove Keychain entry: the keyring is locked; the Manager removes it "
            "at its next start")
      << answer;
  EXPECT_EQ(h->events("sign-out").back(), sign_out_told(false, true, message(), "locked"));
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_EQ(items(), 1u);

  bus_.control().unlock();
  const Json finished = h->read_until([](const Json& line) {
    return line.contains("event") && line["event"] == "sign-out" && line["payload"]["removed"] == true;
  });
  EXPECT_EQ(finished["payload"], sign_out_told(true, true, nullptr, nullptr));
  EXPECT_EQ(items(), 0u);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(h->finish(), 0);
  auto next = harness();
  EXPECT_EQ(next->call("session_state")["value"]["signed_in"], false);
  EXPECT_EQ(next->finish(), 0);
}

class SignOutWithNoKeyringAtStart : public OwedSignOut {
 protected:
  SignOutWithNoKeyringAtStart() : OwedSignOut(Keyring::Missing) {}
};

// Started signed out because the keyring was not there, the user signs out all the same: the
// sign-out is written down as ending whatever sign-in the keyring holds from before, so that the
// next start, with the keyring back, is signed out as promised.
TEST_F(SignOutWithNoKeyringAtStart, EndsTheSignInTheKeyringHoldsFromBefore) {
  signed_in_earlier();
  keyring_cannot_be_read();
  {
    auto h = harness();
    EXPECT_EQ(h->call("session_state")["value"]["signed_in"], false);
    const Json answer = h->call("sign_out");
    EXPECT_EQ(answer["error"]["message"],
              "signed out on this PC, but could not remove Keychain entry: the keyring has stopped; the Manager "
              "removes it at its next start")
        << answer;
    EXPECT_EQ(h->call("sign_out_state")["value"], sign_out_told(false, true, message(), "stopped"));
    EXPECT_EQ(h->finish(), 0);
  }
  EXPECT_TRUE(Json::parse(testing::slurp(record()))["saved_until"].is_number_unsigned());
  next_start_finishes_the_sign_out();
}

}  // namespace
}  // namespace manager::session
