// Installing products from the library through the real job, download client and unpacker,
// against the HTTPS fake shop serving zips made by Info-ZIP.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "../fakeshop/fake_shop.h"
#include "../fakeshop/shop_fixture.h"
#include "../support/command_fixture.h"
#include "../unpack/support.h"
#include "install/download/download.h"
#include "install/locations/settings.h"
#include "install/mod/in_progress.h"
#include "install/registry/registry.h"
#include "lib/files.h"
#include "lib/util.h"
#include "product_files.h"
#include "session/saved.h"

namespace {

// Name lookups of names under ".held.invalid" wait until the test lets them go, as they would for a
// name server that does not answer; every other name is looked up as usual. Never destroyed: a
// lookup that a transfer left behind may still be waiting when the process ends.
struct HeldLookups {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t started = 0;
  bool released = false;
};
HeldLookups& held_lookups() {
  static auto* held = new HeldLookups;
  return *held;
}

}  // namespace

// Takes the place of the C library's for this test program (libcurl's resolver thread calls it).
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system_lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node).ends_with(".held.invalid")) {
    HeldLookups& held = held_lookups();
    std::unique_lock lock(held.mutex);
    ++held.started;
    held.changed.notify_all();
    held.changed.wait(lock, [&] { return held.released; });
    return EAI_NONAME;
  }
  return system_lookup(node, service, hints, found);
}

namespace {

namespace fs = std::filesystem;
using namespace manager;
using json::Json;
using manager::testing::answer;
using manager::testing::answer_with;
using manager::testing::Behaviour;
using manager::testing::CommandFixture;
using manager::testing::FakeShop;
using manager::testing::make_zip;
using manager::testing::SeenRequest;
using manager::testing::sha256_hex;

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

constexpr const char* kFile = "/files/cessna.zip";

class Install : public ::testing::Test {
 protected:
  Install() {
    use_download_idle(manager::testing::kNeverArrives);
    xplane = fx.home().root() / "X-Plane 12";
    fs::create_directories(xplane / "Custom Scenery");
    EXPECT_TRUE(install::update_settings([&](install::Settings& s) { s.locations["xp12"] = xplane.string(); }).ok());
    shop.on("POST", "/api/desktop/report", answer(200, R"({"ok":true})"));
    serve(make_zip({{"Cessna/model.obj", "wings"}, {"Cessna/sub/panel.png", "glass"}}));
  }

  // A fresh state, signed in, whose download client gives up after `idle` of silence. Only a test
  // that must see the limit fire shortens it, against a server that stays silent for certain.
  void use_download_idle(std::chrono::milliseconds idle) {
    manager::testing::TestLimits limits;
    limits.download_idle = idle;
    fx.set_state(manager::testing::ShopFixture::make_state(shop.base_url(), limits));
    fx.state().session.set(session::Session{"secret-token", "pilot@example.com", std::nullopt, std::nullopt, 1});
  }

  // Serves `zip` as the product's file and puts a library with it in the cache.
  void serve(std::string zip, std::optional<std::string> digest = {}) {
    zip_bytes = zip;
    shop.on("GET", kFile, answer_with(200, zip, {}, "application/zip"));
    cache_library(digest ? *digest : sha256_hex(zip), zip.size(), "zip");
  }

  void cache_library(std::string digest, std::uint64_t size, std::string kind, std::uint64_t fetched_at = unix_now(),
                     std::optional<std::string> url = {}) {
    shop::LibraryItem item;
    item.product.slug = "cessna";
    item.product.title = "Cessna 172";
    item.product.kind = "aircraft";
    item.product.sims = {"xp12"};
    item.product.version = "1.0";
    item.download =
        shop::DownloadRef{url ? *url : shop.base_url() + kFile, std::move(digest), size, std::move(kind), {}, {}};
    fx.state().library_cache.set(shop::Library{{item}, "live", fetched_at});
  }

  // The shop's library answer: the product at version 2.0, its zip at `url`.
  std::string library_json(const std::string& url) {
    return R"({"platform":"mac","items":[{"product":{"slug":"cessna","title":"Cessna 172","vendor":"V","vendor_slug":"v","kind":"aircraft","sims":["xp12"],"price_usd_cents":0,"summary":"","cover":null,"protection":"none","version":"2.0"},"entitlement_id":"e","purchased_at":1,"download":{"url":")" +
           url + R"(","sha256":")" + sha256_hex(zip_bytes) + R"(","size":)" + std::to_string(zip_bytes.size()) +
           R"(,"kind":"zip"}}]})";
  }

  commands::Answer install(Json sim = "xp12") {
    auto a = fx.call("install_product", {{"slug", "cessna"}, {"sim", sim}});
    fx.runtime().wait_idle();  // the outcome's report, if any, has gone out
    return a;
  }

  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& [name, payload] : fx.shell().events()) {
      if (name == "install-progress") out.push_back(payload);
    }
    return out;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& p : progress()) out.push_back(p["stage"]);
    return out;
  }
  std::vector<Json> reports() {
    std::vector<Json> out;
    for (const auto& r : shop.requests_to("/api/desktop/report")) out.push_back(*json::parse(r.body));
    return out;
  }
  std::vector<std::string> download_folder() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(install::download_dir(), ec)) names.push_back(e.path().filename());
    return names;
  }

  CommandFixture fx;
  FakeShop shop;
  fs::path xplane;
  std::string zip_bytes;
};

TEST_F(Install, InstallsReportsUpdatesAndRemoves) {
  const auto a = install();
  ASSERT_TRUE(a.ok) << a.payload;
  const Json& record = a.payload;
  const std::string aircraft = (xplane / "Aircraft").string();
  EXPECT_EQ(record["slug"], "cessna");
  EXPECT_EQ(record["version"], "1.0");
  EXPECT_EQ(record["kind"], "zip");
  EXPECT_EQ(record["target"], aircraft);
  EXPECT_EQ(record["placed"], Json::array({"Cessna"}));
  EXPECT_EQ(record["path"], aircraft + " (the Aircraft folder)");
  EXPECT_EQ(unpack_test::read_file(xplane / "Aircraft" / "Cessna" / "sub" / "panel.png"), "glass");
  EXPECT_EQ(install::find_installed("cessna")->path, record["path"]);
  EXPECT_TRUE(download_folder().empty()) << "nothing of the download is left";
  EXPECT_FALSE(install::is_in_progress(fx.state(), "cessna"));

  // Events in order, each stage with its values.
  const auto events = progress();
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(json::compact(events.front()), R"({"slug":"cessna","stage":"downloading","received":0,"total":)" +
                                               std::to_string(zip_bytes.size()) + R"(,"message":null})");
  const auto verifying =
      std::find_if(events.begin(), events.end(), [](const Json& e) { return e["stage"] == "verifying"; });
  ASSERT_NE(verifying, events.end());
  EXPECT_EQ((*verifying)["received"], zip_bytes.size());
  EXPECT_EQ((*(verifying - 1))["received"], zip_bytes.size()) << "a last downloading event with the final count";
  EXPECT_EQ((*(verifying + 1))["stage"], "unpacking");
  EXPECT_EQ((*(verifying + 1))["message"], aircraft);
  EXPECT_EQ(events[events.size() - 2]["stage"], "unpacking");
  EXPECT_EQ(events[events.size() - 2]["total"], 4) << "entries: a folder, a subfolder and two files";
  EXPECT_EQ(events[events.size() - 2]["received"], 4);
  EXPECT_EQ(json::compact(events.back()), R"({"slug":"cessna","stage":"done","received":0,"total":null,"message":)" +
                                              json::compact(record["path"]) + "}");

  // The download carried the token because the link lies on the shop.
  const auto downloads = shop.requests_to(kFile);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("authorization"), "Bearer secret-token");

  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0]["event"], "install");
  EXPECT_EQ(json::compact(reports()[0]["product"]), R"({"slug":"cessna","version":"1.0","detail":null})");

  // Again over the recorded version: an update.
  ASSERT_TRUE(install().ok);
  EXPECT_EQ(reports().back()["event"], "update");

  // Removing it takes exactly what was placed and says so.
  const auto removed = fx.call("uninstall_product", {{"slug", "cessna"}});
  fx.runtime().wait_idle();
  EXPECT_EQ(removed.payload["removed"], true);
  EXPECT_FALSE(fs::exists(xplane / "Aircraft" / "Cessna"));
  EXPECT_TRUE(fs::is_directory(xplane / "Aircraft"));
  EXPECT_EQ(json::compact(reports().back()["product"]), R"({"slug":"cessna","version":null,"detail":null})");
  EXPECT_EQ(reports().back()["event"], "remove");
}

TEST_F(Install, DownloadFailuresLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<Behaviour()> serve;
    std::optional<std::string> digest;  // what the shop publishes, when not the file's own
    std::string message;                // the answer's message, or its beginning when `prefix`
    bool prefix = false;
    bool requested = true;
    // The server falls silent for certain in the body: a short idle limit, yet long enough for the
    // head to arrive on any machine, so that it fires in the body.
    bool stalls = false;
    // Where the link leads: the shop, or off its origin (whose texts name "the server"): the same
    // server under another name, or the resetting listener, which writes `raw` and then closes the
    // connection in good order or resets it.
    enum class Link { Shop, OtherName, Raw } link = Link::Shop;
    std::string raw = {};
    bool reset = false;
  };
  const std::string other = std::string(64, 'a');
  // A status line and part of the head: nothing was answered, however the connection ended.
  const std::string part_of_head = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-";
  const std::string broke_before = "download failed: the connection to the server broke before it answered";
  const Case cases[] = {
      {"digest mismatch", [&] { return answer_with(200, zip_bytes, {}, "application/zip"); }, other,
       "the downloaded file did not match what the shop published, so it was discarded"},
      {"63 hex digits", [&] { return answer(200); }, std::string(63, 'a'),
       "the shop gave no usable sha256 for this file", false, false},
      {"65 hex digits", [&] { return answer(200); }, std::string(65, 'a'),
       "the shop gave no usable sha256 for this file", false, false},
      {"a g in the digest", [&] { return answer(200); }, std::string(63, 'a') + "g",
       "the shop gave no usable sha256 for this file", false, false},
      {"404", [] { return answer(404); }, std::nullopt,
       "the download link has expired or the file is no longer available; refresh your library and try again"},
      {"401", [] { return answer(401); }, std::nullopt, "the shop no longer accepts this PC's sign-in; sign in again"},
      {"302 is not followed", [] { return manager::testing::redirect(302, "https://elsewhere.example/x.zip"); },
       std::nullopt, "download failed: the server answered 302"},
      {"500", [] { return answer(500); }, std::nullopt, "download failed: the server answered 500"},
      {"body cut short", [&] { return manager::testing::truncate_body(zip_bytes.substr(0, 10), zip_bytes.size()); },
       std::nullopt, "download interrupted: the connection to the shop broke before the whole answer arrived"},
      {"stalled body", [&] { return manager::testing::stall_mid_body(zip_bytes.substr(0, 10), zip_bytes.size()); },
       std::nullopt, "download interrupted: nothing arrived from the shop for 3 s", false, true, true},
      {"stalled body off the shop's origin",
       [&] { return manager::testing::stall_mid_body(zip_bytes.substr(0, 10), zip_bytes.size()); }, std::nullopt,
       "download interrupted: nothing arrived from the server for 3 s", false, true, true, Case::Link::OtherName},
      {"part of the head, then closed", [] { return answer(200); }, std::nullopt, broke_before, false, true, false,
       Case::Link::Raw, part_of_head, false},
      {"part of the head, then reset", [] { return answer(200); }, std::nullopt, broke_before, false, true, false,
       Case::Link::Raw, part_of_head, true},
      {"the status line, then closed", [] { return answer(200); }, std::nullopt, broke_before, false, true, false,
       Case::Link::Raw, "HTTP/1.1 200 OK\r\n", false},
  };
  for (const auto& c : cases) {
    use_download_idle(c.stalls ? std::chrono::seconds(3) : manager::testing::kNeverArrives);
    shop.clear_requests();
    const Behaviour b = c.serve();
    shop.on("GET", kFile, [b](const SeenRequest&) { return b; });
    if (c.link == Case::Link::Raw) {
      if (c.reset)
        shop.reset_after(kFile, c.raw);
      else
        shop.answer_raw(kFile, c.raw);
    }
    std::string url = (c.link == Case::Link::Raw ? shop.raw_base_url() : shop.base_url()) + kFile;
    if (c.link == Case::Link::OtherName) url.replace(url.find("127.0.0.1"), 9, "localhost");
    cache_library(c.digest ? *c.digest : sha256_hex(zip_bytes), zip_bytes.size(), "zip", unix_now(), url);
    const auto before = fx.shell().events().size();
    const auto a = install();
    shop.release_stalls();
    ASSERT_FALSE(a.ok) << c.what;
    EXPECT_EQ(a.payload["kind"], "io") << c.what;
    const std::string message = a.payload["message"];
    if (c.prefix)
      EXPECT_TRUE(message.starts_with(c.message)) << c.what << ": " << message;
    else
      EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(shop.requests_to(kFile).size(), c.requested ? 1u : 0u) << c.what;
    EXPECT_TRUE(download_folder().empty()) << c.what;
    EXPECT_FALSE(fs::exists(xplane / "Aircraft")) << c.what;
    EXPECT_FALSE(install::find_installed("cessna").has_value()) << c.what;
    const auto events = fx.shell().events();
    EXPECT_EQ(events[before].second["stage"], "downloading") << c.what;
    EXPECT_EQ(events.back().second["stage"], "failed") << c.what;
    EXPECT_EQ(events.back().second["message"], message) << c.what;
    ASSERT_FALSE(reports().empty()) << c.what;
    EXPECT_EQ(reports().back()["event"], "failed") << c.what;
    EXPECT_EQ(reports().back()["product"]["detail"], message) << c.what;
  }
}

TEST_F(Install, DigestAsPublishedNamesAndNoStatedLength) {
  // An upper-case digest with blanks passes and is kept as published; a chunked answer states no
  // length, so progress totals are the shop's size; the suggested name is kept when unpacking
  // fails, and the verified file stays for another try.
  const std::string garbage = "this is not a zip archive at all, though the shop vouches for it";
  std::string published = " " + sha256_hex(garbage) + "\t";
  for (char& ch : published) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Behaviour b = manager::testing::chunked(garbage);
  b.headers = {{"Content-Disposition", "attachment; filename*=UTF-8''Cessna%20172%2Fv1..zip"}};
  shop.on("GET", kFile, [b](const SeenRequest&) { return b; });
  cache_library(published, 999, "zip");

  const auto a = install();
  ASSERT_FALSE(a.ok);
  for (const auto& e : progress()) {
    if (e["stage"] == "downloading") {
      EXPECT_EQ(e["total"], 999);
    }
  }
  const std::string base = "cessna-" + published.substr(0, 12);
  EXPECT_EQ(download_folder(), std::vector<std::string>{base + "-v1..zip"});

  // The same digest with a clean name: a zip that unpacks, and the record keeps the text as published.
  const std::string zip = make_zip({{"Cessna/a.txt", "a"}});
  std::string upper = "  " + sha256_hex(zip);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  serve(zip, upper);
  const auto ok = install();
  ASSERT_TRUE(ok.ok) << ok.payload;
  EXPECT_EQ(ok.payload["sha256"], upper);
}

TEST_F(Install, ALongSuggestedNameIsCutToFitAndNoPartialFileOutlivesAFailure) {
  // 130 "é" suggested: with the base name in front, more bytes than a file name may hold. The
  // answer is no zip, so the verified file stays in the downloads folder, under a name that fits.
  const std::string garbage = "not a zip, though the shop vouches for it";
  const std::string base = "cessna-" + sha256_hex(garbage).substr(0, 12);
  shop.on("GET", kFile,
          answer_with(200, garbage, {{"Content-Disposition", "attachment; filename*=UTF-8''" + repeat("%C3%A9", 130)}},
                      "application/zip"));
  cache_library(sha256_hex(garbage), garbage.size(), "zip");
  auto a = install();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.payload["message"],
            "this is not a zip the Manager can read: no end of central directory record was found");
  // 255 bytes less the base name and its hyphen leave room for 117 whole "é".
  EXPECT_EQ(download_folder(), std::vector<std::string>{base + "-" + repeat("\xc3\xa9", 117)});

  // The final name is taken by a folder that cannot be removed: placing fails, and the partial
  // file goes with the failure.
  fs::remove_all(install::download_dir());
  const std::string zip_name = "cessna-" + sha256_hex(zip_bytes).substr(0, 12) + ".zip";
  fs::create_directories(install::download_dir() / zip_name / "in-the-way");
  serve(zip_bytes);
  a = install();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.payload["message"],
            "could not place " + (install::download_dir() / zip_name).string() + ": Is a directory (os error 21)");
  EXPECT_EQ(download_folder(), std::vector<std::string>{zip_name});
  EXPECT_FALSE(fs::exists(xplane / "Aircraft"));
}

TEST_F(Install, ANameFlaggedAsUtf8ThatIsNotIsRefusedAndUninstallLeavesNothing) {
  ASSERT_TRUE(install().ok);
  const auto before = unpack_test::list_tree(xplane);
  const auto recorded = install::find_installed("cessna");
  ASSERT_TRUE(recorded);

  // An update whose archive holds a name flagged as UTF-8 that is not: on disk it would keep its
  // raw bytes while the record could only keep U+FFFD in their place, so uninstall would never find
  // it. It is refused before anything is written, and the record stays as it was.
  unpack_test::TempDir dir;
  ASSERT_TRUE(unpack_test::make_python_zip("utf8-flag-bad-top", dir / "bad.zip"));
  serve(unpack_test::read_file(dir / "bad.zip"));
  const auto a = install();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.payload["kind"], "io");
  EXPECT_EQ(a.payload["message"],
            "the archive contains a name that is not valid UTF-8 (Caf\xef\xbf\xbd/a.txt), so nothing was installed");
  EXPECT_EQ(unpack_test::list_tree(xplane), before);
  EXPECT_EQ(install::find_installed("cessna")->placed, recorded->placed);

  // Uninstall removes everything the record names, and nothing of the product is left.
  const auto removed = fx.call("uninstall_product", {{"slug", "cessna"}});
  fx.runtime().wait_idle();
  EXPECT_EQ(removed.payload["removed"], true);
  EXPECT_TRUE(unpack_test::list_tree(xplane / "Aircraft").empty());
  EXPECT_FALSE(install::find_installed("cessna"));
}

TEST_F(Install, CancelDuringDownloadAndDuringUnpacking) {
  fs::create_directories(xplane / "Aircraft" / "Cessna");
  unpack_test::write_file(xplane / "Aircraft" / "Cessna" / "old.obj", "old");
  const auto before = unpack_test::list_tree(xplane);

  // The shop answers only after the cancel was asked for.
  const std::string zip = zip_bytes;
  shop.on("GET", kFile, [&, zip](const SeenRequest&) {
    EXPECT_EQ(fx.call("install_cancel", {{"slug", "cessna"}}).payload, nullptr);
    return answer_with(200, zip, {}, "application/zip");
  });
  auto a = install();
  EXPECT_EQ(json::compact(a.payload), R"({"kind":"cancelled","message":"cancelled"})");
  EXPECT_EQ(json::compact(progress().back()),
            R"({"slug":"cessna","stage":"cancelled","received":0,"total":null,"message":null})");
  EXPECT_TRUE(download_folder().empty());
  EXPECT_EQ(unpack_test::list_tree(xplane), before);
  EXPECT_TRUE(reports().empty()) << "no report for a cancel";
  EXPECT_FALSE(install::is_in_progress(fx.state(), "cessna"));
  const auto log = fx.log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "install cessna: cancel requested"), log.end());

  // Cancelled as unpacking begins: the destination is as it was and the verified file stays.
  shop.on("GET", kFile, answer_with(200, zip, {}, "application/zip"));
  fx.shell().on_emit = [&](std::string_view name, const Json& payload) {
    if (name == "install-progress" && payload["stage"] == "unpacking" && payload["received"] == 0) {
      fx.call("install_cancel", {{"slug", "cessna"}});
    }
  };
  a = install();
  fx.shell().on_emit = nullptr;
  EXPECT_EQ(a.payload["kind"], "cancelled");
  EXPECT_EQ(unpack_test::list_tree(xplane), before);
  EXPECT_EQ(download_folder().size(), 1u);
  EXPECT_TRUE(reports().empty());

  // A cancel for a product that is not installing changes nothing.
  EXPECT_EQ(fx.call("install_cancel", {{"slug", "other"}}).payload, nullptr);
}

TEST_F(Install, ACancelActsWhileTheShopHoldsBackTheAnswer) {
  fs::create_directories(xplane / "Aircraft" / "Cessna");
  unpack_test::write_file(xplane / "Aircraft" / "Cessna" / "old.obj", "old");
  const auto before = unpack_test::list_tree(xplane);

  // The shop takes the request and holds its answer's head until the test ends; it says when it
  // holds it.
  std::promise<void> held;
  std::atomic<bool> told{false};
  shop.on("GET", kFile, [&](const SeenRequest&) {
    if (!told.exchange(true)) held.set_value();
    return manager::testing::stall_before_headers();
  });
  auto running = std::async(std::launch::async, [&] { return install(); });
  ASSERT_EQ(held.get_future().wait_for(manager::testing::kNeverArrives), std::future_status::ready)
      << "the install never reached the shop";
  EXPECT_EQ(fx.call("install_cancel", {{"slug", "cessna"}}).payload, nullptr);
  // Without a byte of the answer to read, the cancel still ends the download (the shop would hold
  // it past the download client's read limit).
  const auto a = running.get();
  EXPECT_EQ(json::compact(a.payload), R"({"kind":"cancelled","message":"cancelled"})");
  EXPECT_EQ(json::compact(progress().back()),
            R"({"slug":"cessna","stage":"cancelled","received":0,"total":null,"message":null})");
  EXPECT_EQ(unpack_test::list_tree(xplane), before);
  EXPECT_TRUE(download_folder().empty());
  EXPECT_TRUE(reports().empty()) << "no report for a cancel";
  EXPECT_FALSE(install::is_in_progress(fx.state(), "cessna"));

  // The same install goes through once the shop answers.
  shop.on("GET", kFile, answer_with(200, zip_bytes, {}, "application/zip"));
  const auto done = install();
  ASSERT_TRUE(done.ok) << done.payload;
  EXPECT_EQ(stages().back(), "done");
  EXPECT_EQ(unpack_test::read_file(xplane / "Aircraft" / "Cessna" / "model.obj"), "wings");
  EXPECT_TRUE(download_folder().empty());
}

TEST_F(Install, ACancelActsWhileTheNameOfTheDownloadHostIsLookedUp) {
  const auto before = unpack_test::list_tree(xplane);
  shop::LibraryItem item = *fx.state().library_cache.copy()->items.begin();
  item.download->url = "https://files.held.invalid/cessna.zip";
  fx.state().library_cache.set(shop::Library{{item}, "live", unix_now()});

  HeldLookups& held = held_lookups();
  auto running = std::async(std::launch::async, [&] { return install(); });
  {
    std::unique_lock lock(held.mutex);
    ASSERT_TRUE(held.changed.wait_for(lock, manager::testing::kNeverArrives, [&] { return held.started > 0; }))
        << "the download never looked up its host";
  }
  EXPECT_EQ(fx.call("install_cancel", {{"slug", "cessna"}}).payload, nullptr);
  // The lookup is still held: the cancel ends the download without waiting for it.
  const bool answered = running.wait_for(manager::testing::kNeverArrives) == std::future_status::ready;
  {
    std::lock_guard lock(held.mutex);
    held.released = true;
  }
  held.changed.notify_all();
  ASSERT_TRUE(answered) << "the cancel waited for the name lookup";
  EXPECT_EQ(json::compact(running.get().payload), R"({"kind":"cancelled","message":"cancelled"})");
  EXPECT_EQ(unpack_test::list_tree(xplane), before);
  EXPECT_TRUE(download_folder().empty());
  EXPECT_FALSE(install::is_in_progress(fx.state(), "cessna"));
}

TEST_F(Install, OneInstallOfAProductAtATime) {
  // The shop says when it holds the request; the first install says when it has ended, so that
  // one that dies early ends the wait too.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool ended = false;
  shop.on("GET", kFile, [&](const SeenRequest&) {
    {
      std::lock_guard lock(mutex);
      held = true;
    }
    changed.notify_all();
    return manager::testing::stall_before_headers();
  });
  std::thread first([&] {
    EXPECT_EQ(install().payload["kind"], "io");
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, manager::testing::kNeverArrives, [&] { return held || ended; });
    if (!held) {
      lock.unlock();
      shop.release_stalls();
      first.join();
      FAIL() << "the first install never reached the shop";
    }
  }
  // Once the shop holds the request, the first install has emitted all it will before the answer.
  const auto before = fx.shell().events().size();
  EXPECT_EQ(json::compact(fx.call("install_product", {{"slug", "cessna"}, {"sim", "xp12"}}).payload),
            R"({"kind":"invalid","message":"that product is already being installed"})");
  EXPECT_EQ(json::compact(fx.call("uninstall_product", {{"slug", "cessna"}}).payload),
            R"({"kind":"invalid","message":"that product is being installed right now"})");
  EXPECT_EQ(fx.shell().events().size(), before) << "the refusal emits nothing";
  shop.release_stalls();
  first.join();
}

TEST_F(Install, RefusalsBeforeAndAtTheRoad) {
  // No simulator: the road fails with an event and a report.
  auto a = install(nullptr);
  EXPECT_EQ(json::compact(a.payload), R"({"kind":"io","message":"choose a simulator to install for"})");
  EXPECT_EQ(progress().back()["stage"], "failed");
  EXPECT_EQ(reports().back()["event"], "failed");

  // A setup program: refused without any event, reported as failed.
  cache_library(sha256_hex(zip_bytes), 1, "installer");
  auto events = fx.shell().events().size();
  a = install();
  EXPECT_EQ(a.payload["message"], "no compatible download is available for this operating system");
  EXPECT_EQ(fx.shell().events().size(), events);
  EXPECT_EQ(reports().back()["product"]["detail"], "no compatible download is available for this operating system");

  // Not in the library, and nobody signed in: no event, no report.
  const auto sent = reports().size();
  events = fx.shell().events().size();
  EXPECT_EQ(json::compact(fx.call("install_product", {{"slug", "nope"}, {"sim", "xp12"}}).payload),
            R"({"kind":"invalid","message":"that product is not in your library"})");
  fx.state().session.set(std::nullopt);
  EXPECT_EQ(json::compact(install().payload), R"({"kind":"signed-out","message":"sign in to see your library"})");
  EXPECT_EQ(json::compact(fx.call("install_product_at_location", {{"slug", "cessna"}}).payload),
            R"({"kind":"invalid","message":"choose an install folder first"})");
  fx.runtime().wait_idle();
  EXPECT_EQ(fx.shell().events().size(), events);
  EXPECT_EQ(reports().size(), sent);
}

TEST_F(Install, TheCachedLibraryIsUsedFor1500Seconds) {
  shop.on("GET", "/api/desktop/library", answer(200, library_json(shop.base_url() + kFile)));
  cache_library(sha256_hex(zip_bytes), zip_bytes.size(), "zip", unix_now() - 1'490);
  ASSERT_TRUE(install().ok);
  EXPECT_TRUE(shop.requests_to("/api/desktop/library").empty());

  cache_library(sha256_hex(zip_bytes), zip_bytes.size(), "zip", unix_now() - 1'501);
  const auto a = install();
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(shop.requests_to("/api/desktop/library").size(), 1u);
  EXPECT_EQ(a.payload["version"], "2.0") << "the fetched library replaced the cache";

  // A 401 on that fetch answers signed-out and keeps the session.
  shop.on("GET", "/api/desktop/library", answer(401));
  cache_library(sha256_hex(zip_bytes), zip_bytes.size(), "zip", 0);
  EXPECT_EQ(json::compact(install().payload), R"({"kind":"signed-out","message":"this PC is signed out"})");
  EXPECT_TRUE(fx.state().session.copy().has_value());
}

TEST_F(Install, ARefusalOfAnOldTokenGoesOnWithTheNewerSignIn) {
  // The install carries the token of a session from before, and the shop refuses it: on the
  // library fetch (no cache yet) or on the download (the cache is fresh). Where a newer sign-in
  // finishes while that refusal is on its way, the install asks again, once, with the newer token;
  // only a refusal of the token still held tells of a sign-out. An install never ends a session.
  constexpr const char* kLibrary = "/api/desktop/library";
  const std::string signed_out = R"({"kind":"signed-out","message":"this PC is signed out"})";
  const std::string not_accepted =
      R"({"kind":"io","message":"the shop no longer accepts this PC's sign-in; sign in again"})";
  const struct Case {
    const char* what;
    const char* refused_path;  // where the old token is refused
    bool sign_in_meanwhile;    // a newer sign-in finishes while the refusal is held
    bool newer_accepted;       // the shop takes the newer token
    std::string failure;       // the install's answer; empty: it succeeds
    std::size_t asks;          // requests to the refused path
  } cases[] = {
      {"library fetch, newer sign-in", kLibrary, true, true, "", 2},
      {"download, newer sign-in", kFile, true, true, "", 2},
      {"library fetch, the held token refused", kLibrary, false, false, signed_out, 1},
      {"download, the held token refused", kFile, false, false, not_accepted, 1},
      {"library fetch, the newer token refused too", kLibrary, true, false, signed_out, 2},
      {"download, the newer token refused too", kFile, true, false, not_accepted, 2},
  };
  shop.on("POST", "/api/desktop/auth/start",
          answer(200, Json{{"device_code", "device"},
                           {"user_code", "CODE"},
                           {"verify_url", shop.base_url() + "/device"},
                           {"interval", 5},
                           {"expires_in", 600}}
                          .dump()));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string old_token = "old-" + std::to_string(round);
    const std::string new_token = "new-" + std::to_string(round++);
    const session::Session old{old_token, "old@x.io", std::nullopt, std::nullopt, 1};
    ASSERT_TRUE(session::save_session(session::keychain_of(fx.state()), old));
    fx.state().session.set(old);
    shop.clear_requests();
    shop.on("POST", "/api/desktop/auth/token",
            answer(200, Json{{"status", "ok"}, {"token", new_token}, {"email", "new@x.io"}}.dump()));
    if (c.refused_path == std::string(kLibrary)) {
      fx.state().library_cache.set(std::nullopt);
      shop.on("GET", kFile, answer_with(200, zip_bytes, {}, "application/zip"));
    } else {
      serve(zip_bytes);
    }
    const manager::testing::Behaviour accepted = c.refused_path == std::string(kLibrary)
                                                     ? answer(200, library_json(shop.base_url() + kFile))
                                                     : answer_with(200, zip_bytes, {}, "application/zip");
    // The refusal of the old token is held until the test lets it go, once a newer sign-in is due.
    auto asked = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    shop.on("GET", c.refused_path, [=](const SeenRequest& request) {
      const std::string bearer = request.header("authorization");
      if (bearer == "Bearer " + old_token) {
        if (c.sign_in_meanwhile) {
          try {
            asked->set_value();
          } catch (const std::future_error&) {
            // asked with the old token again: the count below tells
          }
          released.wait();
        }
        return answer(401);
      }
      return bearer == "Bearer " + new_token && c.newer_accepted ? accepted : answer(401);
    });
    const auto before = fx.shell().events().size();
    const auto reported = reports().size();
    std::future<commands::Answer> running;
    // Whatever a failed check leaves held is let go before the install is waited for.
    const std::unique_ptr<void, std::function<void(void*)>> let_go(&release, [&](void*) {
      try {
        release->set_value();
      } catch (const std::future_error&) {
      }
    });
    running = std::async(std::launch::async, [&] { return install(); });
    if (c.sign_in_meanwhile) {
      ASSERT_EQ(asked->get_future().wait_for(manager::testing::kNeverArrives), std::future_status::ready);
      ASSERT_TRUE(fx.call("sign_in_start").ok);
      ASSERT_EQ(fx.call("sign_in_poll").payload["status"], "ok");
      release->set_value();
    }
    const commands::Answer a = running.get();

    const auto asks = shop.requests_to(c.refused_path);
    ASSERT_EQ(asks.size(), c.asks) << "asked again once for a newer sign-in, never for the same token";
    EXPECT_EQ(asks[0].header("authorization"), "Bearer " + old_token);
    if (c.asks == 2) {
      EXPECT_EQ(asks[1].header("authorization"), "Bearer " + new_token);
    }
    const std::string held = c.sign_in_meanwhile ? new_token : old_token;
    if (c.failure.empty()) {
      ASSERT_TRUE(a.ok) << a.payload;
      EXPECT_EQ(a.payload["version"], c.refused_path == std::string(kLibrary) ? "2.0" : "1.0");
      // The download went on with the token that worked, once.
      const auto downloads = shop.requests_to(kFile);
      EXPECT_EQ(downloads.back().header("authorization"), "Bearer " + new_token);
      EXPECT_EQ(downloads.size(), c.refused_path == std::string(kFile) ? 2u : 1u);
      EXPECT_EQ(unpack_test::read_file(xplane / "Aircraft" / "Cessna" / "model.obj"), "wings");
      EXPECT_TRUE(download_folder().empty()) << "nothing of either ask is left";
      // Progress as for one download: it starts at 0 once, only grows, and ends done once.
      const auto events = fx.shell().events();
      std::vector<Json> mine;
      for (std::size_t i = before; i < events.size(); ++i) {
        if (events[i].first == "install-progress") mine.push_back(events[i].second);
      }
      ASSERT_FALSE(mine.empty());
      EXPECT_EQ(mine.front()["stage"], "downloading");
      EXPECT_EQ(mine.front()["received"], 0);
      std::uint64_t received = 0;
      int starts = 0;
      for (const Json& e : mine) {
        if (e["stage"] != "downloading") continue;
        starts += e["received"] == 0 ? 1 : 0;
        EXPECT_GE(e["received"].get<std::uint64_t>(), received) << e;
        received = e["received"];
      }
      EXPECT_EQ(starts, 1) << "one download as far as the page can tell";
      EXPECT_EQ(received, zip_bytes.size());
      EXPECT_EQ(std::count_if(mine.begin(), mine.end(), [](const Json& e) { return e["stage"] == "done"; }), 1);
      EXPECT_EQ(mine.back()["stage"], "done");
      std::vector<std::string> outcomes;
      for (std::size_t i = reported; i < reports().size(); ++i) {
        if (reports()[i]["event"] != "heartbeat") outcomes.push_back(reports()[i]["event"]);
      }
      EXPECT_EQ(outcomes.size(), 1u) << "one outcome reported";
      EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "failed"), 0);
    } else {
      EXPECT_EQ(json::compact(a.payload), c.failure);
      EXPECT_TRUE(download_folder().empty());
    }
    // The session held is the newest sign-in, in memory and in the keychain: a refusal of an old
    // token never unsaves it, and an install signs nothing out.
    EXPECT_EQ(fx.call("session_state").payload["signed_in"], true);
    const auto token_of = [](const std::optional<session::Session>& s) { return s ? s->token : "(none)"; };
    EXPECT_EQ(token_of(fx.state().session.copy()), held);
    EXPECT_EQ(token_of(session::load_saved_session(session::keychain_of(fx.state())).session), held);
  }
}

TEST_F(Install, OffOriginLinksCarryNoTokenAndReportsCanBeOff) {
  ASSERT_TRUE(install::update_settings([](install::Settings& s) { s.reporting = false; }).ok());
  shop::Library library = *fx.state().library_cache.copy();
  // The same server under another name is off the shop's origin.
  std::string url = shop.base_url() + kFile;
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  library.items[0].download->url = url;
  fx.state().library_cache.set(library);
  ASSERT_TRUE(install().ok);
  EXPECT_EQ(shop.requests_to(kFile)[0].header("authorization"), "");
  const auto log = fx.log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "install cessna: download link is off the shop's origin (" + url + ")"),
            log.end());
  EXPECT_TRUE(reports().empty()) << "reporting is off";
}

TEST_F(Install, AFailedRecordWriteFailsTheInstallAndUndoesThePlacement) {
  fs::create_directories(install::installed_path().string() + ".tmp");
  const auto a = install();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(
      json::compact(a.payload),
      R"x({"kind":"io","message":"could not record the install in installed.json: Is a directory (os error 21)"})x");
  EXPECT_EQ(progress().back()["stage"], "failed");
  // The failure tells what is there: nothing of a product that no record names.
  EXPECT_FALSE(fs::exists(xplane / "Aircraft" / "Cessna"));
}

// The durable steps of an update, in the order a power cut needs them: the staged files on the
// disk before any name points at them, the new names on the disk before the record, the record and
// its folder before anything set aside is deleted. A few hundred files take the same steps as many
// thousand.
TEST_F(Install, AnUpdateIsOnTheDiskBeforeItsRecordAndItsRecordBeforeAnythingIsDeleted) {
  std::map<std::string, std::string> v1;
  std::map<std::string, std::string> v2;
  for (int i = 0; i < 150; ++i) {
    v1["Cessna/f" + std::to_string(i)] = "one";
    v1["Cessna Old/f" + std::to_string(i)] = "old";
    v2["Cessna/f" + std::to_string(i)] = "two";
    v2["Cessna New/f" + std::to_string(i)] = "new";
  }
  serve(make_zip(v1));
  ASSERT_TRUE(install().ok);
  serve(make_zip(v2));

  std::mutex mutex;
  std::vector<std::pair<std::string, fs::path>> steps;
  files::set_step_recorder_for_tests([&](std::string_view step, const fs::path& path) {
    std::lock_guard lock(mutex);
    steps.emplace_back(step, path);
  });
  const auto a = install();
  files::set_step_recorder_for_tests(nullptr);
  ASSERT_TRUE(a.ok) << a.payload;

  const fs::path aircraft = xplane / "Aircraft";
  const fs::path app = install::installed_path().parent_path();
  // The first step of `step` whose path `matches`, as an index into the steps; steps.size() if none.
  const auto first = [&](std::string_view step, const std::function<bool(const fs::path&)>& matches,
                         std::size_t from = 0) {
    for (std::size_t i = from; i < steps.size(); ++i) {
      if (steps[i].first == step && matches(steps[i].second)) return i;
    }
    return steps.size();
  };
  const auto in = [](const fs::path& folder) {
    return [folder](const fs::path& p) { return p.parent_path() == folder; };
  };
  const auto is = [](const fs::path& path) { return [path](const fs::path& p) { return p == path; }; };
  const auto set_aside = [](const fs::path& p) { return p.filename().string().starts_with(".darodevev-replaced-"); };

  const std::size_t staged = first(
      "flush-fs", [](const fs::path& p) { return p.filename().string().starts_with(".darodevev-staging-cessna"); });
  const std::size_t placed = first("rename", in(aircraft));
  const std::size_t names = first("flush-folder", is(aircraft), placed);
  const std::size_t record = first("rename", is(install::installed_path()));
  const std::size_t record_folder = first("flush-folder", is(app), record);
  const std::size_t deleted = first("remove", in(aircraft));
  ASSERT_LT(deleted, steps.size()) << "the earlier version was deleted";
  EXPECT_LT(staged, placed) << "the staged data is flushed before the first rename into place";
  EXPECT_LT(placed, names);
  EXPECT_LT(names, record) << "the new names are flushed before the record is written";
  EXPECT_LT(record_folder, deleted) << "the record and its folder are flushed before anything is deleted";
  for (std::size_t i = 0; i < record_folder; ++i) {
    EXPECT_FALSE(steps[i].first == "remove" && steps[i].second.parent_path() == aircraft) << steps[i].second;
  }
  // Both the replaced "Cessna" and the retired "Cessna Old" were set aside, and are gone.
  std::vector<std::string> removed;
  for (const auto& [step, path] : steps) {
    if (step == "remove" && path.parent_path() == aircraft && set_aside(path)) removed.push_back(path.filename());
  }
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".darodevev-replaced-Cessna", ".darodevev-replaced-Cessna Old"}));
  EXPECT_EQ(unpack_test::list_tree(aircraft).size(), 302u) << "two folders of 150 files, nothing else";
}

TEST(DownloadNames, ContentDispositionAndSafeNames) {
  using install::content_disposition_name;
  using install::safe_file_name;
  const struct {
    const char* header;
    std::optional<std::string> name;
  } headers[] = {
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.zip", "naïve file.zip"},
      {"attachment; filename=\"plain.zip\"; filename*=UTF-8''better.zip", "better.zip"},
      {"attachment; filename=\"../../etc/passwd\"", "../../etc/passwd"},
      {"attachment; filename*=''%ZZ%4", "%ZZ%4"},
      {"attachment; filename*=UTF-8''%FF", "\xef\xbf\xbd"},
      {"attachment; FILENAME=x.zip", std::nullopt},
      {"inline", std::nullopt},
  };
  for (const auto& h : headers) EXPECT_EQ(content_disposition_name(h.header), h.name) << h.header;

  const struct {
    std::string in;
    std::string out;
  } names[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\temp\\a.zip", "a.zip"},
      {"...", ""},
      {"  ..hidden.zip ", "hidden.zip"},
      {"a:b*c?d\"e<f>g|h\x01i\x7fj", "a_b_c_d_e_f_g_h_i_j"},
      {"x\xc2\x85y", "x_y"},
      {std::string(130, 'e') + "\xc3\xa9", std::string(120, 'e')},
      {std::string(119, 'e') + "\xc3\xa9\xc3\xa9", std::string(119, 'e') + "\xc3\xa9"},
      // 120 characters may be more than 255 bytes: cut at the last whole character within them.
      {repeat("\xe2\x82\xac", 130), repeat("\xe2\x82\xac", 85)},                      // euro signs, 3 bytes each
      {"a" + repeat("\xf0\x9f\x98\x80", 130), "a" + repeat("\xf0\x9f\x98\x80", 63)},  // 4 bytes each
  };
  for (const auto& n : names) EXPECT_EQ(safe_file_name(n.in), n.out) << n.in;
}

TEST(DownloadNames, AKeptDownloadBelongsToItsSlugAndToNoOther) {
  // A slug holds hyphens, so a name that a download of another slug could have made is nobody's for
  // certain: it is never taken for the slug's own.
  const struct {
    const char* name;
    const char* slug;
    bool kept;
  } cases[] = {
      {"alpha-0123456789ab.zip", "alpha", true},
      {"alpha-0123456789ab.part", "alpha", true},
      {"alpha-0123456789ab-Alpha v3.zip", "alpha", true},
      {"alpha-0123456789AB.zip", "alpha", true},  // the digest as published, upper case
      {"alpha-  0123456789.zip", "alpha", true},  // and with blanks before it
      {"alpha-0123456789ab-Alpha 0123456789ab.zip", "alpha", true},
      {"alphab-0123456789ab.zip", "alpha", false},  // a slug that begins with it
      {"alphab-0123456789ab.zip", "alphab", true},
      {"alpha-b-0123456789ab.zip", "alpha", false},  // a slug that begins with it and a hyphen
      {"alpha-b-0123456789ab.zip", "alpha-b", true},
      // "alpha" with a suggested name, or "alpha-0123456789ab" without one: either's, so neither's.
      {"alpha-0123456789ab-fedcba987654.zip", "alpha", false},
      {"alpha-0123456789ab-fedcba987654.zip", "alpha-0123456789ab", false},
      {"alpha-0123456789ab-fedcba987654-x", "alpha-0123456789ab", false},
      {"alpha-0123456789ab", "alpha", false},
      {"alpha-0123456789ab-", "alpha", false},
      {"alpha-0123456789ab.zip.tmp", "alpha", false},
      {"alpha-0123456789ab.json", "alpha", false},
      {"alpha-0123456789xy.zip", "alpha", false},
      {"alpha-01234 56789a.zip", "alpha", false},
      {"alpha-0123456789a.zip", "alpha", false},
      {"alpha-0123456789ab.zip", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::is_kept_download_of(c.name, c.slug), c.kept) << c.name << " of " << c.slug;
  }
}

}  // namespace
