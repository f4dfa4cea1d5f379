// Sign-in by device code, the saved session and the shop pages that open, through the dispatcher
// against the fake shop, with an opener that records instead of opening.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fake_shop.h"
#include "lib/log.h"
#include "lib/startup.h"
#include "lib/util.h"
#include "session/saved.h"
#include "session/signin.h"
#include "shop_fixture.h"

namespace manager::session {
namespace {

using json::Json;
using testing::answer;

constexpr const char* kStart = "/api/desktop/auth/start";
constexpr const char* kToken = "/api/desktop/auth/token";
constexpr const char* kAccount = "/api/desktop/account";

std::string auth_start(const std::string& verify_url, int interval = 5, int expires_in = 600) {
  Json body = {{"device_code", "dev-secret"},
               {"user_code", "ABCD-EFGH"},
               {"verify_url", verify_url},
               {"interval", interval},
               {"expires_in", expires_in}};
  return body.dump();
}

struct SignInFixture : ::testing::Test {
  testing::ShopFixture f;
  std::string base = f.shop().base_url();

  void SetUp() override { f.shop().on("POST", kStart, answer(200, auth_start(base + "/device"))); }

  void poll_answers(const std::string& body) { f.shop().on("POST", kToken, answer(200, body)); }

  std::optional<Session> saved() { return load_saved_session(f.keychain()); }
};

TEST_F(SignInFixture, StartOpensTheShopsPageAndHoldsThePendingSignIn) {
  f.programs().set_name_output("  Studio Mac \n");
  const std::uint64_t before = unix_now();
  const auto a = f.call("sign_in_start", {{"email", " me@example.com "}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload["user_code"], "ABCD-EFGH");
  EXPECT_EQ(a.payload["verify_url"], base + "/device?email=me%40example.com");
  EXPECT_GE(a.payload["expires_at"].get<std::uint64_t>(), before + 600);
  EXPECT_EQ(f.programs().opened(), std::vector<std::string>{base + "/device?email=me%40example.com"});

  const auto sent = f.shop().requests_to(kStart);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"device_name":"Studio Mac"})");  // the e-mail never goes here

  const auto view = f.call("session_state").payload;
  EXPECT_EQ(view["signed_in"], false);
  EXPECT_EQ(view["pending"], a.payload);

  // Without a name program the computer is "this Mac".
  f.programs().set_name_output(std::nullopt);
  ASSERT_TRUE(f.call("sign_in_start").ok);
  EXPECT_EQ(f.shop().requests_to(kStart).at(1).body, R"({"device_name":"this Mac"})");
}

TEST_F(SignInFixture, TheConfirmationAddressGainsItsAdditionsInOrder) {
  const struct {
    std::string verify_suffix;
    Json args;
    std::string opened_suffix;
  } rows[] = {
      {"/device", {{"via", "join"}}, "/device?via=join"},
      {"/device", {{"intent", "migration"}, {"via", "signin"}}, "/device?intent=migration&via=signin"},
      {"/device?code=1", {{"via", "join"}}, "/device?code=1&via=join"},
      {"/device", {{"intent", "Migration"}, {"via", "JOIN"}}, "/device"},
      {"/device", {{"intent", "other"}, {"via", nullptr}}, "/device"},
      {"/device", {{"via", "signin"}, {"email", "a@b.c"}}, "/device?via=signin&email=a%40b.c"},
      {"/device", {{"email", "   "}}, "/device"},  // only blanks counts as no address
  };
  for (const auto& row : rows) {
    f.shop().on("POST", kStart, answer(200, auth_start(base + row.verify_suffix)));
    const auto a = f.call("sign_in_start", row.args);
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload["verify_url"], base + row.opened_suffix) << row.args;
    EXPECT_EQ(f.programs().opened().back(), base + row.opened_suffix);
  }
}

TEST_F(SignInFixture, TheEmailRule) {
  const std::string long_local(250, 'a');
  const struct {
    std::string email;
    bool ok;
  } rows[] = {
      {"a@b", true},
      {long_local + "@b.c", true},    // 254 bytes
      {long_local + "@b.co", false},  // 255 bytes
      {"@b.c", false},
      {"a@", false},
      {"a@@b", false},
      {"a@b@c", false},
      {"a b@c", false},
      {"a\xC2\xA0"
       "b@c",
       false},  // no-break space inside
      {"a\tb@c", false},
      {std::string("a\x7F") + "@c", false},
      {"a\xC2\x85@c", false},  // a C1 control
      {"no-at-sign", false},
      {"\xC3\xA9l\xC3\xA8ve@\xC3\xA9"
       "cole.fr",
       true},
  };
  for (const auto& row : rows) EXPECT_EQ(is_email_address(row.email), row.ok) << row.email;

  const auto refused = f.call("sign_in_start", {{"email", "a b@c"}});
  EXPECT_EQ(refused.payload, Json::parse(R"({"kind":"invalid","message":"Enter a valid email address to continue."})"));
  EXPECT_TRUE(f.shop().requests().empty());
}

TEST_F(SignInFixture, AnAddressOffTheShopIsNeverOpened) {
  ASSERT_TRUE(f.call("sign_in_start").ok);
  const Json first = f.call("session_state").payload["pending"];
  for (const std::string& address :
       std::vector<std::string>{"https://elsewhere.example/device", "http://127.0.0.1:1/device", "javascript:alert(1)",
                                base + ".elsewhere.example/device"}) {
    f.shop().on("POST", kStart, answer(200, auth_start(address)));
    EXPECT_EQ(f.call("sign_in_start").payload,
              Json::parse(R"({"kind":"invalid","message":"only shop pages open from here"})"))
        << address;
  }
  f.shop().on("POST", kStart, answer(200, auth_start("not a url at all")));
  EXPECT_EQ(f.call("sign_in_start", {{"email", "a@b.c"}}).payload,
            Json::parse(R"({"kind":"invalid","message":"The shop returned an invalid sign-in address."})"));
  EXPECT_EQ(f.programs().opened().size(), 1u);
  EXPECT_EQ(f.call("session_state").payload["pending"], first);  // the older one stays
}

TEST_F(SignInFixture, StartFailures) {
  f.programs().fail_opening("exit status: 3");
  EXPECT_EQ(f.call("sign_in_start").payload,
            Json::parse(R"({"kind":"io","message":"could not open the browser: exit status: 3"})"));
  EXPECT_TRUE(f.call("session_state").payload["pending"].is_null());
  f.programs().fail_opening(std::nullopt);

  f.shop().on("POST", kStart, answer(404, ""));
  EXPECT_EQ(f.call("sign_in_start").payload,
            Json::parse(R"({"kind":"not-live","message":"the shop does not answer /api/desktop/auth/start yet"})"));
  f.shop().on("POST", kStart,
              answer(200, R"({"device_code":"d","user_code":"u","verify_url":"v","interval":-1,"expires_in":1})"));
  EXPECT_EQ(f.call("sign_in_start").payload["message"],
            "the shop's answer could not be read: error decoding response body");
}

TEST_F(SignInFixture, PollingWithoutAPendingSignInAsksNothing) {
  EXPECT_EQ(f.call("sign_in_poll").payload, Json::parse(R"({"status":"none","email":null,"retry_in":0})"));
  f.state().pending_sign_in.set(PendingSignIn{"d", "u", base + "/device", unix_now() - 10, 5});
  EXPECT_EQ(f.call("sign_in_poll").payload, Json::parse(R"({"status":"expired","email":null,"retry_in":0})"));
  EXPECT_FALSE(f.state().pending_sign_in.copy());
  EXPECT_TRUE(f.shop().requests().empty());
}

TEST_F(SignInFixture, PendingThenApprovedWithAPictureFromTheAvatarService) {
  f.shop().on("POST", kStart, answer(200, auth_start(base + "/device", 0)));
  ASSERT_TRUE(f.call("sign_in_start").ok);
  poll_answers(R"({"status":"pending"})");
  EXPECT_EQ(f.call("sign_in_poll").payload, Json::parse(R"({"status":"pending","email":null,"retry_in":1})"));
  EXPECT_EQ(f.shop().requests_to(kToken).at(0).body, R"({"device_code":"dev-secret"})");

  const std::string avatar = "https://www.gravatar.com/avatar/abc?s=80";
  poll_answers(
      Json{{"status", "ok"}, {"token", "tok-1"}, {"email", "ann@x.io"}, {"name", "Ann"}, {"avatar", avatar}}.dump());
  const std::uint64_t before = unix_now();
  EXPECT_EQ(f.call("sign_in_poll").payload, Json::parse(R"({"status":"ok","email":"ann@x.io","retry_in":0})"));
  const auto kept = saved();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->token, "tok-1");
  EXPECT_EQ(kept->avatar, avatar);
  EXPECT_GE(kept->since, before);
  const auto view = f.call("session_state").payload;
  const Json expected = {{"signed_in", true}, {"email", "ann@x.io"},  {"name", "Ann"},
                         {"avatar", avatar},  {"since", kept->since}, {"pending", nullptr}};
  EXPECT_EQ(view, expected);
  // The keychain holds the record as compact JSON in its field order.
  const Json stored = {
      {"token", "tok-1"}, {"email", "ann@x.io"}, {"name", "Ann"}, {"avatar", avatar}, {"since", kept->since}};
  EXPECT_EQ(f.keychain().read(kKeychainService, kKeychainAccount).data, stored.dump());
}

TEST_F(SignInFixture, APictureOffTheShopsHostIsDropped) {
  for (const std::string avatar : {"https://pictures.example/avatar/a.png", "https://www.gravatar.com/other/a",
                                   "http://www.gravatar.com/avatar/a"}) {
    ASSERT_TRUE(f.call("sign_in_start").ok);
    poll_answers(Json{{"status", "ok"}, {"token", "t"}, {"email", "e@x"}, {"avatar", avatar}}.dump());
    ASSERT_TRUE(f.call("sign_in_poll").ok);
    ASSERT_TRUE(saved());
    EXPECT_FALSE(saved()->avatar) << avatar;
  }
  for (const std::string& avatar : {base + "/media/a.png", std::string(startup::kShopBaseUrl) + "/a.png"}) {
    EXPECT_EQ(check_avatar_url(base, avatar), avatar);
  }
  EXPECT_FALSE(check_avatar_url(base, std::nullopt));
}

TEST_F(SignInFixture, DenialExpiryAndOddApprovals) {
  const struct {
    std::string body;
    Json answer;
    bool pending_stays;
  } rows[] = {
      {R"({"status":"denied"})", Json::parse(R"({"status":"denied","email":null,"retry_in":0})"), false},
      {R"({"status":"expired"})", Json::parse(R"({"status":"expired","email":null,"retry_in":0})"), false},
      {R"({"status":"slow_down","token":"x"})", Json::parse(R"({"status":"slow_down","email":null,"retry_in":0})"),
       false},
      {R"({"status":"ok","email":"e@x"})",
       Json::parse(R"({"kind":"shop","message":"the shop approved the sign-in but sent no token"})"), true},
      {R"({"status":"ok","token":"t"})",
       Json::parse(R"({"kind":"shop","message":"the shop approved the sign-in but sent no token"})"), true},
      {R"({"token":"t"})",
       Json::parse(R"({"kind":"shop","message":"the shop's answer could not be read: error decoding response body"})"),
       true},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(f.call("sign_in_start").ok);
    poll_answers(row.body);
    EXPECT_EQ(f.call("sign_in_poll").payload, row.answer) << row.body;
    EXPECT_EQ(f.state().pending_sign_in.copy().has_value(), row.pending_stays) << row.body;
    EXPECT_FALSE(f.state().session.copy());
  }
  ASSERT_TRUE(f.call("sign_in_start").ok);
  f.shop().on("POST", kToken, testing::answer(500, R"({"error":"busy"})"));
  EXPECT_EQ(f.call("sign_in_poll").payload, Json::parse(R"({"kind":"shop","message":"the shop answered 500: busy"})"));
  EXPECT_TRUE(f.state().pending_sign_in.copy());
}

// A keychain that refuses to write.
class LockedKeychain final : public platform::Keychain {
 public:
  platform::KeychainAnswer read(std::string_view, std::string_view) override {
    return {platform::KeychainStatus::ItemNotFound, {}, {}};
  }
  platform::KeychainAnswer add(std::string_view, std::string_view, std::string_view) override {
    return {platform::KeychainStatus::Failed, {}, "the collection is locked"};
  }
  platform::KeychainAnswer update(std::string_view, std::string_view, std::string_view) override {
    return {platform::KeychainStatus::Failed, {}, "the collection is locked"};
  }
  platform::KeychainAnswer remove(std::string_view, std::string_view) override {
    return {platform::KeychainStatus::Failed, {}, "the collection is locked"};
  }
};

TEST_F(SignInFixture, AKeychainThatRefusesKeepsThisPcSignedOutUntilSignOut) {
  LockedKeychain locked;
  f.state().keychain = &locked;
  ASSERT_TRUE(f.call("sign_in_start").ok);
  poll_answers(R"({"status":"ok","token":"t","email":"e@x"})");
  EXPECT_EQ(
      f.call("sign_in_poll").payload,
      Json::parse(R"({"kind":"io","message":"could not save the sign-in to Keychain: the collection is locked"})"));
  EXPECT_FALSE(f.state().session.copy());
  EXPECT_TRUE(f.state().pending_sign_in.copy());

  // Signing out clears the session in memory even when the keychain refuses to remove it.
  f.state().session.set(Session{"t", "e@x", std::nullopt, std::nullopt, 1});
  EXPECT_EQ(f.call("sign_out").payload, Json(nullptr));
  EXPECT_FALSE(f.state().session.copy());
}

TEST_F(SignInFixture, CancelAndSignOut) {
  EXPECT_EQ(f.call("sign_in_cancel").payload, Json(nullptr));
  ASSERT_TRUE(f.call("sign_in_start").ok);
  const Session s{"t", "e@x", std::nullopt, std::nullopt, 7};
  ASSERT_TRUE(save_session(f.keychain(), s));
  f.state().session.set(s);

  // Signing out leaves a pending sign-in alone; cancelling ends it without asking the shop.
  EXPECT_EQ(f.call("sign_out").payload, Json(nullptr));
  EXPECT_FALSE(f.state().session.copy());
  EXPECT_FALSE(saved());
  EXPECT_TRUE(f.state().pending_sign_in.copy());
  EXPECT_EQ(f.call("sign_out").payload, Json(nullptr));  // signed out already: still fine
  const auto asked = f.shop().requests().size();
  EXPECT_EQ(f.call("sign_in_cancel").payload, Json(nullptr));
  EXPECT_FALSE(f.state().pending_sign_in.copy());
  EXPECT_EQ(f.call("sign_in_poll").payload["status"], "none");
  EXPECT_EQ(f.shop().requests().size(), asked);
}

TEST_F(SignInFixture, ALatePollEndsOnlyTheSignInItAskedAbout) {
  // Each start gets its own device code; the poll for the first is held until the test lets it go.
  std::atomic<int> starts{0};
  f.shop().on("POST", kStart, [&](const testing::SeenRequest&) {
    const int n = ++starts;
    Json body = {{"device_code", fmt::format("device-{}", n)},
                 {"user_code", fmt::format("CODE-{}", n)},
                 {"verify_url", base + "/device"},
                 {"interval", 5},
                 {"expires_in", 600}};
    return answer(200, body.dump());
  });
  std::promise<void> asked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  f.shop().on("POST", kToken, [&](const testing::SeenRequest& request) {
    if (Json::parse(request.body)["device_code"] != "device-1") return answer(200, R"({"status":"pending"})");
    asked.set_value();
    released.wait();
    return answer(200, R"({"status":"denied"})");
  });

  ASSERT_TRUE(f.call("sign_in_start").ok);
  auto late = std::async(std::launch::async, [&] { return f.call("sign_in_poll"); });
  ASSERT_EQ(asked.get_future().wait_for(testing::kNeverArrives), std::future_status::ready);
  // While the shop holds that answer, the person gives up and starts again.
  EXPECT_EQ(f.call("sign_in_cancel").payload, Json(nullptr));
  EXPECT_EQ(f.call("sign_in_start").payload["user_code"], "CODE-2");
  release.set_value();
  EXPECT_EQ(late.get().payload["status"], "denied");

  // The newer sign-in is still the one pending, and its own poll goes on.
  EXPECT_EQ(f.call("session_state").payload["pending"]["user_code"], "CODE-2");
  EXPECT_EQ(f.call("sign_in_poll").payload["status"], "pending");
  EXPECT_EQ(Json::parse(f.shop().requests_to(kToken).back().body)["device_code"], "device-2");
}

TEST_F(SignInFixture, TheShownNameFallsBackToTheEmail) {
  const struct {
    std::optional<std::string> name;
    std::string email;
    std::string shown;
  } rows[] = {
      {std::nullopt, "ann@x.io", "ann"},
      {"  ", "ann@x.io", "ann"},
      {" Ann B ", "ann@x.io", "Ann B"},
      {std::nullopt, "no-at", "no-at"},
      {"", "@x", ""},
  };
  for (const auto& row : rows) {
    f.state().session.set(Session{"t", row.email, row.name, std::nullopt, 1});
    EXPECT_EQ(f.call("session_state").payload["name"], row.shown);
  }
  f.state().session.set(std::nullopt);
  EXPECT_EQ(f.call("session_state").payload,
            Json::parse(R"({"signed_in":false,"email":null,"name":null,"avatar":null,"since":null,"pending":null})"));
}

TEST_F(SignInFixture, RefreshFollowsTheAccount) {
  // Signed out: answered at once.
  EXPECT_EQ(f.call("session_refresh").payload["signed_in"], false);
  EXPECT_TRUE(f.shop().requests().empty());

  const Session s{"tok", "old@x.io", "Old", std::nullopt, 42};
  ASSERT_TRUE(save_session(f.keychain(), s));
  f.state().session.set(s);
  f.shop().on("GET", kAccount,
              answer(200, R"({"email":"new@x.io","name":"New","avatar":"https://www.gravatar.com/avatar/n"})"));
  const auto view = f.call("session_refresh").payload;
  EXPECT_EQ(view["email"], "new@x.io");
  EXPECT_EQ(view["name"], "New");
  EXPECT_EQ(view["since"], 42);
  EXPECT_EQ(f.shop().requests_to(kAccount).at(0).header("authorization"), "Bearer tok");
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->email, "new@x.io");
  EXPECT_EQ(saved()->token, "tok");

  // A picture off the host is dropped here too.
  f.shop().on("GET", kAccount, answer(200, R"({"email":"new@x.io","name":"New","avatar":"https://evil.example/a"})"));
  EXPECT_TRUE(f.call("session_refresh").payload["avatar"].is_null());

  // Other failures keep the session.
  for (auto b : {testing::answer(500, "{}"), testing::answer(404, ""), testing::answer(200, "{}")}) {
    f.shop().on("GET", kAccount, b);
    EXPECT_EQ(f.call("session_refresh").payload["signed_in"], true);
  }
  EXPECT_TRUE(saved());

  // The shop revoked the token: signed out, item removed.
  f.shop().on("GET", kAccount, answer(401, ""));
  EXPECT_EQ(f.call("session_refresh").payload["signed_in"], false);
  EXPECT_FALSE(saved());
  EXPECT_FALSE(f.state().session.copy());
}

TEST_F(SignInFixture, ALateRefusalEndsOnlyTheSessionItWasAbout) {
  // A session left from before whose token this shop refuses; the refusal (of the account or of
  // the library) is held until the test lets it go, and a sign-in finishes meanwhile.
  const struct {
    const char* command;
    const char* path;
  } rows[] = {{"session_refresh", kAccount}, {"library", "/api/desktop/library"}};
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const std::string old_token = fmt::format("old-{}", round);
    const std::string new_token = fmt::format("new-{}", round++);
    const Session old{old_token, "old@x.io", std::nullopt, std::nullopt, 1};
    ASSERT_TRUE(save_session(f.keychain(), old));
    f.state().session.set(old);
    f.shop().on("GET", kAccount, answer(200, R"({"email":"new@x.io","name":"New"})"));
    std::promise<void> asked;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    f.shop().on("GET", row.path, [&](const testing::SeenRequest& request) {
      if (request.header("authorization") != "Bearer " + old_token) {
        return answer(200, row.path == std::string(kAccount) ? R"({"email":"new@x.io","name":"New"})"
                                                             : R"({"items":[],"platform":"mac"})");
      }
      asked.set_value();
      released.wait();
      return answer(401, "");
    });
    auto late = std::async(std::launch::async, [&] { return f.call(row.command); });
    ASSERT_EQ(asked.get_future().wait_for(testing::kNeverArrives), std::future_status::ready);

    ASSERT_TRUE(f.call("sign_in_start").ok);
    poll_answers(Json{{"status", "ok"}, {"token", new_token}, {"email", "new@x.io"}}.dump());
    ASSERT_EQ(f.call("sign_in_poll").payload["status"], "ok");
    release.set_value();
    // Neither call tells of a sign-out: the refresh answers the newer session, the library asks
    // again with its token.
    const commands::Answer answered = late.get();
    EXPECT_TRUE(answered.ok) << answered.payload;
    if (row.path == std::string(kAccount)) {
      EXPECT_EQ(answered.payload["signed_in"], true) << answered.payload;
    }

    // The newer session stands, in memory and in the keychain.
    EXPECT_EQ(f.call("session_state").payload["signed_in"], true);
    ASSERT_TRUE(saved());
    EXPECT_EQ(saved()->token, new_token);
    EXPECT_EQ(f.call("session_refresh").payload["email"], "new@x.io");
  }
}

// A keychain whose saves are slow, as a Secret Service on a busy bus is: once armed, the next save
// is held, either before it writes the item or after it (the reply is late) until the test lets it
// go. It also tells the test when an item is removed and when the session's lock is found taken,
// the two ways another call can meet a save in flight.
class SlowSavingKeychain final : public platform::Keychain {
 public:
  enum class Hold { BeforeTheWrite, AfterTheWrite };

  explicit SlowSavingKeychain(platform::Keychain& inner) : inner_(inner) {}

  platform::KeychainAnswer read(std::string_view service, std::string_view account) override {
    return inner_.read(service, account);
  }
  platform::KeychainAnswer add(std::string_view service, std::string_view account, std::string_view data) override {
    return save([&] { return inner_.add(service, account, data); });
  }
  platform::KeychainAnswer update(std::string_view service, std::string_view account, std::string_view data) override {
    return save([&] { return inner_.update(service, account, data); });
  }
  platform::KeychainAnswer remove(std::string_view service, std::string_view account) override {
    auto answer = inner_.remove(service, account);
    notice([&] { ++removed_; });
    return answer;
  }

  void hold_next_save(Hold hold) {
    notice([&] { armed_ = hold; });
  }
  void lock_found_taken() {
    notice([&] { ++lock_waits_; });
  }
  // Waits until the held save has reached its hold.
  bool wait_until_saving() {
    return wait_for([&] { return saving_; });
  }
  // Waits until something has met the save in flight: an item was removed, or the session's lock
  // was found taken.
  bool wait_until_met() {
    return wait_for([&] { return removed_ > 0 || lock_waits_ > 0; });
  }
  void let_the_save_go() {
    notice([&] { let_go_ = true; });
  }

 private:
  template <class Write>
  platform::KeychainAnswer save(Write&& write) {
    std::optional<Hold> hold;
    notice([&] { hold = std::exchange(armed_, std::nullopt); });
    if (hold == Hold::BeforeTheWrite) wait_here();
    auto answer = write();
    // An add that finds the item answers at once; the update that follows is the save.
    if (hold == Hold::AfterTheWrite) {
      if (answer.status == platform::KeychainStatus::Success) {
        wait_here();
      } else {
        notice([&] { armed_ = hold; });
      }
    }
    return answer;
  }
  void wait_here() {
    std::unique_lock lock(mutex_);
    saving_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return let_go_; });
  }
  template <class F>
  void notice(F&& change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  template <class P>
  bool wait_for(P&& ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kNeverArrives, ready);
  }

  platform::Keychain& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Hold> armed_;
  bool saving_ = false;
  bool let_go_ = false;
  int removed_ = 0;
  int lock_waits_ = 0;
};

TEST_F(SignInFixture, ARefusalOfTheOldTokenNeverUnsavesASignInWhoseSaveIsInFlight) {
  // A session left from before whose token this shop refuses; the refusal is held until the new
  // sign-in has written its item and waits for the keychain's answer, and that answer is held
  // until the refusal has met it. Both calls must leave the new sign-in saved and say nothing of a
  // sign-out.
  const struct {
    const char* command;
    const char* path;
  } rows[] = {{"session_refresh", kAccount}, {"library", "/api/desktop/library"}};
  const std::string account = R"({"email":"new@x.io","name":"New"})";
  const std::string library = R"({"items":[],"platform":"mac"})";
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    SlowSavingKeychain keychain(f.keychain());
    f.state().keychain = &keychain;
    f.state().session.on_wait([&] { keychain.lock_found_taken(); });
    const std::string old_token = fmt::format("old-{}", round);
    const std::string new_token = fmt::format("new-{}", round++);
    const Session old{old_token, "old@x.io", std::nullopt, std::nullopt, 1};
    ASSERT_TRUE(save_session(keychain, old));
    f.state().session.set(old);

    f.shop().on("GET", kAccount, answer(200, account));
    f.shop().on("GET", "/api/desktop/library", answer(200, library));
    std::promise<void> asked;
    std::promise<void> release;
    std::atomic<bool> released_once{false};
    std::shared_future<void> released = release.get_future().share();
    f.shop().on("GET", row.path, [&](const testing::SeenRequest& request) {
      if (request.header("authorization") != "Bearer " + old_token) {
        return answer(200, row.path == std::string(kAccount) ? account : library);
      }
      asked.set_value();
      released.wait();
      return answer(401, "");
    });
    std::future<commands::Answer> late;
    std::future<commands::Answer> poll;
    // Whatever a failed check leaves held is let go before the calls are waited for.
    const std::unique_ptr<void, std::function<void(void*)>> let_go(&keychain, [&](void*) {
      keychain.let_the_save_go();
      if (!released_once.exchange(true)) release.set_value();
      f.state().session.on_wait(nullptr);
      f.state().keychain = &f.keychain();
    });
    late = std::async(std::launch::async, [&] { return f.call(row.command); });
    ASSERT_EQ(asked.get_future().wait_for(testing::kNeverArrives), std::future_status::ready);

    ASSERT_TRUE(f.call("sign_in_start").ok);
    poll_answers(Json{{"status", "ok"}, {"token", new_token}, {"email", "new@x.io"}}.dump());
    keychain.hold_next_save(SlowSavingKeychain::Hold::AfterTheWrite);
    poll = std::async(std::launch::async, [&] { return f.call("sign_in_poll"); });
    ASSERT_TRUE(keychain.wait_until_saving());
    released_once = true;
    release.set_value();
    const bool met = keychain.wait_until_met();
    keychain.let_the_save_go();
    ASSERT_TRUE(met);
    EXPECT_EQ(poll.get().payload["status"], "ok");
    const commands::Answer answered = late.get();

    // Nothing says signed out, and the new sign-in stands in memory, in the keychain and after a
    // restart on the same keychain.
    EXPECT_NE(answered.payload.value("kind", ""), "signed-out") << answered.payload;
    if (row.path == std::string(kAccount)) {
      EXPECT_EQ(answered.payload["signed_in"], true) << answered.payload;
      EXPECT_EQ(answered.payload["email"], "new@x.io");
    } else {
      EXPECT_TRUE(answered.ok) << answered.payload;
    }
    EXPECT_EQ(f.call("session_state").payload["signed_in"], true);
    const auto token_of = [](const std::optional<Session>& s) { return s ? s->token : "(none)"; };
    EXPECT_EQ(token_of(saved()), new_token);
    const auto restarted = startup::build_app_state(startup::Options{base, testing::FakeShop::ca_file()}, f.keychain());
    EXPECT_EQ(token_of(restarted->session.copy()), new_token);
  }
}

TEST_F(SignInFixture, TheLibraryAsksAgainOnceWithTheTokenThatReplacedARefusedOne) {
  // Each ask of the library is refused and held until a newer sign-in has finished; the first
  // refusal is of a replaced token, so the library is asked again with the newer one; that too is
  // replaced before its refusal arrives, and the call gives up without saying this PC was signed
  // out, leaving the newest sign-in as it is.
  const Session old{"old", "old@x.io", std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(save_session(f.keychain(), old));
  f.state().session.set(old);
  struct Held {
    std::string token;
    std::promise<void> asked;
    std::promise<void> release;
  };
  Held held[2] = {{"old", {}, {}}, {"first", {}, {}}};
  std::shared_future<void> released[2] = {held[0].release.get_future().share(), held[1].release.get_future().share()};
  f.shop().on("GET", "/api/desktop/library", [&](const testing::SeenRequest& request) {
    for (int i = 0; i < 2; ++i) {
      if (request.header("authorization") != "Bearer " + held[i].token) continue;
      held[i].asked.set_value();
      released[i].wait();
      return answer(401, "");
    }
    return answer(200, R"({"items":[],"platform":"mac"})");
  });
  std::future<commands::Answer> late;
  const std::unique_ptr<void, std::function<void(void*)>> let_go(&held, [&](void*) {
    for (Held& h : held) {
      try {
        h.release.set_value();
      } catch (const std::future_error&) {
      }
    }
  });
  late = std::async(std::launch::async, [&] { return f.call("library"); });
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(held[i].asked.get_future().wait_for(testing::kNeverArrives), std::future_status::ready);
    ASSERT_TRUE(f.call("sign_in_start").ok);
    const std::string token = i == 0 ? "first" : "second";
    poll_answers(Json{{"status", "ok"}, {"token", token}, {"email", "new@x.io"}}.dump());
    ASSERT_EQ(f.call("sign_in_poll").payload["status"], "ok");
    held[i].release.set_value();
  }
  const commands::Answer answered = late.get();
  EXPECT_EQ(
      answered.payload,
      Json::parse(R"({"kind":"shop","message":"the sign-in changed while the library was asked for; try again"})"));
  EXPECT_EQ(f.shop().requests_to("/api/desktop/library").size(), 2u) << "asked again once, not more";
  EXPECT_EQ(f.call("session_state").payload["signed_in"], true);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->token, "second");
}

TEST_F(SignInFixture, ASignOutWhileASignInSavesLeavesTheKeychainAndTheWindowAgreeing) {
  // The sign-out comes while the new sign-in's save is on its way to the keychain: it is the later
  // action, so this PC ends signed out, in memory and in the keychain.
  SlowSavingKeychain keychain(f.keychain());
  f.state().keychain = &keychain;
  f.state().session.on_wait([&] { keychain.lock_found_taken(); });
  std::future<commands::Answer> poll;
  std::future<commands::Answer> signed_out;
  const std::unique_ptr<void, std::function<void(void*)>> let_go(&keychain, [&](void*) {
    keychain.let_the_save_go();
    f.state().session.on_wait(nullptr);
    f.state().keychain = &f.keychain();
  });
  ASSERT_TRUE(f.call("sign_in_start").ok);
  poll_answers(R"({"status":"ok","token":"new","email":"new@x.io"})");
  keychain.hold_next_save(SlowSavingKeychain::Hold::BeforeTheWrite);
  poll = std::async(std::launch::async, [&] { return f.call("sign_in_poll"); });
  ASSERT_TRUE(keychain.wait_until_saving());
  signed_out = std::async(std::launch::async, [&] { return f.call("sign_out"); });
  const bool met = keychain.wait_until_met();
  keychain.let_the_save_go();
  ASSERT_TRUE(met);
  EXPECT_EQ(poll.get().payload["status"], "ok");
  EXPECT_EQ(signed_out.get().payload, Json(nullptr));

  EXPECT_EQ(f.call("session_state").payload["signed_in"], false);
  EXPECT_FALSE(saved());
}

TEST_F(SignInFixture, OnlyShopPagesOpen) {
  const std::string shop_origin = startup::kShopBaseUrl;
  const struct {
    std::string path;
    std::string opened;  // empty: refused
  } rows[] = {
      {"/account", base + "/account"},
      {"/p/a320?tab=reviews", base + "/p/a320?tab=reviews"},
      {base, base},
      {base + "/dev/vendor", base + "/dev/vendor"},
      {shop_origin + "/browse", shop_origin + "/browse"},
      {"", ""},
      {"account", ""},
      {"https://elsewhere.example/account", ""},
      {base + ".elsewhere.example/", ""},
      {base + "@elsewhere.example/", ""},
      {"file:///etc/passwd", ""},
  };
  for (const auto& row : rows) {
    const auto before = f.programs().opened().size();
    const auto a = f.call("open_in_browser", {{"path", row.path}});
    if (row.opened.empty()) {
      EXPECT_EQ(a.payload, Json::parse(R"({"kind":"invalid","message":"only shop pages open from here"})")) << row.path;
      EXPECT_EQ(f.programs().opened().size(), before);
    } else {
      EXPECT_EQ(a.payload, Json(nullptr)) << row.path;
      EXPECT_EQ(f.programs().opened().back(), row.opened);
    }
  }
}

TEST_F(SignInFixture, NeitherTheTokenNorTheEmailReachesTheLog) {
  testing::TempDir dir;
  log::install_file_logger(dir.path() / "manager.log");
  ASSERT_TRUE(f.call("sign_in_start", {{"email", "private@x.io"}}).ok);
  poll_answers(
      R"({"status":"ok","token":"very-secret-token","email":"private@x.io","avatar":"https://evil.example/a"})");
  ASSERT_TRUE(f.call("sign_in_poll").ok);
  f.shop().on("GET", kAccount, answer(500, R"({"error":"down"})"));
  f.call("session_refresh");
  f.shop().on("GET", "/api/desktop/library", answer(503, ""));
  f.call("library");
  f.call("sign_out");
  log::shutdown();
  const std::string text = testing::slurp(dir.path() / "manager.log");
  for (const char* line : {"INFO  opened ", "INFO  sign-in started", "INFO  signed in",
                           "WARN  session: the shop named a picture off its host, ignored",
                           "WARN  session refresh: the shop answered 500: down", "INFO  signed out"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find("opened " + base + "/device\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("very-secret-token"), std::string::npos);
  EXPECT_EQ(text.find("private"), std::string::npos);
}

}  // namespace
}  // namespace manager::session
