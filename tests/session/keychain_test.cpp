// The keychain over the real Secret Service (gnome-keyring under scripts/with-session.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "keyring_control.h"
#include "platform/keychain.h"
#include "session/saved.h"

namespace manager::session {
namespace {

using platform::KeychainStatus;

class SystemKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no session bus; run under scripts/with-session.sh";
    keychain = platform::make_system_keychain();
    keychain->remove(kService, "a");
    keychain->remove(kService, "b");
  }
  void TearDown() override {
    if (keychain) {
      // A check that failed while the keyring was locked leaves it usable for the tests after.
      if (testing::KeyringControl keyring; keyring.locked()) keyring.unlock();
      keychain->remove(kService, "a");
      keychain->remove(kService, "b");
    }
  }
  static constexpr const char* kService = "vada.vovovevad.evereva.test";
  std::unique_ptr<platform::Keychain> keychain;
};

TEST_F(SystemKeychain, ItemsKeepTheMeaningsTheSessionRelyOn) {
  EXPECT_EQ(keychain->read(kService, "a").status, KeychainStatus::ItemNotFound);
  EXPECT_EQ(keychain->update(kService, "a", "x").status, KeychainStatus::ItemNotFound);
  EXPECT_EQ(keychain->remove(kService, "a").status, KeychainStatus::ItemNotFound);

  const std::string data = R"({"token":"t","email":"\u00e9@x","name":"Zo\u00eb","since":1})";
  ASSERT_EQ(keychain->add(kService, "a", data).status, KeychainStatus::Success);
  EXPECT_EQ(keychain->add(kService, "a", "other").status, KeychainStatus::DuplicateItem);
  EXPECT_EQ(keychain->read(kService, "a").data, data);
  EXPECT_EQ(keychain->read(kService, "b").status, KeychainStatus::ItemNotFound);  // accounts are apart

  ASSERT_EQ(keychain->add(kService, "b", "bee").status, KeychainStatus::Success);
  ASSERT_EQ(keychain->update(kService, "a", "second").status, KeychainStatus::Success);
  EXPECT_EQ(keychain->read(kService, "a").data, "second");
  EXPECT_EQ(keychain->read(kService, "b").data, "bee");

  EXPECT_EQ(keychain->remove(kService, "a").status, KeychainStatus::Success);
  EXPECT_EQ(keychain->read(kService, "a").status, KeychainStatus::ItemNotFound);
  EXPECT_EQ(keychain->read(kService, "b").data, "bee");
}

TEST_F(SystemKeychain, TheSavedSessionIsAddedThenReplaced) {
  delete_saved_session(*keychain);
  EXPECT_FALSE(load_saved_session(*keychain).session);
  ASSERT_TRUE(save_session(*keychain, Session{"t1", "a@x", "A", std::nullopt, 1}));
  ASSERT_TRUE(save_session(*keychain, Session{"t2", "b@x", std::nullopt, "https://www.gravatar.com/avatar/b", 2}));
  const auto loaded = load_saved_session(*keychain).session;
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, "t2");
  EXPECT_EQ(loaded->email, "b@x");
  EXPECT_FALSE(loaded->name);
  EXPECT_EQ(keychain->read(kKeychainService, kKeychainAccount).data,
            R"({"token":"t2","email":"b@x","name":null,"avatar":"https://www.gravatar.com/avatar/b","since":2})");
  delete_saved_session(*keychain);
  EXPECT_FALSE(load_saved_session(*keychain).session);
  EXPECT_FALSE(load_saved_session(*keychain).unreadable);
  delete_saved_session(*keychain);  // already gone: no failure
}

TEST_F(SystemKeychain, AnItemTheLockedKeyringKeepsIsNeverReadOrRemovedAsGone) {
  // The keyring prompts for nothing here (scripts/with-session.sh), so an unlock it is asked for is
  // dismissed, as a user may dismiss it; the item stays, and neither a read nor a removal may take
  // that for an item that is not there.
  testing::KeyringControl keyring;
  ASSERT_EQ(keychain->add(kService, "a", "data").status, KeychainStatus::Success);
  keyring.lock();
  {
    const auto read = keychain->read(kService, "a");
    EXPECT_EQ(read.status, KeychainStatus::Failed) << read.message;
    const auto removed = keychain->remove(kService, "a");
    EXPECT_EQ(removed.status, KeychainStatus::Failed);
    EXPECT_EQ(removed.message, "the keyring is locked");
    // What is really not there is still "not found", locked or not.
    EXPECT_EQ(keychain->remove(kService, "b").status, KeychainStatus::ItemNotFound);
    EXPECT_TRUE(keyring.locked());
  }
  keyring.unlock();
  EXPECT_EQ(keychain->read(kService, "a").data, "data");
  EXPECT_EQ(keychain->remove(kService, "a").status, KeychainStatus::Success);
  EXPECT_EQ(keychain->read(kService, "a").status, KeychainStatus::ItemNotFound);
}

}  // namespace
}  // namespace manager::session
