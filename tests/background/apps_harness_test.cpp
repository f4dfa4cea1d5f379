// Background passes driven through the harness (the real start-up core and dispatcher in their own
// process) against the HTTPS fake shop: signed out, a failing update counted in the ledger and held
// back, a pass without installing, a pass while another runs, and the background-update switch.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/harness_process.h"
#include "fake_shop.h"
#include "json/record.h"
#include "shop_fixture.h"

namespace {

using manager::json::Json;
using manager::testing::answer;
using manager::testing::FakeShop;

// The harness of this build.
struct Harness : manager::testing::HarnessProcess {
  // Starts the program named by MANAGER_HARNESS with the given flags.
  explicit Harness(const std::vector<std::string>& flags) : HarnessProcess(MANAGER_HARNESS, flags) {}
};

// Builds a product record in which only slug, title and version vary between the two library
// items.
Json product(const std::string& slug, const std::string& title, const std::string& version) {
  Json p = Json::object();
  p["slug"] = slug;
  p["title"] = title;
  p["vendor"] = "Tarnel";
  p["vendor_slug"] = "tarnel";
  p["kind"] = "utility";
  p["sims"] = Json::array({"xp12"});
  p["price_usd_cents"] = 0;
  p["summary"] = "";
  p["protection"] = "none";
  p["version"] = version;
  return p;
}

class AppsThroughTheHarness : public ::testing::Test {
 protected:
  AppsThroughTheHarness() {
    const std::string base = shop.base_url();
    // Sign-in is approved in advance, so the poll in sign_in answers status ok.
    approve_device_sign_in(shop, R"({"status":"ok","token":"harness-token","email":"pilot@x.io","name":"Pilot"})");
    // Every usage report is accepted; the failing-update test counts these requests by their event
    // field.
    shop.on("POST", "/api/desktop/report", answer(200, R"({"ok":true})"));
    Json download = Json::object();
    download["url"] = base + "/files/wx.zip";
    download["sha256"] = std::string(64, 'a');
    download["size"] = 2048;
    download["kind"] = "zip";
    download["app"] = "TarnelWx";
    download["quiet_args"] = "/S /quiet";
    Json app = Json::object();
    app["product"] = product("wx", "Tarnel Wx", "2.0");
    app["entitlement_id"] = "e1";
    app["purchased_at"] = 1;
    app["download"] = download;
    Json plain = Json::object();
    // This item has no download. After sign-in, apps-state lists only the wx item, as the
    // failing-update test asserts.
    plain["product"] = product("plain", "Plain scenery", "1.0");
    plain["entitlement_id"] = "e2";
    plain["purchased_at"] = 1;
    Json library = Json::object();
    library["items"] = Json::array({app, plain});
    library["platform"] = "mac";
    // While `hold_library` is set, a library request waits until the test lets it go, then fails.
    shop.on("GET", "/api/desktop/library", [this, text = library.dump()](const manager::testing::SeenRequest&) {
      // The flag is read on each request, so setting it after sign-in affects only later library
      // requests.
      if (!hold_library) return answer(200, text);
      // A promise can be set only once, so at most one held request per test may reach this line.
      asked.set_value();
      // The wait is bounded at 30 s in case the test never releases the request.
      released.wait_for(std::chrono::seconds(30));
      return answer(500, R"({"error":"busy"})");
    });
    // The app's installed record: version 1.0, so the shop's 2.0 is an update.
    std::filesystem::create_directories(app_dir());
    // Written before any harness starts, so wx is known at 1.0 and the shop's 2.0 counts as an
    // update.
    std::ofstream(app_dir() / "installed.json")
        << R"({"products":[{"slug":"wx","version":"1.0","kind":"zip","path":"somewhere","installed_at":1}]})";
  }

  ~AppsThroughTheHarness() override {
    // Releases a request still held if the test did not. Checking released first avoids a second
    // set_value on let_go, which would throw.
    if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) let_go.set_value();
  }

  std::filesystem::path app_dir() const { return home.path() / "Library/Application Support/DarodeVev/Manager"; }
  std::vector<std::string> flags() const {
    return {"--home", home.path().string(), "--shop",     shop.base_url(),
            "--ca",   FakeShop::ca_file(),  "--open-log", (home.path() / "opened.txt").string()};
  }
  static void sign_in(Harness& h) {
    ASSERT_EQ(h.call("sign_in_start", {{"via", "join"}, {"email", "pilot@x.io"}})["ok"], true);
    ASSERT_EQ(h.call("sign_in_poll")["value"]["status"], "ok");
  }
  Json attempts() const { return Json::parse(manager::testing::slurp(app_dir() / "update-attempts.json")); }

  // Before the shop, so that a request still held when a test fails never outlives them.
  std::atomic<bool> hold_library{false};
  std::promise<void> asked;
  std::promise<void> let_go;
  // Shared, so the handler's wait and the destructor's check both read the same future.
  std::shared_future<void> released = let_go.get_future().share();
  FakeShop shop;
  manager::testing::TempDir home;
};

TEST_F(AppsThroughTheHarness, APassWithNobodySignedIn) {
  Harness h(flags());
  // With nobody signed in, the pass never asks the shop for the library.
  const Json state = h.call("apps_check", {{"install", true}})["value"];
  EXPECT_EQ(state["apps"], Json::array());
  EXPECT_EQ(state["busy"], false);
  EXPECT_TRUE(state["checked_at"].is_number());
  const auto published = h.events("apps-state");
  // Exactly two events are expected: busy at the start, then the final state equal to the returned
  // value.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]["busy"], true);
  EXPECT_EQ(published[1], state);
  EXPECT_EQ(h.finish(), 0);
  EXPECT_TRUE(shop.requests_to("/api/desktop/library").empty());
}

TEST_F(AppsThroughTheHarness, AFailingUpdateIsCountedAndHeldAfterTheThirdTry) {
  Harness h(flags());
  sign_in(h);
  ASSERT_EQ(h.call("library")["ok"], true);
  // The library call publishes apps-state with the installed record, so wx starts as installed.
  const Json seeded = h.read_until([](const Json& l) { return l.value("event", "") == "apps-state"; })["payload"];
  ASSERT_EQ(seeded["apps"].size(), 1u);
  EXPECT_EQ(seeded["apps"][0]["status"], "installed");

  // Without installing, the update is only offered.
  const Json offered = h.call("apps_check", {{"install", false}})["value"];
  EXPECT_EQ(offered["apps"][0]["status"], "available");
  EXPECT_TRUE(h.events("install-progress").empty());
  // A pass that only offers the update writes no attempts ledger.
  EXPECT_FALSE(std::filesystem::exists(app_dir() / "update-attempts.json"));

  // Each installing pass fails because no simulator is chosen, and raises the ledger count for
  // version 2.0 by one.
  for (int pass = 1; pass <= 3; ++pass) {
    const Json state = h.call("apps_check", {{"install", true}})["value"];
    EXPECT_EQ(state["apps"][0]["status"], "failed") << "pass " << pass;
    EXPECT_EQ(state["apps"][0]["message"], "choose a simulator to install for");
    EXPECT_EQ(attempts()["attempts"]["wx"]["count"], pass);
    EXPECT_EQ(attempts()["attempts"]["wx"]["version"], "2.0");
  }
  // The fourth pass finds three counted tries and holds the app without trying, so the count stays
  // at 3.
  const Json held = h.call("apps_check", {{"install", true}})["value"];
  EXPECT_EQ(held["apps"][0]["status"], "held");
  EXPECT_EQ(held["apps"][0]["message"],
            "version 2.0 did not install after three tries; the Manager tries again tomorrow");
  EXPECT_EQ(attempts()["attempts"]["wx"]["count"], 3);
  const auto progress = h.events("install-progress");
  // Three failed stages are expected, one per counted try, and the held pass adds none.
  ASSERT_EQ(progress.size(), 3u) << "one failed install per counted try, none when held";
  for (const auto& p : progress) EXPECT_EQ(p["stage"], "failed");
  EXPECT_EQ(h.finish(), 0);
  // No pass gets as far as downloading the archive.
  EXPECT_TRUE(shop.requests_to("/files/wx.zip").empty());
  std::size_t failed_reports = 0;
  for (const auto& r : shop.requests_to("/api/desktop/report"))
    failed_reports += Json::parse(r.body)["event"] == "failed";
  // One failed report is expected per counted try.
  EXPECT_EQ(failed_reports, 3u);
}

TEST_F(AppsThroughTheHarness, APassWhileAnotherRunsChangesNothing) {
  Harness h(flags());
  sign_in(h);
  // Set after sign-in, so only the pass's own library request is held.
  hold_library = true;
  // send does not wait for the answer, so the first pass is still running when the second call is
  // made.
  const int first = h.send("apps_check", {{"install", true}});
  asked.get_future().wait();  // the first pass is busy, waiting for the library
  // Waits until the busy event has been read, so the count below includes it.
  h.read_until([](const Json& l) { return l.value("event", "") == "apps-state" && l["payload"]["busy"] == true; });
  const std::size_t events_before = h.events("apps-state").size();
  // The second pass answers at once with busy true and no apps.
  const Json second = h.call("apps_check", {{"install", true}});
  EXPECT_EQ(second["value"]["busy"], true);
  EXPECT_EQ(second["value"]["apps"], Json::array());
  EXPECT_EQ(h.events("apps-state").size(), events_before) << "nothing emitted by the second pass";
  // The released request answers 500, so the first pass ends without a checked_at.
  let_go.set_value();
  const Json ended = h.wait(first)["value"];
  EXPECT_EQ(ended["busy"], false);
  EXPECT_EQ(ended["checked_at"], nullptr) << "the library could not be read";
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(AppsThroughTheHarness, SwitchingUpdatesOffWritesTheSettingAndTellsThePage) {
  Harness h(flags());
  // Switching off is expected to publish one apps-state equal to the answer and to write
  // auto_update false to settings.json.
  const Json off = h.call("apps_set_auto", {{"on", false}});
  ASSERT_EQ(off["ok"], true);
  EXPECT_EQ(off["value"]["enabled"], false);
  const auto published = h.events("apps-state");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], off["value"]);
  EXPECT_EQ(Json::parse(manager::testing::slurp(app_dir() / "settings.json"))["auto_update"], false);
  EXPECT_EQ(h.finish(), 0);

  // The next start reads it back.
  Harness again(flags());
  EXPECT_EQ(again.call("apps_state")["value"]["enabled"], false);
  EXPECT_EQ(again.finish(), 0);
  EXPECT_NE(manager::testing::slurp(app_dir() / "manager.log").find("background updates off"), std::string::npos);
}

}  // namespace
