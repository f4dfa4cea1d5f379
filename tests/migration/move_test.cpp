// The move from the older Manager with its gate opened through the tests' seam, driven through the
// real dispatcher: start, guide, the account checks against the HTTPS fake shop, advance through
// the real install job, finish with its proofs and the retirement runner, a journal that cannot be
// read, the hand-off, and a restart between two steps. The older Manager's system is a recording
// fake; everything else is the program's own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../fakeshop/fake_shop.h"
#include "../fakeshop/shop_fixture.h"
#include "../install/product_files.h"
#include "../support/command_fixture.h"
#include "install/feed/source.h"
#include "install/locations/settings.h"
#include "install/mod/in_progress.h"
#include "install/registry/registry.h"
#include "lib/files.h"
#include "lib/util.h"
#include "migration/commands.h"
#include "migration/handoff.h"
#include "migration/journal.h"
#include "migration/move.h"
#include "migration/products.h"
#include "migration/retire.h"
#include "migration/testing.h"
#include "migration/view.h"
#include "platform/linux/services.h"
#include "platform/updater.h"
#include "recording_system.h"
#include "shop/library.h"
#include "update/update.h"

namespace manager::migration {
namespace {

namespace fs = std::filesystem;
using json::Json;
using manager::testing::answer;
using manager::testing::answer_with;
using manager::testing::slurp;
using manager::testing::write_text;

constexpr const char* kXp = "tarnelwx-x-plane-12";
constexpr const char* k2020 = "tarnelwx-msfs-2020";
constexpr const char* kEmail = "pilot@example.com";
// What the install job answers for a zip that names no simulator: the move never names one.
constexpr const char* kNoSimulator = "choose a simulator to install for";

Json error(std::string_view kind, std::string_view message) {
  return commands::command_error_to_json(commands::command_error(kind, std::string(message)));
}

// A point where one party stops until the test lets it go on; the test waits until it got there.
class Hold {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void wait_arrived() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

// Returns once a thread has found `lock` taken and waits for it, or once `went_on` says that the
// thread went on without waiting (which the test then reports). glibc marks a mutex that a waiter
// found taken with 2 in its lock word before the waiter sleeps, and nothing else sets that value.
void wait_until_someone_waits_for(std::timed_mutex& lock, const std::function<bool()>& went_on) {
  while (__atomic_load_n(&lock.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) != 2 && !went_on()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The Manager's own updater with a feed that offers a package it never delivers: the install ends
// at its download, which a test may hold.
class UnfinishedUpdater final : public platform::Updater {
 public:
  std::function<void()> on_download;
  std::atomic<int> downloads{0};

  platform::UpdateResult<std::optional<platform::UpdateOffer>> check(std::stop_token /*stop*/) override {
    return std::optional<platform::UpdateOffer>();
  }
  platform::UpdateResult<platform::UpdatePackage> download(const platform::UpdateOffer& /*offer*/,
                                                           const platform::DownloadProgress& /*progress*/) override {
    ++downloads;
    if (on_download) on_download();
    return platform::UpdateError{platform::UpdateFault::Stated, "the package is not there"};
  }
  Status install(const platform::UpdatePackage& /*package*/) override { return fail("nothing to install"); }
};

class Move : public ::testing::Test {
 protected:
  Move() {
    fx.set_state(manager::testing::ShopFixture::make_state(shop.base_url(), manager::testing::TestLimits{}));
    sign_in(kEmail);
    fx.shell().migration_platform = &system;
    xplane = fx.home().root() / "X-Plane 12";
    fs::create_directories(xplane / "Custom Scenery");
    EXPECT_TRUE(install::update_settings([&](install::Settings& s) { s.locations["xp12"] = xplane.string(); }).ok());
    shop.on("POST", "/api/desktop/report", answer(200, R"({"ok":true})"));
    serve_library({kXp, k2020});
    system.set_apps({"TarnelWxXP", "TarnelWx2020", "SomethingElse"});
    system.set_proof("TarnelWxXP", {"2.4.1", "hash-xp"});
    system.set_proof("TarnelWx2020", {"1.9.0", "hash-2020"});
    testing::set_library_source(
        [this](AppState& state, std::string token) { return older_library(state, std::move(token)); });
  }
  ~Move() override { fx.runtime().wait_idle(); }

  // The shop's library of the signed-in account: the products' zips for X-Plane 12.
  void serve_library(const std::vector<std::string>& slugs) {
    Json items = Json::array();
    for (const std::string& slug : slugs) {
      const std::string zip = manager::testing::make_zip({{"TarnelWx-" + slug + "/plugin.txt", slug}});
      const std::string path = "/files/" + slug + ".zip";
      shop.on("GET", path, answer_with(200, zip, {}, "application/zip"));
      Json product = {
          {"slug", slug},      {"title", "TarnelWx " + slug},   {"vendor", "TarnelWx"}, {"vendor_slug", "tarnelwx"},
          {"kind", "utility"}, {"sims", Json::array({"xp12"})}, {"price_usd_cents", 0}, {"summary", ""},
          {"cover", nullptr},  {"protection", "none"},          {"version", "2.4.1"}};
      Json download = {{"url", shop.base_url() + path},
                       {"sha256", manager::testing::sha256_hex(zip)},
                       {"size", zip.size()},
                       {"kind", "zip"}};
      items.push_back(
          {{"product", product}, {"entitlement_id", "e-" + slug}, {"purchased_at", 1}, {"download", download}});
    }
    shop.on("GET", "/api/desktop/library", answer(200, Json{{"items", items}, {"platform", "mac"}}.dump()));
  }

  // The library as the older Manager's system receives it. This build's library filter drops every
  // release-feed install source, and those are what tell the move which purchases are the older
  // Manager's apps; so the shop's answer is fetched for real and the sources put back.
  shop::ShopResult<shop::Library> older_library(AppState& state, std::string token) {
    ++library_fetches;
    auto library = shop::fetch_library(state, std::move(token));
    if (!library) return library;
    for (shop::LibraryItem& item : library->items) {
      auto app = migration_product(item.product.slug);
      if (!app) continue;
      item.install =
          shop::InstallSource{"feed", "https://" + std::string(install::kDownloadHost) + "/" + *app + "/manifest.json",
                              *app, item.product.title};
    }
    return library;
  }

  void sign_in(const std::string& email) {
    fx.state().session.set(session::Session{"secret-token", email, std::nullopt, std::nullopt, 1});
  }
  void sign_out() { fx.state().session.set(std::nullopt); }

  commands::Answer call(std::string_view name, const Json& args = Json::object()) {
    auto answered = fx.call(name, args);
    fx.runtime().wait_idle();  // an install's report has gone out
    return answered;
  }
  // A call on a thread of its own, for a test that holds another party meanwhile.
  std::future<commands::Answer> call_async(std::string name) {
    return std::async(std::launch::async, [this, name] { return fx.call(name, Json::object()); });
  }

  std::vector<Json> update_states() {
    std::vector<Json> out;
    for (const auto& [name, payload] : fx.shell().events()) {
      if (name == "update-state") out.push_back(payload);
    }
    return out;
  }

  // Starts the move if needed and confirms it for the signed-in account.
  void confirm() {
    const auto guided = call("migration_guide", {{"enabled", true}});
    ASSERT_TRUE(guided.ok) << guided.payload;
  }

  // The user installs a product through the library screen, for X-Plane 12.
  void user_installs(const std::string& slug) {
    const auto installed = call("install_product", {{"slug", slug}, {"sim", "xp12"}});
    ASSERT_TRUE(installed.ok) << installed.payload;
  }

  Json journal_file() { return *json::parse(slurp(journal_path())); }

  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& [name, payload] : fx.shell().events()) {
      if (name == "install-progress") out.push_back(payload);
    }
    return out;
  }
  std::vector<Json> reports() {
    std::vector<Json> out;
    for (const auto& r : shop.requests_to("/api/desktop/report")) out.push_back(*json::parse(r.body));
    return out;
  }
  std::vector<std::string> retirements() {
    std::vector<std::string> out;
    for (const auto& c : system.commands()) {
      if (c.starts_with("$RemoveLegacy=$true;\n")) out.push_back(c);
    }
    return out;
  }

  // Last to go: the program's seams are back as they were once everything else has ended.
  testing::OpenGate gate;
  manager::testing::CommandFixture fx;
  manager::testing::FakeShop shop;
  manager::testing::RecordingMigration system;
  fs::path xplane;
  std::atomic<int> library_fetches{0};
};

TEST_F(Move, StartGathersTheOldProductsAndRunsTheDryRunOnce) {
  const auto started = call("migration_start");
  ASSERT_TRUE(started.ok) << started.payload;
  const Json& view = started.payload;
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "eligible", "reason", "journal", "requested", "email_hint"}));
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["eligible"], true);
  EXPECT_EQ(view["reason"], "");
  EXPECT_EQ(view["requested"], false);
  EXPECT_EQ(view["email_hint"], nullptr);

  // The products in the table's order, as the system lists their apps; a new, unconfirmed move.
  const Json& journal = view["journal"];
  EXPECT_GT(journal["started"].get<std::uint64_t>(), 0u);
  EXPECT_LE(journal["started"].get<std::uint64_t>(), unix_now());
  EXPECT_EQ(journal["products"], Json::array({kXp, k2020}));
  EXPECT_EQ(journal["verified"], Json::object());
  EXPECT_EQ(journal["complete"], false);
  EXPECT_EQ(journal["guided_account"], nullptr);
  EXPECT_EQ(json::compact(journal), json::compact(journal_file()));
  EXPECT_EQ(system.commands(), std::vector<std::string>{legacy_script_command(false)});

  // A started move is never started again.
  const std::string before = slurp(journal_path());
  const auto again = call("migration_start");
  ASSERT_TRUE(again.ok) << again.payload;
  EXPECT_EQ(again.payload, view);
  EXPECT_EQ(slurp(journal_path()), before);
  EXPECT_EQ(system.commands().size(), 1u);
}

TEST_F(Move, StartRefusalsLeaveNoJournal) {
  const auto this_platform = platform::make_migration_platform();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Json expected;
  };
  const Case cases[] = {
      {"signed out", [&] { sign_out(); }, error("signed-out", "sign in to see your library")},
      {"the dry run refuses",
       [&] {
         system.powershell = [](const std::string&) {
           return Status(fail("Exit the old Manager, including its tray icon, and try again."));
         };
       },
       error("io", "Exit the old Manager, including its tray icon, and try again.")},
      {"this platform", [&] { fx.shell().migration_platform = this_platform.get(); },
       error("io", "Migration is Windows only")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sign_in(kEmail);
    fx.shell().migration_platform = &system;
    system.powershell = nullptr;
    c.arrange();
    const auto started = call("migration_start");
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(started.payload, c.expected);
    EXPECT_FALSE(fs::exists(journal_path()));
  }
  fx.shell().migration_platform = &system;
}

TEST_F(Move, GuideConfirmsThenPausesTheMove) {
  const auto confirmed = call("migration_guide", {{"enabled", true}});
  ASSERT_TRUE(confirmed.ok) << confirmed.payload;
  EXPECT_EQ(confirmed.payload["journal"]["guided_account"], kEmail);
  EXPECT_EQ(confirmed.payload["email_hint"], kEmail);
  EXPECT_EQ(journal_file()["guided_account"], kEmail);
  EXPECT_EQ(journal_file()["products"], Json::array({kXp, k2020}));
  EXPECT_EQ(system.commands().size(), 1u) << "confirming started the move with its dry run";

  // Pausing asks for no sign-in.
  sign_out();
  const auto paused = call("migration_guide", {{"enabled", false}});
  ASSERT_TRUE(paused.ok) << paused.payload;
  EXPECT_EQ(paused.payload["journal"]["guided_account"], nullptr);
  EXPECT_EQ(journal_file()["guided_account"], nullptr);
  EXPECT_EQ(journal_file()["products"], Json::array({kXp, k2020}));

  const std::string before = slurp(journal_path());
  const auto refused = call("migration_guide", {{"enabled", true}});
  EXPECT_EQ(refused.payload, error("signed-out", "sign in to see your library"));
  EXPECT_EQ(slurp(journal_path()), before);
}

TEST_F(Move, AccountCheckAsksTheShopAndAnswersWhatItSays) {
  struct Case {
    const char* what;
    Json args;
    manager::testing::Behaviour shop_says;
    std::string sent;
    bool ok;
    Json expected;
  };
  const Case cases[] = {
      {"no code",
       {{"email", kEmail}},
       answer(200, R"({"next":"verify","ttl":1200})"),
       R"({"email":"pilot@example.com"})",
       true,
       Json::parse(R"({"next":"verify","ttl":1200})")},
      {"a null code",
       {{"email", kEmail}, {"code", nullptr}},
       answer(200, R"({"next":"email"})"),
       R"({"email":"pilot@example.com"})",
       true,
       Json::parse(R"({"next":"email"})")},
      {"a code",
       {{"email", " Pilot@Example.com "}, {"code", "123456"}},
       answer(200, R"({"next":"signin"})"),
       R"({"code":"123456","email":" Pilot@Example.com "})",
       true,
       Json::parse(R"({"next":"signin"})")},
      {"an empty code",
       {{"email", kEmail}, {"code", ""}},
       answer(200, R"("join")"),
       R"({"code":"","email":"pilot@example.com"})",
       true,
       Json("join")},
      {"the shop fails",
       {{"email", kEmail}},
       answer(500, R"({"error":"the account service is down"})"),
       R"({"email":"pilot@example.com"})",
       false,
       error("shop", "the shop answered 500: the account service is down")},
      {"the shop refuses the code",
       {{"email", kEmail}, {"code", "000000"}},
       answer(409, R"({"error":"That code is not right."})"),
       R"({"code":"000000","email":"pilot@example.com"})",
       false,
       error("shop", "That code is not right.")},
      {"not live yet",
       {{"email", kEmail}},
       answer(404),
       R"({"email":"pilot@example.com"})",
       false,
       error("not-live", "the shop does not answer /api/desktop/auth/account yet")},
      {"an unreadable answer",
       {{"email", kEmail}},
       answer(200, "{next"),
       R"({"email":"pilot@example.com"})",
       false,
       error("shop", "the shop's answer could not be read: error decoding response body")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shop.clear_requests();
    shop.on("POST", "/api/desktop/auth/account", c.shop_says);
    const auto answered = call("migration_account", c.args);
    EXPECT_EQ(answered.ok, c.ok);
    EXPECT_EQ(answered.payload, c.expected);
    const auto sent = shop.requests_to("/api/desktop/auth/account");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.sent);
    EXPECT_EQ(sent[0].header("authorization"), "") << "the account check carries no token";
  }
  EXPECT_FALSE(fs::exists(journal_path())) << "the account check is no step of the move";
}

TEST_F(Move, AdvanceStopsAndPausesWhenTheAccountOrTheLibraryDoesNotMatch) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Json expected;
    bool asks_library;
  };
  const Case cases[] = {
      {"the confirmed account is signed in", [] {}, error("io", kNoSimulator), true},
      {"another account is signed in", [&] { sign_in("other@example.com"); }, error("account", kConfirmAccount), false},
      {"nobody is signed in", [&] { sign_out(); }, error("signed-out", "sign in to see your library"), false},
      {"the shop fails", [&] { shop.on("GET", "/api/desktop/library", answer(500, R"({"error":"library down"})")); },
       error("shop", "the shop answered 500: library down"), true},
      {"the shop no longer takes the token", [&] { shop.on("GET", "/api/desktop/library", answer(401)); },
       error("signed-out", "this PC is signed out"), true},
      {"a purchase is not linked to this account", [&] { serve_library({kXp}); }, error("account", kNotReadyForSetup),
       true},
      {"the journal names a product the move does not know",
       [&] {
         Journal j = *read_journal();
         j.products = {kXp, "another-product"};
         ASSERT_TRUE(write_journal(j).ok());
       },
       error("io", kUnknownProduct), true},
      {"the journal lost its products",
       [&] {
         Journal j = *read_journal();
         j.products.clear();
         ASSERT_TRUE(write_journal(j).ok());
       },
       error("migration", "Your installed products changed. Your old Manager has been kept."), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sign_in(kEmail);
    serve_library({kXp, k2020});
    ASSERT_TRUE(write_journal(Journal{}).ok());
    confirm();
    c.arrange();
    const int fetches = library_fetches;
    const std::size_t events = progress().size();
    const auto advanced = call("migration_advance");
    EXPECT_FALSE(advanced.ok);
    EXPECT_EQ(advanced.payload, c.expected);
    EXPECT_EQ(library_fetches - fetches, c.asks_library ? 1 : 0);
    // Every failure pauses the move: the account must be confirmed again.
    EXPECT_EQ(journal_file()["guided_account"], nullptr);
    // Only the case that reaches the install job has run one.
    EXPECT_EQ(progress().size() - events, c.expected["message"] == kNoSimulator ? 1u : 0u);
  }
}

TEST_F(Move, AdvanceRunsTheInstallJobForOneProductPerCall) {
  confirm();
  // First call: the first product that cannot be proven goes to the install job, and only it. The
  // move names no simulator, and this build installs a zip only for a chosen one, so the job ends
  // with its own refusal: the "failed" event, the "failed" report, the move paused.
  const auto first = call("migration_advance");
  EXPECT_EQ(first.payload, error("io", kNoSimulator));
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(json::compact(progress()[0]),
            R"({"slug":"tarnelwx-x-plane-12","stage":"failed","received":0,"total":null,"message":")" +
                std::string(kNoSimulator) + "\"}");
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0]["event"], "failed");
  EXPECT_EQ(reports()[0]["product"]["slug"], kXp);
  EXPECT_FALSE(install::is_in_progress(fx.state(), kXp));
  EXPECT_EQ(journal_file()["guided_account"], nullptr);
  // The job took the library that the advance fetched and stored, sources and all.
  const auto cached = fx.state().library_cache.copy();
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->items.size(), 2u);
  EXPECT_EQ(cached->items[0].install->app, "TarnelWxXP");

  // The user installs that one from the library; the next call goes on with the next product.
  user_installs(kXp);
  const std::size_t before = progress().size();
  confirm();
  const auto second = call("migration_advance");
  EXPECT_EQ(second.payload, error("io", kNoSimulator));
  const auto events = progress();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back()["slug"], k2020);
  EXPECT_EQ(events.back()["stage"], "failed");
  EXPECT_EQ(shop.requests_to("/files/tarnelwx-x-plane-12.zip").size(), 1u) << "a proven product is not installed again";
  EXPECT_EQ(reports().back()["product"]["slug"], k2020);
}

TEST_F(Move, FinishProvesEachInstallAndRetiresTheOldManager) {
  confirm();
  user_installs(kXp);
  user_installs(k2020);

  // Everything is installed, but the new Manager's page has not said it is up.
  const auto early = call("migration_advance");
  EXPECT_EQ(early.payload, error("io", kOpenNewManager));
  EXPECT_TRUE(retirements().empty());
  EXPECT_EQ(journal_file()["guided_account"], nullptr);

  const auto handed = call("migration_handoff_ready");
  ASSERT_TRUE(handed.ok) << handed.payload;
  EXPECT_EQ(handed.payload, nullptr);
  EXPECT_FALSE(fs::exists(handoff_path())) << "no nonce is held, so there is nothing to write";
  confirm();
  const Json before = journal_file();
  const auto done = call("migration_advance");
  ASSERT_TRUE(done.ok) << done.payload;
  std::vector<std::string> keys;
  for (const auto& [key, value] : done.payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"view", "phase", "message", "ready"}));
  EXPECT_EQ(done.payload["phase"], "complete");
  EXPECT_EQ(done.payload["message"], kMoveCompleteSettingsKept);
  EXPECT_EQ(done.payload["ready"], Json::array({kXp, k2020}));
  EXPECT_EQ(done.payload["view"]["journal"]["complete"], true);
  EXPECT_EQ(done.payload["view"]["eligible"], false);
  EXPECT_EQ(done.payload["view"]["reason"], kMoveComplete);

  // The dry run at the start, the Manager's own signature, the retirement for real.
  EXPECT_EQ(system.commands(), (std::vector<std::string>{legacy_script_command(false), signature_query(system.own_),
                                                         legacy_script_command(true)}));
  // Complete, every other field as it was read (the proofs are not kept in the file).
  Json after = before;
  after["complete"] = true;
  EXPECT_EQ(journal_file(), after);

  // Later calls answer at once: no library, no script.
  const int fetches = library_fetches;
  const auto again = call("migration_advance");
  ASSERT_TRUE(again.ok) << again.payload;
  EXPECT_EQ(again.payload["phase"], "complete");
  EXPECT_EQ(again.payload["message"], kMoveComplete);
  const auto finished = call("migration_finish");
  ASSERT_TRUE(finished.ok) << finished.payload;
  EXPECT_EQ(finished.payload["journal"]["complete"], true);
  EXPECT_EQ(library_fetches - fetches, 1) << "only the finish command asks for the library";
  EXPECT_EQ(system.commands().size(), 3u);
}

TEST_F(Move, FinishRetiresNothingUnlessEveryCheckPasses) {
  confirm();
  user_installs(kXp);
  user_installs(k2020);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Json expected;
    bool retirement_tried = false;
  };
  int proofs_of_2020 = 0;
  const Case cases[] = {
      {"the new Manager was not opened", [] { testing::reset_handoff(); }, error("io", kOpenNewManager)},
      {"another account is signed in", [&] { sign_in("other@example.com"); }, error("account", kConfirmAccount)},
      {"the Manager's own signature is refused",
       [&] {
         system.powershell = [](const std::string& command) {
           return command.starts_with("$sig") ? Status(fail(kSignatureNotVerified)) : Status{};
         };
       },
       error("io", kSignatureNotVerified)},
      {"sample data",
       [&] {
         testing::set_library_source([](AppState&, std::string) -> shop::ShopResult<shop::Library> {
           return shop::Library{{}, "fixture", unix_now()};
         });
       },
       error("io", kSampleData)},
      {"the system no longer lists an app", [&] { system.set_apps({"TarnelWxXP"}); },
       error("io", "The product installation is missing")},
      {"an app the new Manager did not install", [&] { ASSERT_TRUE(install::remove_installed(k2020).ok()); },
       error("io", kInstallFirst)},
      {"an app changes between the two proofs",
       [&] {
         system.on_prove = [&](std::string_view app) {
           if (app == "TarnelWx2020" && ++proofs_of_2020 == 2) system.set_proof("TarnelWx2020", {"1.9.1", "hash-new"});
         };
       },
       error("io", kAppChanged)},
      {"the retirement script refuses",
       [&] {
         system.powershell = [](const std::string& command) {
           return command.starts_with("$RemoveLegacy=$true")
                      ? Status(fail("A recovery backup already exists. Keep it and contact support."))
                      : Status{};
         };
       },
       error("io", "A recovery backup already exists. Keep it and contact support."), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sign_in(kEmail);
    ASSERT_TRUE(call("migration_handoff_ready").ok);
    if (!install::find_installed(k2020)) user_installs(k2020);
    system.set_apps({"TarnelWxXP", "TarnelWx2020"});
    system.set_proof("TarnelWx2020", {"1.9.0", "hash-2020"});
    system.powershell = nullptr;
    system.on_prove = nullptr;
    testing::set_library_source(
        [this](AppState& state, std::string token) { return older_library(state, std::move(token)); });
    const std::size_t retired = retirements().size();
    c.arrange();
    const auto finished = call("migration_finish");
    EXPECT_FALSE(finished.ok);
    EXPECT_EQ(finished.payload, c.expected);
    EXPECT_EQ(retirements().size() - retired, c.retirement_tried ? 1u : 0u);
    EXPECT_EQ(journal_file()["complete"], false);
    EXPECT_EQ(journal_file()["guided_account"], kEmail) << "finish pauses nothing";
  }
}

TEST_F(Move, SampleDataStopsTheAdvanceAtTheFirstProduct) {
  confirm();
  testing::set_library_source([](AppState&, std::string) -> shop::ShopResult<shop::Library> {
    shop::LibraryItem item;
    item.product.slug = kXp;
    item.install = shop::InstallSource{"feed", "https://" + std::string(install::kDownloadHost) + "/x/manifest.json",
                                       "TarnelWxXP", "TarnelWx"};
    return shop::Library{{item}, "fixture", unix_now()};
  });
  const auto advanced = call("migration_advance");
  EXPECT_EQ(advanced.payload, error("account", kNotReadyForSetup));
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(fx.state().library_cache.copy()) << "sample data never reaches the install job";
  EXPECT_EQ(journal_file()["guided_account"], nullptr);
}

TEST_F(Move, AJournalThatCannotBeReadStopsEveryStep) {
  struct Broken {
    const char* what;
    std::function<void()> arrange;
    const char* message;
  };
  const std::string twice = R"({"started":1,"started":2,"products":[],"verified":{},"complete":false})";
  const Broken journals[] = {
      {"unreadable", [&] { write_text(journal_path(), twice); }, kJournalUnreadable},
      {"not readable", [&] { fs::create_directories(journal_path() / "inside"); }, kJournalNotRead},
  };
  const std::pair<const char*, Json> steps[] = {
      {"migration_view", Json::object()},       {"migration_start", Json::object()},
      {"migration_guide", {{"enabled", true}}}, {"migration_guide", {{"enabled", false}}},
      {"migration_advance", Json::object()},    {"migration_finish", Json::object()},
  };
  ASSERT_TRUE(call("migration_handoff_ready").ok);
  for (const Broken& j : journals) {
    SCOPED_TRACE(j.what);
    fs::remove_all(journal_path());
    j.arrange();
    for (const auto& [name, args] : steps) {
      SCOPED_TRACE(name);
      const auto answered = call(name, args);
      EXPECT_FALSE(answered.ok);
      EXPECT_EQ(answered.payload, error("io", j.message));
    }
  }
  fs::remove_all(journal_path());
  write_text(journal_path(), twice);
  for (const auto& [name, args] : steps) ASSERT_FALSE(call(name, args).ok);
  EXPECT_EQ(slurp(journal_path()), twice) << "the journal is left as it is";
  EXPECT_TRUE(system.commands().empty()) << "no dry run, no signature check, no retirement";
  EXPECT_EQ(library_fetches, 0);
  EXPECT_TRUE(progress().empty());
  EXPECT_FALSE(fs::exists(fx.home().app_dir() / "legacy-migration.tmp"));
}

TEST_F(Move, TheHandOffFileCarriesTheNonce) {
  testing::set_handoff_nonce("nonce-7f3a");
  const auto view = call("migration_view");
  EXPECT_EQ(view.payload["requested"], true) << "the older Manager asked for the move";

  // A file that cannot be written: nothing is handed over and the flag stays down.
  fs::create_directories(handoff_path() / "held");
  const auto refused = call("migration_handoff_ready");
  EXPECT_EQ(refused.payload,
            error("io", fmt::format("could not write {}: {}", handoff_path().string(), files::errno_text(EISDIR))));
  EXPECT_FALSE(handoff_is_ready());

  fs::remove_all(handoff_path());
  const auto handed = call("migration_handoff_ready");
  ASSERT_TRUE(handed.ok) << handed.payload;
  EXPECT_EQ(slurp(handoff_path()), R"({"nonce":"nonce-7f3a","ready":true})");
  EXPECT_TRUE(handoff_is_ready());
}

TEST_F(Move, TheViewSaysWhenTheMoveCannotStart) {
  system.set_apps({"SomethingElse"});
  const auto nothing = call("migration_view");
  ASSERT_TRUE(nothing.ok) << nothing.payload;
  EXPECT_EQ(nothing.payload["enabled"], true);
  EXPECT_EQ(nothing.payload["eligible"], false);
  EXPECT_EQ(nothing.payload["reason"], kNoLegacyApps);
  EXPECT_FALSE(fs::exists(journal_path())) << "reading the view writes nothing";
}

TEST_F(Move, AStepAndTheManagersOwnUpdateKeepEachOtherOut) {
  UnfinishedUpdater updater;
  fx.shell().updater_service = &updater;
  commands::Context context{fx.state(), fx.shell(), fx.runtime()};
  const platform::UpdateOffer offer{"0.2.39", std::nullopt, "https://127.0.0.1:9/update.tar.gz", "signature"};
  std::timed_mutex& lock = fx.state().migration_lock;
  const auto update = [&] {
    return std::async(std::launch::async, [&] { return update::install_update(context, offer); });
  };

  {
    SCOPED_TRACE("a step runs first: the update waits until it has ended");
    confirm();
    Hold in_library;
    testing::set_library_source([&](AppState& state, std::string token) {
      in_library.arrive_and_wait();
      return older_library(state, std::move(token));
    });
    auto step = call_async("migration_advance");
    in_library.wait_arrived();
    auto installing = update();
    wait_until_someone_waits_for(lock, [&] { return updater.downloads > 0; });
    EXPECT_EQ(updater.downloads, 0);
    EXPECT_TRUE(update_states().empty()) << "the update has not begun";
    // When the update goes on, the step has ended: its failure paused the move.
    updater.on_download = [&] { EXPECT_EQ(journal_file()["guided_account"], nullptr); };
    in_library.release();
    EXPECT_EQ(step.get().payload, error("io", kNoSimulator));
    EXPECT_FALSE(installing.get().empty());
    EXPECT_EQ(updater.downloads, 1);
    EXPECT_EQ(update_states().back()["status"], "error");
  }
  {
    SCOPED_TRACE("the update runs first: a step waits until it has ended");
    confirm();
    testing::set_library_source(
        [this](AppState& state, std::string token) { return older_library(state, std::move(token)); });
    Hold in_download;
    updater.on_download = [&] { in_download.arrive_and_wait(); };
    auto installing = update();
    in_download.wait_arrived();
    const int fetches = library_fetches;
    auto step = call_async("migration_advance");
    wait_until_someone_waits_for(lock, [&] { return library_fetches != fetches; });
    EXPECT_EQ(library_fetches, fetches) << "the step has not begun";
    EXPECT_EQ(journal_file()["guided_account"], kEmail);
    in_download.release();
    EXPECT_FALSE(installing.get().empty());
    EXPECT_EQ(step.get().payload, error("io", kNoSimulator));
    EXPECT_EQ(library_fetches, fetches + 1);
  }
  EXPECT_TRUE(std::unique_lock(lock, std::try_to_lock).owns_lock());
  fx.runtime().wait_idle();
}

TEST_F(Move, ASecondAdvanceWaitsForTheFirstAndGoesOnFromItsJournal) {
  confirm();
  Hold in_library;
  std::atomic<int> asked{0};
  testing::set_library_source([&](AppState& state, std::string token) {
    if (++asked == 1) in_library.arrive_and_wait();
    return older_library(state, std::move(token));
  });
  auto first = call_async("migration_advance");
  in_library.wait_arrived();
  auto second = call_async("migration_advance");
  wait_until_someone_waits_for(fx.state().migration_lock, [&] { return asked > 1; });
  EXPECT_EQ(asked, 1) << "the second advance has not begun";
  in_library.release();
  EXPECT_EQ(first.get().payload, error("io", kNoSimulator));
  // The second read the journal that the first left: the move is paused, so it asks for the
  // account again and not for the library.
  EXPECT_EQ(second.get().payload, error("account", kConfirmAccount));
  EXPECT_EQ(asked, 1);
  fx.runtime().wait_idle();
}

TEST_F(Move, AJournalWhoseRenameFailsLeavesTheMoveIncomplete) {
  confirm();
  user_installs(kXp);
  user_installs(k2020);
  ASSERT_TRUE(call("migration_handoff_ready").ok);
  confirm();
  // While the older Manager is retired, the journal's name is taken by a folder with something in
  // it, so the complete journal cannot be renamed over it.
  system.powershell = [&](const std::string& command) {
    if (command.starts_with("$RemoveLegacy=$true")) {
      fs::remove(journal_path());
      write_text(journal_path() / "held.txt", "kept");
    }
    return Status{};
  };
  const auto finished = call("migration_finish");
  EXPECT_EQ(finished.payload, error("io", files::errno_text(EISDIR)));
  EXPECT_EQ(retirements().size(), 1u);
  EXPECT_EQ(slurp(journal_path() / "held.txt"), "kept");
  EXPECT_FALSE(fs::exists(fs::symlink_status(fx.home().app_dir() / "legacy-migration.tmp")));
  // Every step stops with the fixed message.
  for (const char* step : {"migration_view", "migration_advance", "migration_finish"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(call(step).payload, error("io", kJournalNotRead));
  }
  EXPECT_EQ(retirements().size(), 1u);
}

TEST_F(Move, ARestartBetweenTwoStepsGoesOnFromTheJournal) {
  confirm();
  user_installs(kXp);
  const Json confirmed = journal_file();

  // The process ends between two steps, in the middle of writing the journal again. The next one
  // starts with a new state: no cache, no hand-off yet, the session back from the keychain.
  write_text(fx.home().app_dir() / "legacy-migration.tmp", R"({"started":)");
  fx.set_state(manager::testing::ShopFixture::make_state(shop.base_url(), manager::testing::TestLimits{}));
  testing::reset_handoff();
  fx.shell().migration_platform = &system;
  sign_in(kEmail);
  ASSERT_TRUE(call("migration_handoff_ready").ok);

  // The move goes on where the journal left it: the proven product is skipped.
  const std::size_t before = progress().size();
  const auto advanced = call("migration_advance");
  EXPECT_EQ(advanced.payload, error("io", kNoSimulator));
  ASSERT_EQ(progress().size(), before + 1);
  EXPECT_EQ(progress().back()["slug"], k2020);
  EXPECT_EQ(journal_file()["started"], confirmed["started"]);
  EXPECT_FALSE(fs::exists(fx.home().app_dir() / "legacy-migration.tmp")) << "the pause's write replaced it";

  user_installs(k2020);
  confirm();
  const auto done = call("migration_advance");
  ASSERT_TRUE(done.ok) << done.payload;
  EXPECT_EQ(done.payload["phase"], "complete");
  EXPECT_EQ(journal_file()["started"], confirmed["started"]);
  EXPECT_EQ(journal_file()["complete"], true);
  EXPECT_EQ(retirements().size(), 1u);
}

}  // namespace
}  // namespace manager::migration
