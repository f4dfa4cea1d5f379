// The library command, its platform filter and its cache.
#include <gtest/gtest.h>

#include <string>

#include "fake_shop.h"
#include "session/saved.h"
#include "session/session.h"
#include "shop_fixture.h"

namespace manager::shop {
namespace {

using json::Json;
using testing::answer;

// Spliced unchanged into every item built below, so the items differ only in entitlement id,
// download kind and whether an install is present.
const char* kProduct = R"({"slug":"p","title":"P","vendor":"V","vendor_slug":"v","kind":"aircraft","sims":["xp12"],)"
                       R"("price_usd_cents":100,"summary":"S","protection":"none"})";

// Builds one library item as JSON text; for example, item("b", "installer", false) gives
// entitlement id "e-b", a download of kind "installer" and no install key, since the install
// object is appended only when with_install is set.
std::string item(const std::string& slug, const std::string& download_kind, bool with_install) {
  std::string text = R"({"product":)" + std::string(kProduct) + R"(,"entitlement_id":"e-)" + slug +
                     R"(","purchased_at":-5,"download":{"url":"https://x/f.zip","sha256":"ab","size":10,"kind":")" +
                     download_kind + R"(","app":null})";
  if (with_install) text += R"(,"install":{"kind":"feed","manifest":"m","app":"App","name":"N"})";
  return text + "}";
}

// Stores the session both in the keychain and in the live state, so a 401 can be checked to clear
// both; the ASSERT here ends only this helper, not the calling test.
void sign_in(testing::ShopFixture& f) {
  const session::Session s{"tok-1", "a@b.c", std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(session::save_session(f.keychain(), s));
  f.state().session.set(s);
}

// The first item offers a zip download and an install, the second an installer download; the
// answer keeps both items but passes on only the zip download and neither install.
TEST(Library, AsksWithTheTokenAndKeepsOnlyZipDownloadsChosenForMac) {
  testing::ShopFixture f;
  sign_in(f);
  f.shop().on("GET", "/api/desktop/library",
              answer(200, R"({"platform":"mac","items":[)" + item("a", "zip", true) + "," +
                              item("b", "installer", false) + "]}"));
  // The live library call needs the session's token, which sign_in has just placed in the state.
  const auto a = f.call("library");
  ASSERT_TRUE(a.ok) << a.payload;
  const auto seen = f.shop().requests_to("/api/desktop/library");
  ASSERT_EQ(seen.size(), 1u);
  // The command adds the platform query itself; the caller passes no arguments.
  EXPECT_EQ(seen[0].target, "/api/desktop/library?platform=mac");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");

  ASSERT_EQ(a.payload["items"].size(), 2u);
  const Json& first = a.payload["items"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The item keys come out in this fixed order, and install is written even when it is null.
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "entitlement_id", "purchased_at", "download", "install"}));
  // quiet_args is written as null although the shop's download carried no such key.
  EXPECT_EQ(json::compact(first["download"]),
            R"({"url":"https://x/f.zip","sha256":"ab","size":10,"kind":"zip","quiet_args":null,"app":null})");
  // The shop sent an install object for this item, yet the answer gives null.
  EXPECT_TRUE(first["install"].is_null());
  EXPECT_EQ(first["purchased_at"], -5);
  // The second item survives, but its installer download is dropped.
  EXPECT_TRUE(a.payload["items"][1]["download"].is_null());
  EXPECT_EQ(a.payload["source"], "live");

  // The cache holds the same items and the same fetched_at as the answer, with the filtered
  // downloads and installs.
  const auto cache = f.state().library_cache.copy();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->fetched_at, a.payload["fetched_at"].get<std::uint64_t>());
  ASSERT_EQ(cache->items.size(), 2u);
  EXPECT_TRUE(cache->items[0].download);
  EXPECT_FALSE(cache->items[0].install);
  EXPECT_FALSE(cache->items[1].download);
}

TEST(Library, AnAnswerNotChosenForMacLeavesNoDownload) {
  testing::ShopFixture f;
  sign_in(f);
  // A platform of "windows", a missing platform and a null platform all strip every download.
  for (const std::string platform : {R"("platform":"windows",)", "", R"("platform":null,)"}) {
    f.shop().on("GET", "/api/desktop/library",
                answer(200, "{" + platform + R"("items":[)" + item("a", "zip", false) + "]}"));
    const auto a = f.call("library");
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_TRUE(a.payload["items"][0]["download"].is_null()) << platform;
  }
  // An empty item list still counts as a successful fetch and replaces the cache.
  f.shop().on("GET", "/api/desktop/library", answer(200, R"({"platform":"mac","items":[]})"));
  ASSERT_TRUE(f.call("library").ok);
  const auto cache = f.state().library_cache.copy();
  ASSERT_TRUE(cache);  // an empty library is still a library
  EXPECT_TRUE(cache->items.empty());
}

TEST(Library, FailuresLeaveTheCacheAsItWas) {
  testing::ShopFixture f;
  // With no session the command fails at once, and the shop never sees a request.
  EXPECT_EQ(f.call("library").payload, Json::parse(R"({"kind":"signed-out","message":"sign in to see your library"})"));
  EXPECT_TRUE(f.shop().requests().empty());

  sign_in(f);
  f.shop().on("GET", "/api/desktop/library",
              answer(200, R"({"platform":"mac","items":[)" + item("a", "zip", false) + "]}"));
  ASSERT_TRUE(f.call("library").ok);
  const auto before = f.state().library_cache.copy();

  // Respectively a missing entitlement_id, a negative download size and a fractional size; each
  // fails the whole answer with the same decode message.
  const std::string bad_items[] = {
      R"({"platform":"mac","items":[{"product":)" + std::string(kProduct) + R"(,"purchased_at":1}]})",
      R"({"platform":"mac","items":[{"product":)" + std::string(kProduct) +
          R"(,"entitlement_id":"e","purchased_at":1,"download":{"url":"u","sha256":"s","size":-1,"kind":"zip"}}]})",
      R"({"platform":"mac","items":[{"product":)" + std::string(kProduct) +
          R"(,"entitlement_id":"e","purchased_at":1,"download":{"url":"u","sha256":"s","size":1.5,"kind":"zip"}}]})",
  };
  for (const auto& body : bad_items) {
    f.shop().on("GET", "/api/desktop/library", answer(200, body));
    EXPECT_EQ(f.call("library").payload,
              Json::parse(
                  R"({"kind":"shop","message":"the shop's answer could not be read: error decoding response body"})"));
  }
  // A 404 with an empty body is reported as not-live rather than as a shop error.
  f.shop().on("GET", "/api/desktop/library", answer(404, ""));
  EXPECT_EQ(f.call("library").payload["kind"], "not-live");
  // None of the failures above replaced the cache taken before them, and none ended the session.
  EXPECT_EQ(f.state().library_cache.copy()->fetched_at, before->fetched_at);
  EXPECT_TRUE(f.state().session.copy());
}

// A 401 ends the session in memory and in the keychain, and drops the cached library too.
TEST(Library, A401SignsThisPcOut) {
  testing::ShopFixture f;
  sign_in(f);
  f.shop().on("GET", "/api/desktop/library", answer(401, R"({"error":"revoked"})"));
  EXPECT_EQ(f.call("library").payload,
            Json::parse(R"({"kind":"signed-out","message":"this PC was signed out; sign in again"})"));
  EXPECT_FALSE(f.state().session.copy());
  EXPECT_EQ(f.keychain().read(session::kKeychainService, session::kKeychainAccount).status,
            platform::KeychainStatus::ItemNotFound);
  EXPECT_FALSE(f.state().library_cache.copy());
}

}  // namespace
}  // namespace manager::shop
