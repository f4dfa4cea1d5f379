// The background updater and the apps commands through the real dispatcher, with the library from
// the HTTPS fake shop or placed in the cache, and installed.json and the ledger in a fresh HOME.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "command_fixture.h"
#include "fake_shop.h"
#include "install/arp/arp.h"
#include "install/background/apps.h"
#include "install/background/attempts.h"
#include "install/background/updater.h"
#include "install/feed/feed_cache.h"
#include "install/feed/source.h"
#include "install/locations/settings.h"
#include "install/mod/in_progress.h"
#include "install/registry/registry.h"
#include "lib/util.h"
#include "shop_fixture.h"

namespace manager::install {
namespace {

using json::Json;
using testing::answer;
using testing::CommandFixture;
using testing::FakeShop;

// Paths the fake shop answers: the library GET a pass makes when the cache is missing or stale,
// and the report POST each install outcome sends.
constexpr const char* kLibrary = "/api/desktop/library";
constexpr const char* kReport = "/api/desktop/report";

// Builds a library item with neither a download nor an install source, so the apps list never
// names it, as "plain" shows in every test that includes it.
shop::LibraryItem product(const std::string& slug, const std::string& title, std::optional<std::string> version) {
  shop::LibraryItem item;
  item.product.slug = slug;
  item.product.title = title;
  item.product.kind = "utility";
  item.product.sims = {"xp12"};
  item.product.version = std::move(version);
  item.entitlement_id = "e-" + slug;
  return item;
}

// Adds a shop download naming an app and a quiet switch. The tests vary these to find which items
// the list keeps: an app beginning with a digit ("1Wx"), a one-character app ("W"), a blank quiet
// switch or none at all each drop the item.
shop::LibraryItem app_item(const std::string& slug, std::optional<std::string> version,
                           std::optional<std::string> app = "TarnelWx", std::optional<std::string> quiet = "/S") {
  shop::LibraryItem item = product(slug, "Tarnel Wx " + slug, std::move(version));
  item.download = shop::DownloadRef{
      "https://files.example/" + slug + ".zip", std::string(64, 'a'), 1234, "zip", std::move(app), std::move(quiet)};
  return item;
}

// Adds an install source whose manifest sits on the download host, so it passes the address check;
// the kind "msi" is used to reach the unknown-kind refusal.
shop::LibraryItem feed_item(const std::string& slug, const std::string& kind = "feed") {
  shop::LibraryItem item = product(slug, "Feed " + slug, "9.9");
  item.install =
      shop::InstallSource{kind, "https://" + std::string(kDownloadHost) + "/feeds/wx.json", "TarnelWx", "Tarnel Wx"};
  return item;
}

// Each test gets a fresh HOME through CommandFixture and a fake shop; the state points at that
// shop, and every report is answered 200 so a failed install's report never fails itself.
class Apps : public ::testing::Test {
 protected:
  // Without the report handler, outcome reports would reach an unanswered route, and reports()
  // could not count them.
  Apps() {
    fx.set_state(testing::ShopFixture::make_state(shop.base_url(), {}));
    shop.on("POST", kReport, answer(200, R"({"ok":true})"));
  }
  // Clears the emit hook before the members are destroyed, so a hook capturing a test's locals (as
  // the loop test's does) is not called once they are gone.
  ~Apps() override { fx.shell().on_emit = nullptr; }

  // A pass with no session empties the list; the token is what the library request carries as
  // "Bearer secret-token".
  void sign_in() {
    fx.state().session.set(session::Session{"secret-token", "pilot@example.com", std::nullopt, std::nullopt, 1});
  }
  // fetched_at defaults to now, which pass_library_fresh counts as fresh (under 1500 s), so a pass
  // uses these items and asks the shop nothing.
  void cache(std::vector<shop::LibraryItem> items, std::uint64_t fetched_at = unix_now()) {
    fx.state().library_cache.set(shop::Library{std::move(items), "live", fetched_at});
  }
  void serve_library(std::vector<shop::LibraryItem> items) {
    shop.on("GET", kLibrary, answer(200, json::compact(json::to_json(shop::LibraryAnswer{std::move(items), "mac"}))));
  }
  // Writes an installed.json record. Kind "zip" is the Manager's own install and is left alone by
  // sync_app_record, while kind "app" is followed by the uninstall entry and dropped when there is
  // none.
  static void record(const std::string& slug, const std::string& version, const std::string& kind = "zip") {
    InstalledProduct r;
    r.slug = slug;
    r.version = version;
    r.kind = kind;
    r.path = "somewhere";
    r.installed_at = 1;
    ASSERT_TRUE(upsert_installed(r).ok());
  }

  // Both helpers go through the real dispatcher and return the payload either way, so a test can
  // keep checking after a failed expectation.
  Json ok(std::string_view name, const Json& args = Json::object()) {
    const auto a = fx.call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.payload;
    return a.payload;
  }
  Json refusal(std::string_view name, const Json& args) {
    const auto a = fx.call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.payload;
    return a.payload;
  }
  // apps_check returns as soon as the pass ends, but the outcome's report can still be in flight;
  // waiting for the runtime to go idle makes reports() count it.
  Json check(bool install) {
    Json state = ok("apps_check", {{"install", install}});
    fx.runtime().wait_idle();  // the outcome's report, if any, has gone out
    return state;
  }

  // Keeps emission order, which the tests rely on to tell a pass's start publication from its end.
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (const auto& [event, payload] : fx.shell().events()) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  std::vector<Json> reports() {
    std::vector<Json> out;
    for (const auto& r : shop.requests_to(kReport)) out.push_back(*json::parse(r.body));
    return out;
  }
  // Matches a whole log line exactly, not a substring.
  bool logged(const std::string& line) {
    const auto lines = fx.log_messages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  CommandFixture fx;
  FakeShop shop;
};

TEST_F(Apps, StateRightAfterStartUp) {
  // Asking for the state reports the defaults without running a pass: updates on, never checked,
  // idle and empty.
  EXPECT_EQ(json::compact(ok("apps_state")), R"({"enabled":true,"checked_at":null,"busy":false,"apps":[]})");
  EXPECT_TRUE(events("apps-state").empty()) << "asking runs no pass";
}

TEST_F(Apps, APassWithNobodySignedInEmptiesTheListAndEndsSeeding) {
  fx.state().apps_state.with([](AppsState& a) {
    // The fields in order are slug, name, installed, latest, size, status, message and at,
    // matching the JSON order shown in the next test.
    a.apps.push_back(AppsStateEntry{"wx", "Wx", {}, {}, {}, "installed", {}, 1});
  });
  const Json state = check(true);
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["apps"], Json::array());
  EXPECT_TRUE(state["checked_at"].is_number_unsigned());
  const auto published = events("apps-state");
  // A pass publishes once when it starts (busy, with the list as it stood) and once when it ends;
  // the end publication is exactly what apps_check returns.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]["busy"], true);
  EXPECT_EQ(published[0]["apps"].size(), 1u) << "the start shows the list as it was";
  EXPECT_EQ(published[1], state);

  // Once a pass has ended, the library no longer seeds the list.
  cache({app_item("wx", "2.0")});
  // checked_at is set now, so this seeding call publishes nothing, even with a cached library
  // naming an app.
  background_pass(fx.state(), fx.shell());
  EXPECT_EQ(events("apps-state").size(), 2u);
  EXPECT_EQ(ok("apps_state")["apps"], Json::array());
}

TEST_F(Apps, TheLibraryCommandNamesTheAppsBeforeTheFirstPass) {
  sign_in();
  record("wx", "1.0");
  // Of these seven items, only "wx" and "fresh" are kept; every other one lacks a usable app, a
  // download or a quiet switch.
  serve_library({app_item("wx", "2.0"), product("plain", "Plain", "1.0"), app_item("blank", "1", "TarnelWx", " \t"),
                 app_item("digit", "1", "1Wx"), app_item("single", "1", "W"), app_item("noquiet", "1", "TarnelWx", {}),
                 app_item("fresh", std::nullopt, "TarnelWxXP")});
  ASSERT_TRUE(fx.call("library").ok);
  fx.runtime().wait_idle();
  const auto published = events("apps-state");
  ASSERT_EQ(published.size(), 1u);
  const Json& apps = published[0]["apps"];
  ASSERT_EQ(apps.size(), 2u) << apps;
  // at is a timestamp taken at seeding, so it is read back and spliced into the expected text.
  const std::uint64_t at = apps[0]["at"];
  EXPECT_EQ(json::compact(apps[0]),
            R"({"slug":"wx","name":"Tarnel Wx wx","installed":"1.0","latest":"2.0","size":1234,)"
            R"("status":"installed","message":null,"at":)" +
                std::to_string(at) + "}");
  // "fresh" has no record and the shop gives no version, so both installed and latest are null.
  EXPECT_EQ(apps[1]["slug"], "fresh");
  EXPECT_EQ(apps[1]["status"], "not-installed");
  EXPECT_EQ(apps[1]["installed"], nullptr);
  EXPECT_EQ(apps[1]["latest"], nullptr);
  EXPECT_EQ(published[0]["checked_at"], nullptr);
  EXPECT_EQ(published[0]["busy"], false);
  EXPECT_TRUE(logged("background: 2 feed app(s) named from this PC, before the first pass"));

  // A pass that is running or has ended is not overwritten by a later seed.
  fx.state().apps_state.with([](AppsState& a) { a.busy = true; });
  background_pass(fx.state(), fx.shell());
  EXPECT_EQ(events("apps-state").size(), 1u);
}

TEST_F(Apps, APassWithoutInstallingDecidesEachStatus) {
  sign_in();
  record("same", "2.0");
  record("noversion", "1.0");
  record("dotted", "1.2.0");
  // Two items are left out of the list: "plain" has no download, and "blank" has a quiet switch of
  // spaces only.
  cache({app_item("fresh", "2.0"), product("plain", "Plain", "1.0"), app_item("same", "2.0"),
         app_item("noversion", std::nullopt), app_item("dotted", "1.2"), app_item("blank", "3.0", "TarnelWx", "  ")});
  const Json state = check(false);
  std::vector<std::pair<std::string, std::string>> statuses;
  for (const auto& e : state["apps"]) statuses.emplace_back(e["slug"], e["status"]);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"fresh", "not-installed"}, {"same", "current"}, {"noversion", "current"}, {"dotted", "available"}};
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(state["apps"][3]["installed"], "1.2.0");
  EXPECT_EQ(state["apps"][3]["latest"], "1.2");
  EXPECT_EQ(state["apps"][3]["message"], nullptr);
  EXPECT_EQ(state["enabled"], true);
  EXPECT_TRUE(events("install-progress").empty()) << "install false never installs";
  // No attempt ledger is written when a pass only checks.
  EXPECT_FALSE(std::filesystem::exists(attempts_path()));
  EXPECT_TRUE(shop.requests_to(kLibrary).empty()) << "the cached library was fresh";
}

TEST_F(Apps, AFailingUpdateIsCountedAndHeldAfterTheThirdTryWithinADay) {
  sign_in();
  record("wx", "1.0");
  cache({app_item("wx", "2.0")});
  // With no simulator chosen in the fresh HOME, each update attempt fails with this message.
  constexpr const char* kFailure = "choose a simulator to install for";
  for (std::uint32_t pass = 1; pass <= 3; ++pass) {
    const std::size_t before = events("apps-state").size();
    const Json state = check(true);
    ASSERT_EQ(state["apps"].size(), 1u);
    const Json& entry = state["apps"][0];
    EXPECT_EQ(entry["status"], "failed") << "pass " << pass;
    EXPECT_EQ(entry["message"], kFailure);
    EXPECT_EQ(entry["installed"], "1.0");
    EXPECT_EQ(load_attempts().attempts.at("wx").count, pass);
    EXPECT_EQ(events("install-progress").back()["stage"], "failed");
    const auto published = events("apps-state");
    // Three publications per pass: the start, the entry switching to updating, and the end.
    ASSERT_EQ(published.size(), before + 3) << "start, update started, end";
    EXPECT_EQ(published[before + 1]["busy"], true);
    EXPECT_EQ(published[before + 1]["apps"].back()["status"], "updating");
    EXPECT_EQ(published[before + 1]["apps"].back()["message"], "installing version 2.0");
    ASSERT_EQ(reports().size(), pass);
    EXPECT_EQ(reports().back()["event"], "failed");
    // The report names the version still installed (1.0), not the one that failed to install.
    EXPECT_EQ(json::compact(reports().back()["product"]),
              R"({"slug":"wx","version":"1.0","detail":"choose a simulator to install for"})");
  }
  EXPECT_TRUE(logged("background: Tarnel Wx wx 1.0 -> 2.0 (Tarnel Wx wx is closed)"));
  EXPECT_TRUE(logged("background: Tarnel Wx wx 2.0 did not install: choose a simulator to install for"));
  EXPECT_FALSE(is_in_progress(fx.state(), "wx"));

  const std::size_t installs = events("install-progress").size();
  // The fourth pass finds three counted tries inside the day, holds the version back, and neither
  // installs nor reports.
  const Json held = check(true);
  EXPECT_EQ(held["apps"][0]["status"], "held");
  EXPECT_EQ(held["apps"][0]["message"],
            "version 2.0 did not install after three tries; the Manager tries again tomorrow");
  EXPECT_EQ(events("install-progress").size(), installs) << "held back: nothing installed";
  EXPECT_EQ(reports().size(), 3u);
  EXPECT_EQ(load_attempts().attempts.at("wx").count, 3u);

  // A day after the last try, the version is tried again and counted from one.
  Ledger ledger = load_attempts();
  // Moving the last try exactly 86,400 s into the past is enough to lift the hold; the count then
  // restarts, so the next failure counts as try one.
  ledger.attempts.at("wx").last = unix_now() - 86'400;
  save_attempts(ledger);
  EXPECT_EQ(check(true)["apps"][0]["status"], "failed");
  EXPECT_EQ(load_attempts().attempts.at("wx").count, 1u);
}

TEST_F(Apps, AnInstallRunningForTheSlugShowsUpdatingAndCountsNothing) {
  sign_in();
  record("wx", "1.0");
  cache({app_item("wx", "2.0")});
  // Another install already holds the slug, so the pass must neither start its own nor count an
  // attempt.
  ASSERT_TRUE(try_register(fx.state(), "wx"));
  const Json entry = check(true)["apps"][0];
  EXPECT_EQ(entry["status"], "updating");
  EXPECT_EQ(entry["message"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(attempts_path()));
  // The pass does not release a registration it did not make.
  EXPECT_TRUE(is_in_progress(fx.state(), "wx")) << "the other install keeps its slug";
}

TEST_F(Apps, SwitchingUpdatesOffIsSavedPublishedAndFollowedByTheNextPass) {
  sign_in();
  record("wx", "1.0");
  cache({app_item("wx", "2.0")});
  // The answer to apps_set_auto is the same state it publishes, and the switch is written to
  // settings.
  const Json answer_off = ok("apps_set_auto", {{"on", false}});
  EXPECT_EQ(answer_off["enabled"], false);
  EXPECT_EQ(load_settings().auto_update, false);
  ASSERT_EQ(events("apps-state").size(), 1u);
  EXPECT_EQ(events("apps-state")[0], answer_off);
  EXPECT_TRUE(logged("background updates off"));

  const Json state = check(true);
  EXPECT_EQ(state["apps"][0]["status"], "available");
  EXPECT_EQ(state["enabled"], false);
  EXPECT_FALSE(std::filesystem::exists(attempts_path())) << "no attempt while updates are off";
  AppsState after_pass = apps_state_snapshot(fx.state());
  // After a pass with no app waiting, the next pass is four hours away (14,400 s).
  EXPECT_EQ(next_delay(after_pass, BackgroundDelays{}), std::chrono::seconds(14'400));

  // A settings file that cannot be written leaves everything as it was.
  std::filesystem::create_directories(fx.home().app_dir() / "settings.json.tmp");
  const std::size_t published = events("apps-state").size();
  const Json refused = refusal("apps_set_auto", {{"on", true}});
  EXPECT_EQ(refused["kind"], "io");
  EXPECT_EQ(ok("apps_state")["enabled"], false);
  EXPECT_EQ(events("apps-state").size(), published);
  EXPECT_EQ(load_settings().auto_update, false);
}

TEST_F(Apps, APassWhileAnotherRunsChangesNothing) {
  sign_in();
  fx.state().apps_state.with([](AppsState& a) {
    // This seeded entry stands for the list a failed pass must leave untouched.
    a.apps.push_back(AppsStateEntry{"wx", "Wx", "1.0", "2.0", 5, "installed", {}, 7});
  });
  // The library request waits until the test lets it go, then fails.
  std::promise<void> asked;
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  shop.on("GET", kLibrary, [&asked, released](const testing::SeenRequest&) {
    asked.set_value();
    released.wait_for(std::chrono::seconds(30));
    return answer(500, R"({"error":"busy"})");
  });
  // No library is cached, so the first pass must fetch one and blocks inside the handler.
  auto first = std::async(std::launch::async, [&] { return fx.call("apps_check", {{"install", true}}); });
  asked.get_future().wait();  // the first pass is busy, waiting for the library

  const auto before = fx.shell().events();
  // A second pass started while the first is busy returns the current state (busy, with the seeded
  // list) and emits nothing.
  const Json second = ok("apps_check", {{"install", true}});
  EXPECT_EQ(second["busy"], true);
  EXPECT_EQ(second["apps"][0]["slug"], "wx");
  EXPECT_EQ(fx.shell().events().size(), before.size()) << "the second pass emitted nothing";

  let_go.set_value();
  const auto ended = first.get();
  ASSERT_TRUE(ended.ok);
  // The library could not be read: the list and checked_at stay as they were.
  EXPECT_EQ(ended.payload["busy"], false);
  EXPECT_EQ(ended.payload["checked_at"], nullptr);
  EXPECT_EQ(ended.payload["apps"][0]["status"], "installed");
  const auto lines = fx.log_messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("background: the library could not be read: ");
  }));
}

TEST_F(Apps, ALibraryOlderThanTheLimitIsFetchedAgain) {
  // Freshness is by age against now: 1,499 s old is fresh and 1,500 s is not. A fetched_at later
  // than now also counts as fresh.
  EXPECT_TRUE(pass_library_fresh(10'000 - 1'499, 10'000));
  EXPECT_FALSE(pass_library_fresh(10'000 - 1'500, 10'000));
  EXPECT_TRUE(pass_library_fresh(10'500, 10'000)) << "fetched in the future";

  sign_in();
  record("wx", "1.0");
  serve_library({app_item("wx", "2.0")});
  // Cached 1,400 s ago, the library is still fresh, so the pass lists "old" and sends no request.
  cache({app_item("old", "1.0")}, unix_now() - 1'400);
  EXPECT_EQ(check(false)["apps"][0]["slug"], "old");
  EXPECT_TRUE(shop.requests_to(kLibrary).empty());

  // At 1,500 s the cache is stale: the pass fetches with the session's token, and the fetched
  // library replaces the cache.
  cache({app_item("old", "1.0")}, unix_now() - 1'500);
  const Json state = check(false);
  ASSERT_EQ(shop.requests_to(kLibrary).size(), 1u);
  EXPECT_EQ(shop.requests_to(kLibrary)[0].header("authorization"), "Bearer secret-token");
  EXPECT_EQ(state["apps"][0]["slug"], "wx");
  EXPECT_EQ(state["apps"][0]["status"], "available");
  const auto cached = fx.state().library_cache.copy();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->items.at(0).product.slug, "wx") << "the fetched library replaced the cache";
}

TEST_F(Apps, TheLoopRunsPassesUntilTheRuntimeStops) {
  std::mutex mutex;
  std::condition_variable changed;
  int ended = 0;
  // Counts only end-of-pass publications (busy false), so three ended passes mean the loop has
  // rescheduled itself at least twice.
  fx.shell().on_emit = [&](std::string_view name, const Json& payload) {
    if (name != "apps-state" || payload["busy"] != false) return;
    std::lock_guard lock(mutex);
    ++ended;
    changed.notify_all();
  };
  commands::Context context{fx.state(), fx.shell(), fx.runtime()};
  // All three delays are a few milliseconds so the loop runs passes back to back; the wait below
  // allows up to a minute.
  start_background_loop(context, BackgroundDelays{std::chrono::milliseconds(1), std::chrono::milliseconds(5),
                                                  std::chrono::milliseconds(1)});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return ended >= 3; }));
  }
  // Stopping the runtime ends the loop; wait_idle makes sure no pass is still running when the
  // state is read.
  fx.runtime().stop();
  fx.runtime().wait_idle();
  EXPECT_NE(ok("apps_state")["checked_at"], nullptr);
}

TEST(NextDelay, AWaitingAppShortensTheSleep) {
  const BackgroundDelays delays;
  // Builds a state holding one entry per status; only the status matters to next_delay.
  auto with = [](std::vector<std::string> statuses) {
    AppsState state;
    for (auto& s : statuses) state.apps.push_back(AppsStateEntry{"x", "X", {}, {}, {}, std::move(s), {}, 0});
    return state;
  };
  EXPECT_EQ(delays.first, std::chrono::seconds(12));
  EXPECT_EQ(next_delay(with({}), delays), std::chrono::seconds(14'400));
  EXPECT_EQ(next_delay(with({"current", "failed", "held"}), delays), std::chrono::seconds(14'400));
  // A waiting entry shortens the sleep to 120 s; failed and held entries do not.
  EXPECT_EQ(next_delay(with({"current", "waiting"}), delays), std::chrono::seconds(120));
}

TEST(SettleUpdate, EachOutcomeGivesItsStatus) {
  struct Case {
    Result<InstalledProduct> outcome;
    std::string status;
    std::optional<std::string> message;
    bool forget;
  };
  InstalledProduct updated;
  updated.version = "2.0.1";
  // Success becomes "updated" and records the new installed version. The "is open" error becomes
  // "waiting" with a message naming the version and the app. "cancelled" returns the entry to
  // "available", and any other error is shown as is under "failed".
  const Case cases[] = {
      {updated, "updated", "updated to version 2.0.1", true},
      {fail("Tarnel Wx is open; close it and try again"), "waiting", "version 2.0 installs when Tarnel Wx is closed",
       true},
      {fail("cancelled"), "available", "the update was stopped", false},
      {fail("the download failed"), "failed", "the download failed", false},
  };
  for (const auto& c : cases) {
    AppsStateEntry entry{"wx", "Tarnel Wx", "1.0", "2.0", 5, "updating", "installing version 2.0", 0};
    // The returned flag is true for the updated and waiting outcomes only.
    EXPECT_EQ(settle_update(entry, c.outcome), c.forget) << c.status;
    EXPECT_EQ(entry.status, c.status);
    EXPECT_EQ(entry.message, c.message);
    EXPECT_EQ(entry.installed, c.status == "updated" ? "2.0.1" : "1.0");
    EXPECT_GT(entry.at, 0u);
  }
}

TEST(SyncAppRecord, FollowsTheUninstallEntryAndLeavesOtherKindsAlone) {
  testing::TempHome home;
  const shop::InstallSource source{"feed", "https://" + std::string(kDownloadHost) + "/wx.json", "TarnelWx",
                                   "Tarnel Wx"};
  // No uninstall registry exists on this platform, so these tests pass the entry in by hand.
  EXPECT_FALSE(find_uninstall_entry("TarnelWx")) << "this platform has no uninstall registry";

  // An entry makes or updates a kind "app" record taking its version and folder from the entry and
  // its app from the source. No entry removes that record.
  sync_app_record("wx", UninstallEntry{"3.0", "/opt/TarnelWx"}, source);
  auto recorded = find_installed("wx");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->kind, "app");
  EXPECT_EQ(recorded->version, "3.0");
  EXPECT_EQ(recorded->target, "/opt/TarnelWx");
  EXPECT_EQ(recorded->app, "TarnelWx");
  sync_app_record("wx", std::nullopt, source);
  EXPECT_FALSE(find_installed("wx"));

  InstalledProduct zip;
  zip.slug = "wx";
  zip.version = "1.0";
  zip.kind = "zip";
  zip.path = "somewhere";
  ASSERT_TRUE(upsert_installed(zip).ok());
  // A zip record is the Manager's own install; neither a missing nor a present entry touches it.
  sync_app_record("wx", std::nullopt, source);
  sync_app_record("wx", UninstallEntry{"3.0", "/opt/TarnelWx"}, source);
  EXPECT_EQ(find_installed("wx")->kind, "zip") << "the Manager's own install stays as it is";
}

// Release-feed apps and programs named by shop downloads. The library reader drops every install
// source, so the feed apps here are placed in the cache directly.
class AppCommands : public Apps {
 protected:
  // Two feed apps (one of an unknown kind), a valid download app, a download app whose name is
  // refused, and a product with neither.
  AppCommands() {
    cache({feed_item("wxfeed"), feed_item("msifeed", "msi"), app_item("wx", "2.0"), app_item("digit", "2.0", "1Wx"),
           product("plain", "Plain", "1.0")});
  }
};

TEST_F(AppCommands, RefuseWhatIsNotAnAppOfTheLibrary) {
  struct Case {
    const char* command;
    const char* slug;
    const char* message;
  };
  // The app_* commands go by the install source only, so "wx", which has just a download, is
  // refused as not an app. The product_* commands go by the download's app, so "wxfeed" and
  // "digit" are refused there.
  const Case cases[] = {
      {"app_status", "nothere", "that product is not in your library"},
      {"app_status", "wx", "the Manager does not install that product as an app"},
      {"app_status", "plain", "the Manager does not install that product as an app"},
      {"app_launch", "nothere", "that product is not in your library"},
      {"app_launch", "plain", "the Manager does not install that product as an app"},
      {"app_launch", "wxfeed", "Tarnel Wx is not installed on this PC"},
      {"pick_app_install_location", "nothere", "that product is not in your library"},
      {"pick_app_install_location", "wx", "the Manager does not install that product as an app"},
      {"pick_app_install_location", "wxfeed", "this program does not support choosing a folder here"},
      {"product_look", "nothere", "that product is not in your library"},
      {"product_look", "plain", "the shop names no app for this product"},
      {"product_look", "digit", "the shop names no app for this product"},
      {"product_look", "wxfeed", "the shop names no app for this product"},
      {"product_launch", "plain", "the shop names no app for this product"},
      {"product_launch", "wx", "TarnelWx is not installed on this PC, or its folder is gone; install it again"},
  };
  for (const auto& c : cases) {
    const Json error = refusal(c.command, {{"slug", c.slug}});
    EXPECT_EQ(json::compact(error), json::compact(Json{{"kind", "invalid"}, {"message", c.message}}))
        << c.command << " " << c.slug;
  }
  // An install source of unknown kind is a shop error, not an invalid request.
  EXPECT_EQ(refusal("app_status", {{"slug", "msifeed"}}),
            (Json{{"kind", "shop"},
                  {"message", "the shop named an install source of a kind this Manager does not know (msi)"}}));
  EXPECT_EQ(refusal("app_launch", {{"slug", "msifeed"}})["kind"], "shop");

  // An install running for the slug is named first, library or not.
  ASSERT_TRUE(try_register(fx.state(), "nothere"));
  EXPECT_EQ(refusal("app_launch", {{"slug", "nothere"}})["message"], "wait for this program's installation to finish");
}

TEST_F(AppCommands, ProductLookNamesTheProgramAndNoPath) {
  record("wx", "1.0");
  // The answer names the program but gives no path (exe is null).
  EXPECT_EQ(json::compact(ok("product_look", {{"slug", "wx"}})),
            R"({"slug":"wx","app":"TarnelWx","running":false,"exe":null})");
}

TEST_F(AppCommands, AppStatusUsesTheFeedCacheAndDropsAStaleRecord) {
  // The record says 2.0, but with no uninstall entry on this platform the status reports nothing
  // installed and drops the record.
  record("wxfeed", "2.0", "app");
  // A fresh cached feed answer supplies latest and size, and checked is true.
  feed_cache_put(fx.state(), "wxfeed", "2.1", 4096, std::chrono::steady_clock::now());
  const Json status = ok("app_status", {{"slug", "wxfeed"}});
  // With no folder chosen, the target is the app's folder under the home's Library/Application
  // Support.
  const std::string target = json::utf8_lossy((fx.home().root() / "Library/Application Support/TarnelWx").string());
  EXPECT_EQ(json::compact(status),
            R"({"slug":"wxfeed","name":"Tarnel Wx","installed":null,"latest":"2.1","size":4096,"running":false,)"
            R"("update_available":false,"installing":false,"keeper":null,"auto":true,"checked":true,)"
            R"("install_target":")" +
                target + R"(","can_choose_location":false,"location_chosen":false})");
  EXPECT_FALSE(find_installed("wxfeed")) << "no uninstall entry: the app record goes";
  EXPECT_TRUE(logged("wxfeed: Tarnel Wx is no longer installed; record dropped"));

  // What else the status reads: the apps list, a chosen folder, a running install, the switch.
  const AppsStateEntry keeper{"wxfeed", "Tarnel Wx", {}, {}, {}, "not-installed", {}, 3};
  fx.state().apps_state.with([&](AppsState& a) { a.apps.push_back(keeper); });
  fx.state().app_folders.with([](std::map<std::string, std::string>& f) { f["wxfeed"] = "/opt/TarnelWx"; });
  ASSERT_TRUE(try_register(fx.state(), "wxfeed"));
  ASSERT_TRUE(update_settings([](Settings& s) { s.auto_update = false; }).ok());
  // askFeed false keeps the command from asking the feed; every other field now comes from the
  // state set just above.
  const Json again = ok("app_status", {{"slug", "wxfeed"}, {"askFeed", false}});
  EXPECT_EQ(again["keeper"], json::to_json(keeper));
  EXPECT_EQ(again["install_target"], "/opt/TarnelWx");
  EXPECT_EQ(again["location_chosen"], true);
  EXPECT_EQ(again["installing"], true);
  EXPECT_EQ(again["auto"], false);
  EXPECT_EQ(again["checked"], true) << "the cached answer is fresh";
}

TEST_F(AppCommands, AppStatusWithoutAskingTheFeedUsesAnAnswerOfAnyAge) {
  // With no cached answer and no asking, latest stays null.
  EXPECT_EQ(ok("app_status", {{"slug", "wxfeed"}, {"askFeed", false}})["latest"], nullptr);
  // A two-hour-old answer is still used when the feed is not asked, but checked is false because
  // it is older than the fresh limit, and its missing size stays null.
  feed_cache_put(fx.state(), "wxfeed", "2.0", std::nullopt, std::chrono::steady_clock::now() - std::chrono::hours(2));
  const Json status = ok("app_status", {{"slug", "wxfeed"}, {"askFeed", false}});
  EXPECT_EQ(status["latest"], "2.0");
  EXPECT_EQ(status["size"], nullptr);
  EXPECT_EQ(status["checked"], false);
  EXPECT_EQ(status["update_available"], false) << "nothing is installed";
}

TEST_F(AppCommands, UninstallOfAFeedAppNeedsItsEntry) {
  // A feed app is uninstalled by its uninstall entry; without one the refusal is an io error
  // naming the program.
  const Json missing = refusal("uninstall_product", {{"slug", "wxfeed"}});
  EXPECT_EQ(json::compact(missing), R"({"kind":"io","message":"Tarnel Wx is not installed on this PC"})");
  EXPECT_EQ(refusal("uninstall_product", {{"slug", "msifeed"}})["message"],
            "the shop named an install source of a kind this Manager does not know (msi)");
  // The refusals take no registration, or release the one they took.
  EXPECT_FALSE(is_in_progress(fx.state(), "wxfeed"));
  // Everything else still goes by its installed record.
  EXPECT_EQ(refusal("uninstall_product", {{"slug", "wx"}})["message"],
            "that product is not recorded as installed on this PC");
}

TEST_F(AppCommands, InstalledProductsAndReportsKeepAppRecordsInStep) {
  record("wxfeed", "2.0", "app");
  record("msifeed", "1.0", "app");
  record("wx", "1.0", "zip");
  // The "wxfeed" record is dropped for lack of an uninstall entry. "msifeed" fails the source
  // check, so its record is not synced and stays listed.
  const Json records = ok("installed_products");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["slug"], "msifeed") << "a source that fails its check is skipped";
  EXPECT_EQ(records[1]["slug"], "wx");

  // Re-recorded so report_state can show that it syncs app records the same way.
  record("wxfeed", "2.0", "app");
  ASSERT_TRUE(fx.call("report_state").ok);
  EXPECT_FALSE(find_installed("wxfeed")) << "the report's product list follows the system too";
  EXPECT_TRUE(find_installed("msifeed"));
}

TEST_F(AppCommands, InstallPlanOfAFeedAppTakesTheSizeFromTheFeed) {
  feed_cache_put(fx.state(), "wxfeed", "2.1", 4096, std::chrono::steady_clock::now());
  // The plan takes its size from the cached feed answer and offers no options.
  EXPECT_EQ(json::compact(ok("install_plan", {{"slug", "wxfeed"}})),
            R"({"slug":"wxfeed","kind":"app","size":4096,"options":[],"installing":false})");

  // A feed the Manager will not ask gives no size, and nothing is cached for it.
  shop::LibraryItem refused = feed_item("elsewhere");
  // An http manifest on another host fails the address check, so the feed is never fetched and no
  // answer is cached.
  refused.install->manifest = "http://elsewhere.example/wx.json";
  cache({refused});
  const Json plan = ok("install_plan", {{"slug", "elsewhere"}});
  EXPECT_EQ(plan["kind"], "app");
  EXPECT_EQ(plan["size"], nullptr);
  EXPECT_FALSE(feed_cache_get(fx.state(), "elsewhere", kFeedAnyAge));
}

}  // namespace
}  // namespace manager::install
