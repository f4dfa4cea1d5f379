// Usage reports: the switch, the install id, the payload and what the shop's answer leaves in the
// report state; sent to the HTTPS fake shop.
#include "report/report.h"

#include <gtest/gtest.h>

#include "../fakeshop/fake_shop.h"
#include "../fakeshop/shop_fixture.h"
#include "../support/command_fixture.h"
#include "install/locations/settings.h"
#include "install/registry/registry.h"
#include "lib/app_state.h"

namespace {

namespace fs = std::filesystem;
using namespace manager;
using json::Json;
using manager::testing::answer;
using manager::testing::CommandFixture;
using manager::testing::FakeShop;

// The path the fake shop answers reports on; `sent()` filters the shop's request log by it, so
// requests to other paths never count.
constexpr const char* kReport = "/api/desktop/report";

class Reports : public ::testing::Test {
 protected:
  // Points the fixture's state at this fake shop and gives the report path a default 200
  // `{"ok":true}` answer, so a test that sets no answer of its own sees a successful send.
  Reports() {
    fx.set_state(manager::testing::ShopFixture::make_state(shop.base_url(), {}));
    shop.on("POST", kReport, answer(200, R"({"ok":true})"));
  }

  // Sends one report and waits for it to end.
  void send(std::string event, std::optional<report::ReportProduct> product = {}) {
    // A fresh context from the fixture's own state, shell and runtime, so the report reads the
    // same settings and session the test has just changed.
    commands::Context context{fx.state(), fx.shell(), fx.runtime()};
    report::start_report(context, std::move(event), std::move(product));
    // `start_report` finishes on the runtime, so `sent()` and `last_body()` only reflect this
    // report once the runtime is idle.
    fx.runtime().wait_idle();
  }
  std::vector<manager::testing::SeenRequest> sent() { return shop.requests_to(kReport); }
  // The most recently received report, parsed as JSON.
  Json last_body() { return *json::parse(sent().back().body); }
  // The token "tok" is what the later checks expect back as "Bearer tok" in the authorization
  // header.
  void sign_in() { fx.state().session.set(session::Session{"tok", "a@b.c", std::nullopt, std::nullopt, 1}); }

  CommandFixture fx;
  FakeShop shop;
};

// The settings and installed record are written before the first send because the expected payload
// carries them: the xp12 location becomes `sims`, `close_to_tray` shows as true, and the record
// appears under `products` without its `path`.
TEST_F(Reports, PayloadInRecordOrderWithoutAProductKey) {
  fs::create_directories(fx.home().root() / "XP" / "Custom Scenery");
  ASSERT_TRUE(install::update_settings([&](install::Settings& s) {
                s.locations["xp12"] = (fx.home().root() / "XP").string();
                s.close_to_tray = true;
              }).ok());
  install::InstalledProduct record;
  record.slug = "cessna";
  record.version = "1.0";
  record.kind = "zip";
  record.path = "p";
  ASSERT_TRUE(install::upsert_installed(record).ok());

  send("start");
  ASSERT_EQ(sent().size(), 1u);
  const Json body = last_body();
  // The id is created by the first report, so it is read back from the body and spliced into the
  // expected text.
  const std::string id = body["install_id"];
  EXPECT_EQ(
      json::compact(body),
      R"({"install_id":")" + id +
          R"(","version":"0.2.38","event":"start","os":{"name":"macOS","build":""},"arch":"aarch64","sims":["xp12"],)"
          R"("products":[{"slug":"cessna","version":"1.0","kind":"zip"}],)"
          R"("settings":{"auto_update":true,"close_to_tray":true,"start_with_windows":false}})");
  EXPECT_EQ(sent()[0].header("content-type"), "application/json");
  EXPECT_EQ(sent()[0].header("authorization"), "") << "nobody is signed in";
  EXPECT_TRUE(report::is_uuid(id));
  // In the 8-4-4-4-12 layout, index 14 is the first character of the third group, which holds the
  // version digit.
  EXPECT_EQ(id[14], '4') << "a version-4 identifier";
  EXPECT_EQ(install::load_settings().install_id, id) << "kept for the next report";

  // Once signed in, the second report reuses the saved id and sends a product whose missing
  // version becomes null.
  sign_in();
  send("failed", report::ReportProduct{"cessna", std::nullopt, "boom"});
  EXPECT_EQ(last_body()["install_id"], id);
  EXPECT_EQ(json::compact(last_body()["product"]), R"({"slug":"cessna","version":null,"detail":"boom"})");
  EXPECT_EQ(sent().back().header("authorization"), "Bearer tok");
  const auto state = fx.state().report_state.copy();
  EXPECT_EQ(state.last_event, "failed");
  EXPECT_TRUE(state.last_sent_at.has_value());
}

// Valid stored ids are sent exactly as written, in any of these four forms and with upper-case
// hex, with no normalising. Invalid or empty ids are replaced by a new UUID, and that new UUID is
// saved.
TEST_F(Reports, StoredInstallIds) {
  const struct {
    const char* stored;
    bool kept;
  } cases[] = {
      {"0123456789abcdef0123456789ABCDEF", true},
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"{01234567-89ab-cdef-0123-456789abcdef}", true},
      {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef", true},
      {"not-a-uuid", false},
      {"01234567-89ab-cdef-0123-456789abcdeg", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the stored id before its send, so no case inherits the id saved by the
    // case before it.
    ASSERT_TRUE(install::update_settings([&](install::Settings& s) { s.install_id = c.stored; }).ok());
    send("heartbeat");
    const std::string sent_id = last_body()["install_id"];
    if (c.kept) {
      EXPECT_EQ(sent_id, c.stored);
    } else {
      EXPECT_NE(sent_id, c.stored);
      EXPECT_TRUE(report::is_uuid(sent_id));
      EXPECT_EQ(install::load_settings().install_id, sent_id) << "the new identifier is saved";
    }
  }
}

// Each report replaces `last_error`. So after the 401 case, the 204 case shows its own decoding
// text, and a 200 answer clears the error even when its body says `ok:false` or is empty.
TEST_F(Reports, TheShopsAnswerEndsInTheState) {
  const struct {
    manager::testing::Behaviour answer;
    std::optional<std::string> error;
  } cases[] = {
      {answer(200, R"({"ok":false})"), std::nullopt},
      {answer(200, "{}"), std::nullopt},
      {answer(401), "this PC is signed out"},
      {answer(204), "the shop's answer could not be read: error decoding response body"},
      {answer(500, R"({"error":"down"})"), "the shop answered 500: down"},
  };
  sign_in();
  for (const auto& c : cases) {
    shop.on("POST", kReport, c.answer);
    send("heartbeat");
    EXPECT_EQ(fx.state().report_state.copy().last_error, c.error);
  }
  // This runs after the 401 case, whose answer leaves the session in place.
  EXPECT_TRUE(fx.state().session.copy().has_value()) << "a 401 to a report does not sign out";
}

TEST_F(Reports, SwitchedOffNothingLeaves) {
  ASSERT_TRUE(install::update_settings([](install::Settings& s) { s.reporting = false; }).ok());
  // Setting a marker first shows that a switched-off send leaves the report state untouched, not
  // merely that no request was sent.
  fx.state().report_state.with([](report::ReportState& r) { r.last_error = "earlier"; });
  send("start");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(fx.state().report_state.copy().last_error, "earlier");

  // The page's switch: on sends a heartbeat, off sends nothing; both answer the state and a preview.
  auto on = fx.call("report_set_enabled", {{"on", true}});
  // The heartbeat leaves after the command answers, so the count is checked only once the runtime
  // is idle.
  fx.runtime().wait_idle();
  ASSERT_TRUE(on.ok) << on.payload;
  EXPECT_EQ(on.payload["enabled"], true);
  EXPECT_EQ(on.payload["preview"]["event"], "preview");
  EXPECT_FALSE(on.payload["preview"].contains("product"));
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(last_body()["event"], "heartbeat");
  EXPECT_EQ(install::load_settings().reporting, true);

  auto off = fx.call("report_set_enabled", {{"on", false}});
  fx.runtime().wait_idle();
  EXPECT_EQ(off.payload["enabled"], false);
  EXPECT_EQ(sent().size(), 1u);
  const auto state = fx.call("report_state");
  // Reporting is off but still allowed; both flags are compacted into one array so a single
  // comparison checks them.
  EXPECT_EQ(json::compact(Json::array({state.payload["enabled"], state.payload["allowed"]})), "[false,true]");
  EXPECT_EQ(state.payload["last_event"], "heartbeat");
}

// The earlier version picks "install" or "update". A cancel and the close-it message send nothing.
// Any other error sends "failed" carrying the earlier version. Detail is cut in characters, not
// bytes: "é" plus 310 x (311 characters) becomes "é" plus 299 x, which is 300 characters.
TEST_F(Reports, InstallOutcomesDecideTheEvent) {
  commands::Context context{fx.state(), fx.shell(), fx.runtime()};
  install::InstalledProduct record;
  record.version = "2.0";
  const std::string long_text(310, 'x');
  const struct {
    std::optional<std::string> earlier;
    std::variant<install::InstalledProduct, std::string> outcome;
    std::optional<std::string> event;
    std::string product;
  } cases[] = {
      {std::nullopt, record, "install", R"({"slug":"s","version":"2.0","detail":null})"},
      {"1.0", record, "update", R"({"slug":"s","version":"2.0","detail":null})"},
      {"1.0", std::string("cancelled"), std::nullopt, ""},
      {"1.0", std::string("Plane Maker is open; close it and try again"), std::nullopt, ""},
      {"1.0", std::string("disk full"), "failed", R"({"slug":"s","version":"1.0","detail":"disk full"})"},
      {std::nullopt, "\xc3\xa9" + long_text, "failed",
       std::string(R"({"slug":"s","version":null,"detail":")") + "\xc3\xa9" + std::string(299, 'x') + R"("})"},
  };
  for (const auto& c : cases) {
    // Clearing the log makes `sent()` hold only this case's report.
    shop.clear_requests();
    report::report_install_outcome(context, "s", c.earlier, c.outcome);
    fx.runtime().wait_idle();
    if (!c.event) {
      EXPECT_TRUE(sent().empty());
      continue;
    }
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(last_body()["event"], *c.event);
    EXPECT_EQ(json::compact(last_body()["product"]), c.product);
  }
}

TEST_F(Reports, SignInAndSignOutSendAHeartbeat) {
  sign_in();
  ASSERT_TRUE(fx.call("sign_out").ok);
  fx.runtime().wait_idle();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(last_body()["event"], "heartbeat");
  // The heartbeat sent on sign-out carries no bearer token.
  EXPECT_EQ(sent()[0].header("authorization"), "") << "the session is gone before it leaves";
}

}  // namespace
