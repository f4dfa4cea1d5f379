// A HOME with a detected X-Plane 12 folder and the HTTPS fake shop selling zips made by Info-ZIP,
// for tests that drive the harness (the real start-up core and dispatcher in a process of their
// own) and compare every answer with the simulator folder and installed.json.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../install/product_files.h"
#include "../support/harness_process.h"
#include "../unpack/support.h"
#include "fake_shop.h"

namespace manager::testing::harness_world {

namespace fs = std::filesystem;
using Json = manager::testing::HarnessJson;
using manager::testing::answer;
using manager::testing::FakeShop;
using manager::testing::SeenRequest;

// Root passes every permission check, so a test of one runs the harness as this user when the tests
// run as root.
inline constexpr uid_t kNobody = 65534;
inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

// One product as the shop sells it.
struct Offer {
  std::string slug;
  std::string title;
  std::string version;
  std::string file;  // the bytes served, vouched for by their own SHA-256
  // The size the shop publishes; the file's own when not given.
  std::optional<std::uint64_t> size = std::nullopt;
  // Sent without a Content-Length.
  bool chunked = false;
  // A file name in a Content-Disposition header.
  std::optional<std::string> suggested = std::nullopt;
};

// A zip that the shop vouches for but that is none: unpacking it fails after the download was
// verified, so the download is kept for another try.
inline std::string not_a_zip(const std::string& which) {
  return "not a zip, though the shop vouches for it: " + which;
}

// One HOME with a detected X-Plane 12 folder.
class World {
 public:
  World() {
    fs::create_directories(scenery());
    manager::testing::write_text(dir_ / "Library/Preferences/x-plane_install_12.txt", xplane().string() + "\n");
    // The harness may run as another user, who must be able to read the shop's certificate.
    fs::copy_file(FakeShop::ca_file(), ca());
  }
  fs::path home() const { return dir_.path(); }
  fs::path ca() const { return dir_ / "ca.pem"; }
  fs::path xplane() const { return dir_ / "X-Plane 12"; }
  fs::path scenery() const { return xplane() / "Custom Scenery"; }
  fs::path app_dir() const { return dir_ / "Library/Application Support/DarodeVev/Manager"; }

  std::string installed_text() const {
    std::error_code ec;
    return fs::exists(app_dir() / "installed.json", ec) ? manager::testing::slurp(app_dir() / "installed.json") : "";
  }
  std::vector<std::string> recorded() const {
    std::vector<std::string> slugs;
    const std::string text = installed_text();
    if (text.empty()) return slugs;
    const Json file = Json::parse(text);
    for (const auto& p : file["products"]) slugs.push_back(p["slug"]);
    return slugs;
  }
  std::vector<std::string> downloads() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app_dir() / "downloads", ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Makes every file of the HOME the user's, as a user's own HOME is.
  void give_to(uid_t user) const {
    ASSERT_EQ(::lchown(home().c_str(), user, user), 0);
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      ASSERT_EQ(::lchown(e.path().c_str(), user, user), 0) << e.path();
    }
  }

 private:
  manager::testing::TempDir dir_;
};

// Waits until the harness has created `mark`; the limit only keeps a broken run from hanging.
inline bool reached(const fs::path& mark) {
  for (int i = 0; i < 30'000 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(mark);
}

// Waits until the start-up sweep's part under the placement lock is done: an uninstall waits for
// the lock, and the sweep holds it from before the first call is read. What the sweep deletes
// after releasing it is waited for by own_items_become.
inline void wait_for_sweep(manager::testing::HarnessProcess& h) {
  EXPECT_EQ(h.call("uninstall_product", {{"slug", "nothing-here"}})["error"]["message"],
            "that product is not recorded as installed on this PC");
}

// The items own-items.json lists, as "folder/name".
inline std::vector<std::string> own_items(const World& world) {
  std::vector<std::string> items;
  const fs::path path = world.app_dir() / "own-items.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return items;
  const Json file = Json::parse(manager::testing::slurp(path));
  for (const auto& item : file["items"]) {
    items.push_back(item["folder"].get<std::string>() + "/" + item["name"].get<std::string>());
  }
  return items;
}

// Waits until own-items.json lists exactly `expected` (an item leaves it once it is deleted);
// the limit only keeps a broken run from hanging.
inline bool own_items_become(const World& world, const std::vector<std::string>& expected) {
  for (int i = 0; i < 30'000 && own_items(world) != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return own_items(world) == expected;
}

class ThroughTheHarness : public ::testing::Test {
 protected:
  ThroughTheHarness() {
    const std::string base = shop.base_url();
    approve_device_sign_in(shop, R"({"status":"ok","token":"harness-token","email":"pilot@x.io","name":"Pilot"})");
    shop.on("POST", "/api/desktop/report", answer(200, R"({"ok":true})"));
    shop.on("GET", "/api/desktop/library", [this](const SeenRequest&) { return answer(200, library()); });
    shop.on_prefix("GET", "/files/", [this](const SeenRequest& request) {
      std::lock_guard lock(mutex_);
      for (const Offer& o : offers_) {
        if (request.path != "/files/" + o.slug + ".zip") continue;
        std::vector<std::pair<std::string, std::string>> headers;
        if (o.suggested) headers.emplace_back("Content-Disposition", "attachment; filename=\"" + *o.suggested + "\"");
        manager::testing::Behaviour b =
            o.chunked ? manager::testing::chunked(o.file) : manager::testing::answer(200, o.file);
        b.headers = std::move(headers);
        b.content_type = "application/zip";
        return b;
      }
      return answer(404);
    });
  }

  // Puts `o` in the library in place of any offer of its slug.
  void offer(Offer o) {
    std::lock_guard lock(mutex_);
    std::erase_if(offers_, [&](const Offer& old) { return old.slug == o.slug; });
    offers_.push_back(std::move(o));
  }

  std::string library() {
    std::lock_guard lock(mutex_);
    Json items = Json::array();
    for (const Offer& o : offers_) {
      Json product = {{"slug", o.slug},          {"title", o.title},  {"vendor", "Tarnel"},
                      {"vendor_slug", "tarnel"}, {"kind", "scenery"}, {"sims", Json::array({"xp12"})},
                      {"price_usd_cents", 0},    {"summary", ""},     {"protection", "none"},
                      {"version", o.version}};
      Json download = {{"url", shop.base_url() + "/files/" + o.slug + ".zip"},
                       {"sha256", manager::testing::sha256_hex(o.file)},
                       {"size", o.size.value_or(o.file.size())},
                       {"kind", "zip"}};
      items.push_back(
          {{"product", product}, {"entitlement_id", "e-" + o.slug}, {"purchased_at", 1}, {"download", download}});
    }
    return Json{{"platform", "mac"}, {"items", items}}.dump();
  }

  // Whether the harness can run as another user here: always when the tests do not run as root;
  // as root only when that user can reach the harness program.
  static bool can_run_as_a_user() {
    if (::geteuid() != 0) return true;
    const std::string check =
        std::string(kSetpriv) + " --reuid=65534 --regid=65534 --clear-groups -- test -x '" + MANAGER_HARNESS + "'";
    return std::system(check.c_str()) == 0;
  }

  // A harness for `world`, signed in. `as_a_user`: permission bits hold for it, so as root it runs
  // as another user, who is given the HOME first unless `give_home` is false (what the test made
  // root's since stays root's).
  std::unique_ptr<manager::testing::HarnessProcess> start(const World& world, bool as_a_user = false,
                                                          bool give_home = true) {
    std::vector<std::string> args{
        "--home", world.home().string(), "--shop",     shop.base_url(),
        "--ca",   world.ca().string(),   "--open-log", (world.home() / "opened.txt").string()};
    std::string program = MANAGER_HARNESS;
    if (as_a_user && ::geteuid() == 0) {
      if (give_home) world.give_to(kNobody);
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program});
      program = kSetpriv;
    }
    auto h = std::make_unique<manager::testing::HarnessProcess>(program, args);
    EXPECT_EQ(h->call("sign_in_start", {{"via", "join"}, {"email", "pilot@x.io"}})["ok"], true);
    EXPECT_EQ(h->call("sign_in_poll")["value"]["status"], "ok");
    return h;
  }

  static Json install(manager::testing::HarnessProcess& h, const std::string& slug) {
    return h.call("install_product", {{"slug", slug}, {"sim", "xp12"}});
  }

  // A harness for `world` whose placements stop for good the first time one reaches `point` (see
  // the harness's MANAGER_HARNESS_PAUSE_AT), creating `mark` then, so that the test can end it there.
  std::unique_ptr<manager::testing::HarnessProcess> start_pausing(const World& world, const std::string& point,
                                                                  const fs::path& mark, bool as_a_user = false) {
    ::setenv("MANAGER_HARNESS_PAUSE_AT", point.c_str(), 1);
    ::setenv("MANAGER_HARNESS_PAUSE_MARK", mark.c_str(), 1);
    auto h = start(world, as_a_user);
    ::unsetenv("MANAGER_HARNESS_PAUSE_AT");
    ::unsetenv("MANAGER_HARNESS_PAUSE_MARK");
    return h;
  }

  FakeShop shop;

 private:
  std::mutex mutex_;
  std::vector<Offer> offers_;
};

}  // namespace manager::testing::harness_world
