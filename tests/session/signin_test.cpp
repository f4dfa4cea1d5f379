// Sign-in by device code, the saved session and the shop pages that open, through the dispatcher
// against the fake shop, with an opener that records instead of opening.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fake_shop.h"
#include "lib/files.h"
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

  std::optional<Session> saved() { return load_saved_session(f.keychain()).session; }
};

// The `sign-out` event's payload.
Json sign_out_told(bool removed, bool held, const Json& message, const Json& keyring = nullptr,
                   const Json& unsaved = nullptr, const Json& stuck = nullptr) {
  return Json{{"removed", removed}, {"held", held},       {"message", message},
              {"keyring", keyring}, {"unsaved", unsaved}, {"stuck", stuck}};
}
const Json kSignOutFinished = sign_out_told(true, true, nullptr);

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

std::string token_of(const std::optional<Session>& s) {
  return s ? s->token : "(none)";
}

// A keychain that refuses to read or write, as a locked one whose unlock is refused.
class LockedKeychain final : public platform::Keychain {
 public:
  platform::KeychainAnswer read(std::string_view, std::string_view) override {
    return {platform::KeychainStatus::Failed, {}, "the collection is locked", {}};
  }
  platform::KeychainAnswer add(std::string_view, std::string_view, std::string_view) override {
    return {platform::KeychainStatus::Failed, {}, "the collection is locked", {}};
  }
  platform::KeychainAnswer update(std::string_view, std::string_view, std::string_view) override {
    return {platform::KeychainStatus::Failed, {}, "the collection is locked", {}};
  }
  platform::KeychainAnswer remove(std::string_view, std::string_view) override {
    return {platform::KeychainStatus::Failed, {}, "the collection is locked", {}};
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

  // Signing out clears the session in memory even when the keychain refuses to remove it, says
  // that the item stayed, and tells the page wherever it is.
  f.state().session.set(Session{"t", "e@x", std::nullopt, std::nullopt, 1});
  const std::string kept = "could not remove Keychain entry: the collection is locked";
  EXPECT_EQ(f.call("sign_out").payload, Json::parse(R"({"kind":"io","message":"signed out on this PC, but )" + kept +
                                                    R"(; the Manager removes it at its next start"})"));
  EXPECT_FALSE(f.state().session.copy());
  const auto events = f.shell().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "sign-out");
  EXPECT_EQ(events.back().second, sign_out_told(false, true, kept, "failed"));
}

// A keychain whose removals fail while `refusing`, as a locked one does, and otherwise the memory
// keychain it wraps.
class RefusingKeychain final : public platform::Keychain {
 public:
  explicit RefusingKeychain(platform::Keychain& inner) : inner_(inner) {}
  bool refusing = true;
  platform::KeychainAnswer read(std::string_view s, std::string_view a) override { return inner_.read(s, a); }
  platform::KeychainAnswer add(std::string_view s, std::string_view a, std::string_view d) override {
    return inner_.add(s, a, d);
  }
  platform::KeychainAnswer update(std::string_view s, std::string_view a, std::string_view d) override {
    return inner_.update(s, a, d);
  }
  platform::KeychainAnswer remove(std::string_view s, std::string_view a) override {
    if (refusing) return {platform::KeychainStatus::Failed, {}, "the collection is locked", {}};
    return inner_.remove(s, a);
  }

 private:
  platform::Keychain& inner_;
};

// A start on the fixture's keychain and folder, with the sign-out it owes finished as the window
// and the harness finish it: on a worker, waited for here.
std::unique_ptr<AppState> restart(testing::ShopFixture& f, platform::Keychain& keychain) {
  auto state = startup::build_app_state(startup::Options{f.shop().base_url(), testing::FakeShop::ca_file()}, keychain);
  state->keychain = &keychain;
  Runtime runtime;
  commands::Context context{*state, f.shell(), runtime};
  finish_sign_out_at_start(context);
  runtime.wait_idle();
  return state;
}

TEST_F(SignInFixture, ASignOutTheKeychainRefusedHoldsAtTheNextStartUntilTheItemIsGone) {
  RefusingKeychain refusing(f.keychain());
  f.state().keychain = &refusing;
  const Session a{"token-a", "a@x", std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(save_session(f.keychain(), a));
  f.state().session.set(a);
  EXPECT_FALSE(f.call("sign_out").ok);

  // Written down, naming the sign-in by an id that is not its token.
  const auto record = read_sign_out_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ends, std::vector<std::string>{sign_in_id("token-a")});
  EXPECT_EQ(testing::slurp(sign_out_record_path()).find("token-a"), std::string::npos);

  // Still refused at the next start: signed out all the same, and the record stays.
  EXPECT_FALSE(restart(f, refusing)->session.copy());
  EXPECT_EQ(token_of(saved()), "token-a");
  EXPECT_TRUE(read_sign_out_record());

  // Once the keychain lets go, a start is signed out, the item goes and so does the record; the
  // start after that has nothing to finish.
  refusing.refusing = false;
  EXPECT_FALSE(restart(f, refusing)->session.copy());
  EXPECT_FALSE(saved());
  EXPECT_FALSE(read_sign_out_record());
  EXPECT_FALSE(restart(f, refusing)->session.copy());
}

TEST_F(SignInFixture, TheSignOutIsOnTheDiskBeforeItIsTold) {
  // Nothing else writes in the folder meanwhile: no report, which would save the settings.
  ASSERT_TRUE(f.call("report_set_enabled", {{"on", false}}).ok);
  const auto record = sign_out_record_path();
  const auto folder = record.parent_path();
  std::mutex mutex;
  std::vector<std::string> steps;
  const auto step = [&](std::string text) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(text));
  };
  files::set_step_recorder_for_tests([&](std::string_view name, const std::filesystem::path& path) {
    if (path == record) step(std::string(name) + " record");
    if (path == folder) step(std::string(name) + " folder");
  });
  f.shell().on_emit = [&](std::string_view event, const Json&) {
    if (event == "sign-out") step("told");
  };
  const struct {
    const char* what;
    bool keyring_refuses;
    std::vector<std::string> steps;
  } rows[] = {
      // Written and flushed with its folder before the session clears; deleted once the item is
      // gone, and that flushed too, before the page hears that it is finished.
      {"removed", false, {"rename record", "flush-folder folder", "remove record", "flush-folder folder", "told"}},
      {"kept by the keyring", true, {"rename record", "flush-folder folder", "told"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RefusingKeychain keychain(f.keychain());
    keychain.refusing = row.keyring_refuses;
    f.state().keychain = &keychain;
    const Session a{"token-a", "a@x", std::nullopt, std::nullopt, 1};
    ASSERT_TRUE(save_session(f.keychain(), a));
    f.state().session.set(a);
    {
      std::lock_guard lock(mutex);
      steps.clear();
    }
    EXPECT_EQ(f.call("sign_out").ok, !row.keyring_refuses);
    std::lock_guard lock(mutex);
    EXPECT_EQ(steps, row.steps);
    f.state().keychain = &f.keychain();
  }
  files::set_step_recorder_for_tests({});
  f.shell().on_emit = {};
}

TEST_F(SignInFixture, ASignInAfterASignOutIsNeverEndedByItsRecord) {
  // Each start finds a record of a sign-out that ended "token-a" (or a record it cannot read) and
  // the item as the row leaves it: only an item of a sign-in the record ends is removed, and a
  // sign-in made later is used and outdates the record.
  const struct {
    const char* what;
    std::optional<std::string> record_text;  // none: the sign-out's own record
    std::optional<std::string> item_token;
    const char* signed_in_as;
    const char* item_after;
    bool record_after;
  } rows[] = {
      {"the item still holds the ended sign-in", std::nullopt, "token-a", "(none)", "(none)", false},
      {"a later sign-in replaced the item", std::nullopt, "token-b", "token-b", "token-b", false},
      {"the item is gone already", std::nullopt, std::nullopt, "(none)", "(none)", false},
      {"an unreadable record ends any sign-in", "{not json", "token-b", "(none)", "(none)", false},
      {"a record that ends nothing is no record of ours", R"({"ends":[]})", "token-b", "(none)", "(none)", false},
      // A sign-out that knew no sign-in by name ends the one approved by its moment, and no later.
      {"a sign-in approved by the sign-out's moment", R"({"ends":[],"saved_until":2})", "token-b", "(none)", "(none)",
       false},
      {"a sign-in approved after the sign-out's moment", R"({"ends":[],"saved_until":1})", "token-b", "token-b",
       "token-b", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(remove_saved_session(f.keychain()));
    ASSERT_TRUE(delete_sign_out_record());
    const Session a{"token-a", "a@x", std::nullopt, std::nullopt, 1};
    ASSERT_TRUE(save_session(f.keychain(), a));
    RefusingKeychain refusing(f.keychain());
    f.state().keychain = &refusing;
    f.state().session.set(a);
    EXPECT_FALSE(f.call("sign_out").ok);
    f.state().keychain = &f.keychain();
    if (row.record_text) {
      testing::write_text(sign_out_record_path(), *row.record_text);
    }
    ASSERT_TRUE(remove_saved_session(f.keychain()));
    if (row.item_token) {
      ASSERT_TRUE(save_session(f.keychain(), Session{*row.item_token, "x@x", {}, {}, 2}));
    }

    EXPECT_EQ(token_of(restart(f, f.keychain())->session.copy()), row.signed_in_as);
    EXPECT_EQ(token_of(saved()), row.item_after);
    EXPECT_EQ(read_sign_out_record().has_value(), row.record_after);
  }
}

TEST_F(SignInFixture, ASignInAfterAFailedSignOutTakesTheRecordAway) {
  RefusingKeychain refusing(f.keychain());
  f.state().keychain = &refusing;
  const Session a{"token-a", "a@x", std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(save_session(f.keychain(), a));
  f.state().session.set(a);
  EXPECT_FALSE(f.call("sign_out").ok);
  ASSERT_TRUE(read_sign_out_record());

  ASSERT_TRUE(f.call("sign_in_start").ok);
  poll_answers(R"({"status":"ok","token":"token-b","email":"b@x"})");
  ASSERT_TRUE(f.call("sign_in_poll").ok);
  EXPECT_FALSE(read_sign_out_record());
  EXPECT_EQ(token_of(restart(f, f.keychain())->session.copy()), "token-b");
  EXPECT_EQ(token_of(saved()), "token-b");
}

// A keychain whose removals fail while `refusing`, and which tells when it may be usable again
// the way the keyring's signals do: `usable()` calls what the Manager asked to hear.
class WatchedKeychain final : public platform::Keychain {
 public:
  explicit WatchedKeychain(platform::Keychain& inner) : inner_(inner) {}
  bool refusing = true;
  platform::KeychainAnswer read(std::string_view s, std::string_view a) override { return inner_.read(s, a); }
  platform::KeychainAnswer add(std::string_view s, std::string_view a, std::string_view d) override {
    return inner_.add(s, a, d);
  }
  platform::KeychainAnswer update(std::string_view s, std::string_view a, std::string_view d) override {
    return inner_.update(s, a, d);
  }
  platform::KeychainAnswer remove(std::string_view s, std::string_view a) override {
    if (refusing) {
      return {platform::KeychainStatus::Failed,
              {},
              "the keyring is locked",
              "org.freedesktop.Secret.Error.IsLocked",
              platform::KeychainFault::Locked};
    }
    return inner_.remove(s, a);
  }
  void watch(std::function<void()> usable) override { usable_ = std::move(usable); }
  void usable() { usable_(); }

 private:
  platform::Keychain& inner_;
  std::function<void()> usable_;
};

TEST_F(SignInFixture, ASignOutThatCannotBeWrittenDownSaysTheSignInComesBackAndKeepsTrying) {
  WatchedKeychain keychain(f.keychain());
  f.state().keychain = &keychain;
  const Session a{"token-a", "a@x", std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(save_session(f.keychain(), a));
  f.state().session.set(a);
  // A folder with something in it where the record's temporary file goes: every write fails.
  const auto blocker = files::temp_path(sign_out_record_path(), "json.tmp");
  std::filesystem::create_directories(blocker / "x");

  const Json answer = f.call("sign_out").payload;
  const std::string why =
      "could not remove Keychain entry: the keyring is locked, and the sign-out could not be "
      "saved (Is a directory (os error 21))";
  EXPECT_EQ(answer["message"], "signed out until the Manager closes, but " + why +
                                   "; the sign-in comes back at the next start unless the keyring is unlocked and Try "
                                   "again is pressed, or the disk is fixed");
  // Told before the keyring was waited for, and again once it answered.
  auto events = f.shell().events();
  ASSERT_GE(events.size(), 2u);
  const std::string disk = "Is a directory (os error 21)";
  EXPECT_EQ(events[events.size() - 2].second,
            sign_out_told(false, false, "the sign-out could not be saved (" + disk + ")", nullptr, disk));
  EXPECT_EQ(events.back().second, sign_out_told(false, false, why, "locked", disk));
  // And it is so: the next start would be signed in again.
  EXPECT_FALSE(read_sign_out_record());
  EXPECT_EQ(token_of(load_starting_session(f.keychain()).session), "token-a");

  // The disk fixed, and the keyring heard from while it is still locked: the retry writes the
  // sign-out down, so the next start holds it, and the page hears that it holds.
  std::filesystem::remove_all(blocker);
  Runtime runtime;
  commands::Context context{f.state(), f.shell(), runtime};
  watch_keyring(context);
  keychain.usable();
  runtime.wait_idle();
  ASSERT_TRUE(read_sign_out_record());
  EXPECT_EQ(read_sign_out_record()->ends, std::vector<std::string>{sign_in_id("token-a")});
  EXPECT_EQ(f.shell().events().back().second,
            sign_out_told(false, true, "could not remove Keychain entry: the keyring is locked", "locked"));
  // Heard again with nothing changed: nothing new to tell.
  const auto told = f.shell().events().size();
  keychain.usable();
  runtime.wait_idle();
  EXPECT_EQ(f.shell().events().size(), told);

  // The keyring unlocked: heard, the removal is retried, and the page told it is done.
  keychain.refusing = false;
  keychain.usable();
  runtime.wait_idle();
  EXPECT_FALSE(saved());
  EXPECT_FALSE(read_sign_out_record());
  EXPECT_EQ(f.shell().events().back().second, kSignOutFinished);
  EXPECT_FALSE(sign_out_news(f.state()));
}

TEST_F(SignInFixture, AnUnwrittenSignOutIsWrittenAtQuit) {
  WatchedKeychain keychain(f.keychain());
  f.state().keychain = &keychain;
  const Session a{"token-a", "a@x", std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(save_session(f.keychain(), a));
  f.state().session.set(a);
  const auto blocker = files::temp_path(sign_out_record_path(), "json.tmp");
  std::filesystem::create_directories(blocker / "x");
  EXPECT_FALSE(f.call("sign_out").ok);
  EXPECT_FALSE(read_sign_out_record());
  std::filesystem::remove_all(blocker);
  Runtime runtime;
  commands::Context context{f.state(), f.shell(), runtime};
  save_sign_out_at_quit(context);
  ASSERT_TRUE(read_sign_out_record());
  // Held from now on, and told so: the keyring still keeps the item.
  EXPECT_EQ(f.shell().events().back().second,
            sign_out_told(false, true, "could not remove Keychain entry: the keyring is locked", "locked"));
  EXPECT_FALSE(restart(f, keychain)->session.copy());
}

TEST_F(SignInFixture, AnUnreadableRecordIsHonouredOnceAndNeverEndsALaterSignIn) {
  const auto record = sign_out_record_path();
  const auto aside = unreadable_sign_out_record_path();
  const struct {
    const char* what;
    bool aside_blocked;  // a folder with something in it already stands at the set-aside name
  } rows[] = {{"set aside", false}, {"neither set aside nor replaced", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(record);
    std::filesystem::remove_all(aside);
    if (row.aside_blocked) std::filesystem::create_directories(aside / "earlier");
    // Neither readable nor deletable: a folder with something in it.
    std::filesystem::create_directories(record / "x");
    ASSERT_TRUE(save_session(f.keychain(), Session{"token-a", "a@x", {}, {}, 1}));

    auto first = restart(f, f.keychain());
    EXPECT_FALSE(first->session.copy());
    EXPECT_FALSE(saved());
    const auto news = sign_out_news(*first);
    if (!row.aside_blocked) {
      EXPECT_TRUE(std::filesystem::exists(aside / "x"));
      EXPECT_FALSE(std::filesystem::exists(record));
      EXPECT_FALSE(news);
    } else {
      // Still there, so it would end the next sign-in too: the user is told, and that the sign-out
      // holds (the item is gone, and the record ends any sign-in).
      ASSERT_TRUE(news);
      EXPECT_TRUE(news->removed);
      EXPECT_TRUE(news->held);
      EXPECT_EQ(news->stuck, record.string());
      EXPECT_NE(news->message.find("can be neither read nor replaced"), std::string::npos) << news->message;
      continue;
    }
    // A sign-in made after it stays.
    ASSERT_TRUE(save_session(f.keychain(), Session{"token-b", "b@x", {}, {}, 2}));
    EXPECT_EQ(token_of(restart(f, f.keychain())->session.copy()), "token-b");
    EXPECT_EQ(token_of(saved()), "token-b");
    ASSERT_TRUE(remove_saved_session(f.keychain()));
  }
}

TEST_F(SignInFixture, AnUnreadableRecordStaysOwedWhileTheKeychainCannotBeRead) {
  const auto record = sign_out_record_path();
  const auto aside = unreadable_sign_out_record_path();
  // A folder with something in it where the record's temporary file goes: every write fails.
  const auto blocker = files::temp_path(record, "json.tmp");
  const struct {
    const char* what;
    bool write_fails;
  } rows[] = {
      {"replaced by a record that ends the sign-in approved by now", false},
      {"put back when nothing can replace it", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& path : {record, aside, blocker}) std::filesystem::remove_all(path);
    ASSERT_TRUE(save_session(f.keychain(), Session{"token-a", "a@x", {}, {}, 1}));
    testing::write_text(record, "");
    if (row.write_fails) std::filesystem::create_directories(blocker / "x");

    // The keychain cannot say which sign-in it holds: nothing is let go.
    LockedKeychain locked;
    const auto first = restart(f, locked);
    EXPECT_FALSE(first->session.copy());
    EXPECT_EQ(token_of(saved()), "token-a");
    const auto news = sign_out_news(*first);
    ASSERT_TRUE(news);
    EXPECT_FALSE(news->removed);
    EXPECT_TRUE(news->held);
    if (row.write_fails) {
      EXPECT_EQ(testing::slurp(record), "");
      EXPECT_FALSE(std::filesystem::exists(aside));
      EXPECT_EQ(news->stuck, record.string());
    } else {
      EXPECT_EQ(testing::slurp(aside), "");
      const auto readable = read_sign_out_record();
      ASSERT_TRUE(readable);
      EXPECT_TRUE(readable->ends.empty());
      EXPECT_TRUE(readable->saved_until);
      EXPECT_FALSE(news->stuck);
    }

    // Once it answers, the sign-in goes and so does what was owed.
    std::filesystem::remove_all(blocker);
    const auto second = restart(f, f.keychain());
    EXPECT_FALSE(second->session.copy());
    EXPECT_FALSE(saved());
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(sign_out_news(*second));
  }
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

// A keychain as slow as a Secret Service on a busy bus, or behind an unlock prompt nobody answers:
// once armed, the next save (an add or an update) or removal waits on a latch, before it writes or
// after it (the reply is late), until the test opens the latch. It also hears the ways another call
// meets the one held: a call finds the session's lock or the keychain item's lock taken, or removes
// the item meanwhile.
//
// The thread that builds it acts as the main thread: a keychain call made there, or a lock found
// taken there, is a fault it records. It opens the latch then, so that a build with that fault
// fails the test instead of hanging it.
class LatchedKeychain final : public platform::Keychain {
 public:
  enum class Call { Save, Remove };
  enum class Hold { BeforeTheWrite, AfterTheWrite };

  explicit LatchedKeychain(platform::Keychain& inner) : inner_(inner), main_(std::this_thread::get_id()) {}

  platform::KeychainAnswer read(std::string_view service, std::string_view account) override {
    on_main("a keychain read");
    return inner_.read(service, account);
  }
  platform::KeychainAnswer add(std::string_view service, std::string_view account, std::string_view data) override {
    return call(Call::Save, [&] { return inner_.add(service, account, data); });
  }
  platform::KeychainAnswer update(std::string_view service, std::string_view account, std::string_view data) override {
    return call(Call::Save, [&] { return inner_.update(service, account, data); });
  }
  platform::KeychainAnswer remove(std::string_view service, std::string_view account) override {
    return call(Call::Remove, [&] { return inner_.remove(service, account); });
  }

  void hold_next(Call call, Hold hold = Hold::BeforeTheWrite) {
    notice([&] { armed_ = std::pair{call, hold}; });
  }
  // Waits until the held call has reached the latch, or a fault on the main thread means it never
  // will.
  bool wait_until_held() {
    return wait_for([&] { return holding_ || !faults_.empty(); });
  }
  // The held call is still waiting: the latch has not been opened.
  bool still_held() {
    std::lock_guard lock(mutex_);
    return holding_ && !open_;
  }
  // A lock was found taken; `which` names it.
  void lock_found_taken(const char* which) {
    if (on_main(which)) return;
    notice([&] { ++met_; });
  }
  // Waits until another call has met the held one: it found a lock taken, or removed the item; or
  // a fault on the main thread let the held call go.
  bool wait_until_met() {
    return wait_for([&] { return met_ > 0 || !faults_.empty(); });
  }
  void open() {
    notice([&] { open_ = true; });
  }
  // What waited, or called the keychain, on the main thread.
  std::vector<std::string> main_thread_faults() {
    std::lock_guard lock(mutex_);
    return faults_;
  }

 private:
  template <class Write>
  platform::KeychainAnswer call(Call call, Write&& write) {
    if (on_main("a keychain write")) return write();
    std::optional<Hold> hold;
    notice([&] {
      if (armed_ && armed_->first == call) hold = std::exchange(armed_, std::nullopt)->second;
    });
    if (hold == Hold::BeforeTheWrite) wait_here();
    if (!hold && call == Call::Remove) notice([&] { met_ += holding_ && !open_ ? 1 : 0; });
    auto answer = write();
    if (hold == Hold::AfterTheWrite) {
      // An add that finds the item answers at once; the update that follows is the save.
      if (answer.status == platform::KeychainStatus::Success) {
        wait_here();
      } else {
        notice([&] { armed_ = std::pair{call, *hold}; });
      }
    }
    return answer;
  }
  // True, with the fault recorded and the latch opened, on the main thread.
  bool on_main(const char* what) {
    if (std::this_thread::get_id() != main_) return false;
    notice([&] {
      faults_.emplace_back(what);
      open_ = true;
    });
    return true;
  }
  void wait_here() {
    std::unique_lock lock(mutex_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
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
  const std::thread::id main_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::pair<Call, Hold>> armed_;
  bool holding_ = false;
  bool open_ = false;
  int met_ = 0;
  std::vector<std::string> faults_;
};

// The fixture's state with a LatchedKeychain and the probes on both locks, built on the test's
// thread (the main thread here). At its end
// (also after a failed check) it opens the latch, waits for those calls and puts the fixture's
// keychain back.
class Latched {
 public:
  explicit Latched(testing::ShopFixture& f) : f_(f), keychain(f.keychain()) {
    f_.state().keychain = &keychain;
    f_.state().session.on_wait([this] { keychain.lock_found_taken("the session's lock"); });
    f_.state().keychain_item.on_wait([this] { keychain.lock_found_taken("the keychain item's lock"); });
  }
  ~Latched() {
    keychain.open();
    for (auto& call : calls_) {
      if (call.valid()) call.wait();
    }
    // The calls start tasks of their own (the heartbeat report of sign_in_poll and sign_out) that
    // take the session's lock, whose probe calls into this keychain: they end before it does.
    f_.runtime().wait_idle();
    f_.state().session.on_wait(nullptr);
    f_.state().keychain_item.on_wait(nullptr);
    f_.state().keychain = &f_.keychain();
  }
  Latched(const Latched&) = delete;
  Latched& operator=(const Latched&) = delete;

  // Hands the call to the dispatcher on this thread, as the window does on its main thread, and
  // answers its answer to come.
  std::shared_future<commands::Answer> start(std::string_view name) {
    auto answered = std::make_shared<std::promise<commands::Answer>>();
    calls_.push_back(answered->get_future().share());
    commands::Context context{f_.state(), f_.shell(), f_.runtime()};
    if (!commands::dispatch_command(context, name, Json::object(),
                                    [answered](commands::Answer a) { answered->set_value(std::move(a)); })) {
      answered->set_value({false, Json(commands::command_not_found_text(name))});
    }
    return calls_.back();
  }

 private:
  testing::ShopFixture& f_;

 public:
  LatchedKeychain keychain;

 private:
  std::vector<std::shared_future<commands::Answer>> calls_;
};

TEST_F(SignInFixture, TheWindowAnswersWhileTheKeychainHoldsASaveOrARemoval) {
  // Each keychain write a command makes is held on the latch; meanwhile the commands that answer
  // on the main thread (this test's thread) answer, and the held call is still held when they have.
  // Once it is let go, a start on the same keychain finds what the command left.
  using Call = LatchedKeychain::Call;
  const Session old{"old", "old@x.io", std::nullopt, std::nullopt, 1};
  const struct {
    const char* what;
    const char* command;
    Call held;
    bool signed_in_meanwhile;
    const char* answered;
    const char* saved_token;
  } rows[] = {
      {"a sign-in's save", "sign_in_poll", Call::Save, false, R"({"status":"ok","email":"new@x.io","retry_in":0})",
       "new"},
      {"a sign-out's removal", "sign_out", Call::Remove, false, "null", "(none)"},
      {"a refused token's removal", "library", Call::Remove, false,
       R"({"kind":"signed-out","message":"this PC was signed out; sign in again"})", "(none)"},
      {"a refreshed name's save", "session_refresh", Call::Save, true, nullptr, "old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    f.state().session.set(std::nullopt);
    ASSERT_TRUE(remove_saved_session(f.keychain()));
    if (std::string(row.command) == "sign_in_poll") {
      ASSERT_TRUE(f.call("sign_in_start").ok);
      poll_answers(R"({"status":"ok","token":"new","email":"new@x.io"})");
    } else {
      ASSERT_TRUE(save_session(f.keychain(), old));
      f.state().session.set(old);
    }
    f.shop().on("GET", "/api/desktop/library", answer(401, ""));
    f.shop().on("GET", kAccount, answer(200, R"({"email":"old@x.io","name":"Renamed"})"));

    std::shared_future<commands::Answer> held;
    {
      Latched latched(f);
      latched.keychain.hold_next(row.held);
      held = latched.start(row.command);
      ASSERT_TRUE(latched.keychain.wait_until_held());

      const auto view = f.call("session_state");
      EXPECT_TRUE(view.ok);
      EXPECT_EQ(view.payload["signed_in"], row.signed_in_meanwhile) << view.payload;
      const auto info = f.call("app_info");
      EXPECT_TRUE(info.ok) << info.payload;
      EXPECT_EQ(info.payload["pc_name"], "Test Computer");
      EXPECT_TRUE(f.call("desktop_state").ok);
      EXPECT_TRUE(f.call("sign_in_cancel").ok);
      EXPECT_TRUE(latched.keychain.still_held());
      EXPECT_EQ(latched.keychain.main_thread_faults(), std::vector<std::string>{});
      latched.keychain.open();
    }

    const commands::Answer answered = held.get();
    if (row.answered != nullptr) {
      EXPECT_EQ(answered.payload, Json::parse(row.answered));
    }
    EXPECT_EQ(token_of(saved()), row.saved_token);
    const auto restarted = startup::build_app_state(startup::Options{base, testing::FakeShop::ca_file()}, f.keychain());
    EXPECT_EQ(token_of(restarted->session.copy()), row.saved_token);
    if (std::string(row.command) == "session_refresh") {
      EXPECT_EQ(answered.payload["name"], "Renamed");
      ASSERT_TRUE(saved());
      EXPECT_EQ(saved()->name, "Renamed");
    }
  }
}

TEST_F(SignInFixture, ALateRefusalOrASignOutNeverUndoesTheNewerActOnTheKeychain) {
  // Two acts meet while the keychain holds the first one's write, and the later act wins, in
  // memory, in the keychain and after a restart on the same keychain:
  // - a refusal of the old token (of the account or of the library) arrives while the new
  //   sign-in's save waits for its answer: the new sign-in stands and neither call says signed out;
  // - a sign-out comes while a sign-in's save is on its way: signed out, the item removed after
  //   that save;
  // - a sign-in finishes while a sign-out's removal is on its way: signed in, its save after that
  //   removal.
  using Call = LatchedKeychain::Call;
  using Hold = LatchedKeychain::Hold;
  enum class Meet { RefusalDuringSave, SignOutDuringSave, SignInDuringRemoval };
  const struct {
    const char* what;
    Meet meet;
    const char* command;  // the refusing command
    const char* path;
  } rows[] = {
      {"session_refresh refused during a save", Meet::RefusalDuringSave, "session_refresh", kAccount},
      {"library refused during a save", Meet::RefusalDuringSave, "library", "/api/desktop/library"},
      {"sign-out during a save", Meet::SignOutDuringSave, nullptr, nullptr},
      {"sign-in during a sign-out's removal", Meet::SignInDuringRemoval, nullptr, nullptr},
  };
  const std::string account = R"({"email":"new@x.io","name":"New"})";
  const std::string library = R"({"items":[],"platform":"mac"})";
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string old_token = fmt::format("old-{}", round);
    const std::string new_token = fmt::format("new-{}", round++);
    const Session old{old_token, "old@x.io", std::nullopt, std::nullopt, 1};
    ASSERT_TRUE(save_session(f.keychain(), old));
    f.state().session.set(old);
    f.shop().on("GET", kAccount, answer(200, account));
    f.shop().on("GET", "/api/desktop/library", answer(200, library));
    std::promise<void> asked;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> released_once{false};
    const auto let_the_refusal_go = [&] {
      if (!released_once.exchange(true)) release.set_value();
    };
    if (row.path != nullptr) {
      f.shop().on("GET", row.path, [&](const testing::SeenRequest& request) {
        if (request.header("authorization") != "Bearer " + old_token) {
          return answer(200, row.path == std::string(kAccount) ? account : library);
        }
        asked.set_value();
        released.wait();
        return answer(401, "");
      });
    }
    const auto sign_in = [&] {
      poll_answers(Json{{"status", "ok"}, {"token", new_token}, {"email", "new@x.io"}}.dump());
    };
    std::shared_future<commands::Answer> poll;
    std::shared_future<commands::Answer> refused;
    std::shared_future<commands::Answer> signed_out;
    std::vector<std::string> faults;
    {
      Latched latched(f);
      // Whatever a failed check leaves held at the shop is let go before the calls are waited for.
      const std::unique_ptr<void, std::function<void(void*)>> let_go(&released_once,
                                                                     [&](void*) { let_the_refusal_go(); });
      LatchedKeychain& keychain = latched.keychain;
      switch (row.meet) {
        case Meet::RefusalDuringSave:
          refused = latched.start(row.command);
          ASSERT_EQ(asked.get_future().wait_for(testing::kNeverArrives), std::future_status::ready);
          ASSERT_TRUE(f.call("sign_in_start").ok);
          sign_in();
          keychain.hold_next(Call::Save, Hold::AfterTheWrite);
          poll = latched.start("sign_in_poll");
          ASSERT_TRUE(keychain.wait_until_held());
          let_the_refusal_go();
          break;
        case Meet::SignOutDuringSave:
          ASSERT_TRUE(f.call("sign_in_start").ok);
          sign_in();
          keychain.hold_next(Call::Save);
          poll = latched.start("sign_in_poll");
          ASSERT_TRUE(keychain.wait_until_held());
          signed_out = latched.start("sign_out");
          break;
        case Meet::SignInDuringRemoval:
          keychain.hold_next(Call::Remove);
          signed_out = latched.start("sign_out");
          ASSERT_TRUE(keychain.wait_until_held());
          ASSERT_TRUE(f.call("sign_in_start").ok);
          sign_in();
          poll = latched.start("sign_in_poll");
          break;
      }
      const bool met = keychain.wait_until_met();
      if (row.meet == Meet::SignOutDuringSave) {
        // Written down before the sign-out waits, naming the sign-in whose save is under way too:
        // the item that save leaves is the sign-out's to remove, also after a process that ends.
        const auto record = read_sign_out_record();
        EXPECT_TRUE(record && std::ranges::find(record->ends, sign_in_id(new_token)) != record->ends.end());
      }
      // The window answers meanwhile, and already shows a sign-out.
      const bool shown_signed_in = f.call("session_state").payload["signed_in"].get<bool>();
      keychain.open();
      ASSERT_TRUE(met);
      if (row.meet != Meet::RefusalDuringSave) {
        EXPECT_FALSE(shown_signed_in);
      }
      faults = keychain.main_thread_faults();
    }
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(poll.get().payload["status"], "ok");
    if (signed_out.valid()) {
      EXPECT_EQ(signed_out.get().payload, Json(nullptr));
    }
    if (refused.valid()) {
      // Nothing says signed out: the refresh answers the newer session, the library asks again.
      const commands::Answer answered = refused.get();
      EXPECT_NE(answered.payload.value("kind", ""), "signed-out") << answered.payload;
      if (row.path == std::string(kAccount)) {
        EXPECT_EQ(answered.payload["signed_in"], true) << answered.payload;
        EXPECT_EQ(answered.payload["email"], "new@x.io");
      } else {
        EXPECT_TRUE(answered.ok) << answered.payload;
      }
    }

    const std::string wins = row.meet == Meet::SignOutDuringSave ? "(none)" : new_token;
    EXPECT_EQ(f.call("session_state").payload["signed_in"], wins != "(none)");
    EXPECT_EQ(token_of(saved()), wins);
    const auto restarted = startup::build_app_state(startup::Options{base, testing::FakeShop::ca_file()}, f.keychain());
    EXPECT_EQ(token_of(restarted->session.copy()), wins);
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
