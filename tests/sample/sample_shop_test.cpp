// The sample shop against the Manager's own code: its answers read with the Manager's record
// readers through the real commands, its device-code sign-in, its archives (their published
// SHA-256 against the files as served), installs into an X-Plane 12 folder, a cancel while the
// large archive comes slowly, and the usage reports it takes.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <span>
#include <thread>

#include "../fakeshop/fake_shop.h"
#include "../support/command_fixture.h"
#include "lib/util.h"
#include "sample_shop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manager::json::Json;
using manager::testing::FakeShop;

// Only a guard against an event that never comes.
constexpr auto kNever = 90s;

template <class Check>
bool wait_until(Check check) {
  const auto deadline = std::chrono::steady_clock::now() + kNever;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return manager::hex_lower(digest);
}

sample::ShopSettings settings(int approve_after = 0) {
  sample::ShopSettings s;
  s.data_dir = SAMPLE_DATA_DIR;
  s.approve_after = approve_after;
  s.download_rate = 0;
  s.test_hooks = true;
  return s;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The Manager's state built by start-up with the sample shop's address, in a HOME that holds an
// X-Plane 12 folder which X-Plane's own record names.
class SampleShopTest : public ::testing::Test {
 protected:
  explicit SampleShopTest(int approve_after = 0)
      : sample(server, settings(approve_after), now_seconds()),
        fx(manager::startup::Options{server.base_url(), FakeShop::ca_file(), true}) {
    xplane = fx.home().root() / "X-Plane 12";
    for (const char* folder : {"Custom Scenery", "Aircraft", "Resources/plugins"})
      fs::create_directories(xplane / folder);
    manager::testing::write_text(fx.home().root() / "Library/Preferences/x-plane_install_12.txt",
                                 xplane.string() + "\n");
  }

  Json ok(std::string_view command, const Json& args = Json::object()) {
    auto answer = fx.call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.payload.dump();
    return answer.payload;
  }

  // A GET as a browser or a plain client makes it, trusting the test certificate, read whole
  // whatever its size (an archive may be past the ceiling of the answers the Manager reads whole).
  manager::shop::Response get(const std::string& url, std::optional<std::string> token = std::nullopt) {
    manager::shop::Request request;
    request.url = url;
    request.bearer_token = std::move(token);
    manager::shop::Response response;
    const auto end = fx.state().http_client.stream(
        request,
        [&](const manager::shop::Head& head) {
          response.head = head;
          return manager::shop::Step::Continue;
        },
        [&](std::span<const char> chunk) {
          response.body.append(chunk.data(), chunk.size());
          return manager::shop::Step::Continue;
        });
    EXPECT_TRUE(end.answered && !end.error) << url << ": " << end.error.value_or("");
    return response;
  }

  // Signs in as the page does, opening the recorded address as the browser would.
  void sign_in() {
    const Json prompt = ok("sign_in_start", Json{{"via", "signin"}});
    const auto opened = fx.shell().recorded().opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front(), prompt["verify_url"]);
    EXPECT_EQ(ok("sign_in_poll")["status"], "pending");
    EXPECT_EQ(get(opened.front()).head.status, 200);
    EXPECT_EQ(ok("sign_in_poll")["status"], "ok");
  }

  std::string token() {
    return fx.state().session.with([](const auto& s) { return s ? s->token : std::string(); });
  }

  FakeShop server;
  sample::SampleShop sample;
  manager::testing::CommandFixture fx;
  fs::path xplane;
};

TEST_F(SampleShopTest, EveryAnswerReadsWithTheManagersReaders) {
  const Json catalog = ok("catalog");
  const Json& products = catalog["products"];
  ASSERT_EQ(products.size(), sample.catalogue().products.size());
  const Json& event = catalog["event"];
  EXPECT_EQ(event["theme"], "spooky");
  EXPECT_LT(event["starts_at"].get<std::int64_t>(), now_seconds());
  EXPECT_GT(event["ends_at"].get<std::int64_t>(), now_seconds());

  // What the store and product pages need to show every case.
  std::set<std::string> kinds, sims;
  int in_event = 0, free = 0;
  for (const auto& p : products) {
    kinds.insert(p["kind"].get<std::string>());
    for (const auto& s : p["sims"]) sims.insert(s.get<std::string>());
    if (p["sale_event"] == event["slug"] &&
        p["compare_at_usd_cents"].get<std::int64_t>() > p["price_usd_cents"].get<std::int64_t>())
      ++in_event;
    if (p["price_usd_cents"] == 0) ++free;
    // Every product has a page that the Manager reads.
    const Json listing = ok("listing", Json{{"slug", p["slug"]}});
    EXPECT_EQ(listing["product"], p);
    EXPECT_EQ(listing["source"], "live");
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"aircraft", "livery", "scenery", "plugin", "utility", "weather", "sound",
                                          "mission"}));
  EXPECT_EQ(sims, (std::set<std::string>{"xp12", "msfs2020", "msfs2024", "p3d", "fsx", "dcs"}));
  EXPECT_GE(in_event, 3);
  EXPECT_EQ(free, 1);

  const Json otter = ok("listing", Json{{"slug", "otter-stol"}});
  std::set<std::string> media_kinds;
  for (const auto& m : otter["media"]) media_kinds.insert(m["kind"].get<std::string>());
  EXPECT_EQ(media_kinds, (std::set<std::string>{"screenshot", "clip", "video"}));
  const std::string description = otter["description_md"];
  for (const char* part :
       {"\n## ", "\n- ", "\n1. ", "```", "javascript:", "<script>", "https://tracker.example.net/"}) {
    EXPECT_NE(description.find(part), std::string::npos) << part;
  }
  EXPECT_FALSE(otter["specs"].empty());
  EXPECT_FALSE(otter["version"]["changelog_md"].get<std::string>().empty());
  EXPECT_GE(otter["reviews"].size(), 3u);
  EXPECT_EQ(otter["rating_avg"].dump(), "4.6");

  // The least a page may hold reads with every default.
  const Json least = ok("listing", Json{{"slug", "canyon-run-missions"}});
  EXPECT_EQ(least["version"], nullptr);
  EXPECT_EQ(least["media"], Json::array());
  EXPECT_EQ(least["rating_avg"].dump(), "0.0");

  const auto missing = fx.call("listing", Json{{"slug", "no-such-product"}});
  EXPECT_EQ(missing.payload, (Json{{"kind", "shop"}, {"message", "There is no product at that address."}}));

  EXPECT_EQ(
      ok("search", Json{{"q", "Otter"}}),
      Json::parse(
          R"([{"slug":"otter-stol","title":"Otter STOL Explorer","vendor":"Northwind Sim Works","kind":"aircraft"},)"
          R"({"slug":"otter-bush-liveries","title":"Otter Bush Liveries","vendor":"Paper Wing Liveries","kind":"livery"}])"));
  EXPECT_EQ(ok("search", Json{{"q", "mission"}}).size(), 1u);
  EXPECT_EQ(ok("search", Json{{"q", "zeppelin"}}), Json::array());
}

// The store and the product pages show pictures from the shop itself (the page's policy lets
// images and media in from the shop's origin only): covers, the sale banner, gallery pictures, a
// hero, a picture inside a description and a WebM clip, each served with its type.
TEST_F(SampleShopTest, ServesEveryPictureAndClipTheCatalogueNames) {
  const std::string media = server.base_url() + "/media/";
  const Json catalog = ok("catalog");
  EXPECT_EQ(catalog["event"]["banner_wide"], media + "harvest-moon-wide.svg");
  std::set<std::string> without_cover;
  for (const auto& p : catalog["products"]) {
    if (p["cover"].is_null()) {
      without_cover.insert(p["slug"].get<std::string>());
    } else {
      EXPECT_TRUE(p["cover"].get<std::string>().starts_with(media)) << p["cover"];
    }
  }
  // The stand-in photographs show too: for a mission and for a utility.
  EXPECT_EQ(without_cover, (std::set<std::string>{"canyon-run-missions", "fuel-planner-pro"}));

  const Json otter = ok("listing", Json{{"slug", "otter-stol"}});
  EXPECT_EQ(otter["hero"], media + "cover-otter-stol.svg");
  const std::string description = otter["description_md"];
  EXPECT_NE(description.find("![The panel at night](" + media + "otter-panel-night.svg)"), std::string::npos);
  bool clip = false;
  for (const auto& m : otter["media"]) {
    if (m["kind"] == "clip") {
      clip = true;
      EXPECT_EQ(m["clip"], media + "otter-takeoff.webm");
      EXPECT_EQ(m["src"], media + "otter-takeoff.svg");
    }
    if (m["kind"] == "screenshot") {
      EXPECT_TRUE(m["src"].get<std::string>().starts_with(media)) << m["src"];
    }
  }
  EXPECT_TRUE(clip);
  EXPECT_EQ(ok("listing", Json{{"slug", "flightdeck-notes"}})["hero"], media + "hero-flightdeck-notes.svg");

  const std::vector<std::string> names = sample::media_of(sample.catalogue(), server.base_url());
  EXPECT_GE(names.size(), 20u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto response = get(media + name);
    ASSERT_EQ(response.head.status, 200);
    const bool webm = name.ends_with(".webm");
    EXPECT_EQ(response.head.header("content-type"), webm ? "video/webm" : "image/svg+xml");
    // A WebM file opens with the EBML magic; a picture is an SVG drawing.
    EXPECT_TRUE(webm ? response.body.starts_with("\x1a\x45\xdf\xa3") : response.body.starts_with("<svg "));
  }
  // Nothing but the named files: not another file of the data folder, not a name it lacks.
  for (const char* path :
       {"/media/..%2Fdownloads%2Fotter-stol-2.3.1.zip", "/media/nothing.svg", "/media/", "/media/otter-1.svg.part"}) {
    EXPECT_EQ(get(server.base_url() + path).head.status, 404) << path;
  }
}

TEST_F(SampleShopTest, SignsInByDeviceCodeWhenTheOpenedPageIsVisited) {
  EXPECT_EQ(fx.call("library").payload["kind"], "signed-out");
  sign_in();
  const Json session = ok("session_state");
  EXPECT_EQ(session["signed_in"], true);
  EXPECT_EQ(session["email"], sample.catalogue().account["email"]);
  EXPECT_EQ(session["name"], "Ada Lindqvist");
  // The picture lies on the shop's own address, so the Manager keeps it.
  EXPECT_EQ(session["avatar"], server.base_url() + "/media/avatar.svg");
  EXPECT_EQ(get(server.base_url() + "/media/avatar.svg").head.status, 200);
  EXPECT_EQ(ok("session_refresh")["signed_in"], true);

  // The library as this computer gets it: no Windows setup program and no release feed.
  const Json library = ok("library");
  std::map<std::string, Json> by_slug;
  for (const auto& item : library["items"]) by_slug[item["product"]["slug"]] = item;
  ASSERT_EQ(by_slug.size(), sample.catalogue().library.size());
  for (const auto& f : sample::sample_files()) {
    EXPECT_EQ(by_slug[f.slug]["download"]["kind"], "zip") << f.slug;
  }
  EXPECT_EQ(by_slug["cabin-ambience"]["download"], nullptr);
  EXPECT_EQ(by_slug["tarnelwx"]["install"], nullptr);
  EXPECT_EQ(by_slug["tarnelwx"]["download"], nullptr);

  // A second sign-in that the page declines.
  const Json prompt = ok("sign_in_start");
  EXPECT_EQ(get(prompt["verify_url"].get<std::string>() + "&answer=deny").head.status, 200);
  EXPECT_EQ(ok("sign_in_poll")["status"], "denied");
  // A code answers once.
  EXPECT_EQ(get(prompt["verify_url"]).head.status, 404);
}

class SampleShopApproving : public SampleShopTest {
 protected:
  SampleShopApproving() : SampleShopTest(1) {}
};

TEST_F(SampleShopApproving, ApprovesAWaitingSignInOnItsOwn) {
  ok("sign_in_start");
  // The shop's own timer approves it; nothing opens the page.
  EXPECT_TRUE(wait_until([&] { return ok("sign_in_poll")["status"] != "pending"; }));
  EXPECT_EQ(ok("session_state")["signed_in"], true);
}

TEST_F(SampleShopTest, ArchivesMatchTheirPublishedDigestButOne) {
  sign_in();
  const Json library = ok("library");
  int checked = 0;
  for (const auto& item : library["items"]) {
    const Json& download = item["download"];
    if (download.is_null()) continue;
    EXPECT_EQ(get(download["url"]).head.status, 401) << "an archive needs the signed-in token";
    const auto response = get(download["url"], token());
    ASSERT_EQ(response.head.status, 200);
    EXPECT_EQ(response.body.size(), download["size"].get<std::uint64_t>());
    const bool wrong = item["product"]["slug"] == "runway-lights-hd";
    EXPECT_EQ(sha256_hex(response.body) == download["sha256"], !wrong) << item["product"]["slug"];
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(sample::sample_files().size()));
}

TEST_F(SampleShopTest, InstallsIntoTheXPlaneFolderAndRefusesTheWrongDigest) {
  sign_in();
  ok("library");
  const Json locations = ok("install_locations");
  EXPECT_EQ(locations[0]["source"], "detected");

  struct Case {
    const char* slug;
    fs::path placed;
  };
  for (const Case& c : {Case{"otter-stol", xplane / "Aircraft/Otter STOL Explorer/Otter STOL Explorer.acf"},
                        Case{"alpine-strip-lszx", xplane / "Custom Scenery/Alpine Strip LSZX Mesh/README.txt"},
                        Case{"flightdeck-notes", xplane / "Resources/plugins/FlightdeckNotes/64/lin.xpl"}}) {
    const Json record = ok("install_product", Json{{"slug", c.slug}, {"sim", "xp12"}});
    EXPECT_EQ(record["slug"], c.slug);
    EXPECT_TRUE(fs::is_regular_file(c.placed)) << c.placed;
  }

  const auto wrong = fx.call("install_product", Json{{"slug", "runway-lights-hd"}, {"sim", "xp12"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.payload["message"], "the downloaded file did not match what the shop published, so it was discarded");
  EXPECT_FALSE(fs::exists(xplane / "Custom Scenery/Runway Lights HD"));

  const auto none = fx.call("install_product", Json{{"slug", "cabin-ambience"}, {"sim", "xp12"}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.payload["message"], "no compatible download is available for this operating system");
}

TEST_F(SampleShopTest, TheLargeArchiveComesAtTheRateTheHookSets) {
  sign_in();
  ok("library");
  // Slow enough that the download is still running whenever the cancel arrives.
  manager::shop::Request slow;
  slow.method = manager::shop::Method::Post;
  slow.url = server.base_url() + "/__sample/download-rate";
  slow.body = R"({"bytes_per_second":65536})";
  const auto rate = fx.state().http_client.send(slow);
  ASSERT_TRUE(rate.ok());
  EXPECT_EQ(rate->body, R"({"bytes_per_second":65536})");

  auto install = std::async(std::launch::async, [&] {
    return fx.call("install_product", Json{{"slug", "harbour-city-approach"}, {"sim", "xp12"}});
  });
  EXPECT_TRUE(wait_until([&] {
    for (const auto& [event, payload] : fx.shell().events()) {
      if (event == "install-progress" && payload["slug"] == "harbour-city-approach" &&
          payload["stage"] == "downloading" && payload["received"].get<std::uint64_t>() > 0) {
        return true;
      }
    }
    return false;
  }));
  ok("install_cancel", Json{{"slug", "harbour-city-approach"}});
  const auto answer = install.get();
  EXPECT_EQ(answer.payload, (Json{{"kind", "cancelled"}, {"message", "cancelled"}}));
  // Nothing of it stays: not in the simulator folder, not half downloaded.
  EXPECT_TRUE(fs::is_empty(xplane / "Custom Scenery"));
  const fs::path downloads = fx.home().app_dir() / "downloads";
  EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads));
}

TEST_F(SampleShopTest, TakesTheReportsTheManagerSends) {
  ok("report_set_enabled", Json{{"on", true}});
  const auto reports = [&] { return Json::parse(get(server.base_url() + "/__sample/reports").body); };
  ASSERT_TRUE(wait_until([&] { return !reports().empty(); }));
  const Json first = reports()[0];
  EXPECT_EQ(first["event"], "heartbeat");
  EXPECT_EQ(first["signed_in"], false);
  // Accepted: the Manager records it as sent, with no failure.
  ASSERT_TRUE(wait_until([&] { return ok("report_state")["last_event"] == "heartbeat"; }));
  EXPECT_EQ(ok("report_state")["last_error"], nullptr);

  // A report that is not one is refused with the shop's words.
  manager::shop::Request bad;
  bad.method = manager::shop::Method::Post;
  bad.url = server.base_url() + "/api/desktop/report";
  bad.body = "[]";
  const auto refused = fx.state().http_client.send(bad);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->head.status, 400);
}

TEST_F(SampleShopTest, AppInfoSaysTheDataIsASample) {
  const Json info = ok("app_info");
  EXPECT_EQ(info["fixtures"], true);
  EXPECT_EQ(info["shop_url"], server.base_url());
}

}  // namespace
