// The catalogue, product page and search commands through the dispatcher, against the fake shop.
#include <gtest/gtest.h>

#include <string>

#include "fake_shop.h"
#include "session/session.h"
#include "shop_fixture.h"

namespace manager::shop {
namespace {

using json::Json;
using testing::answer;

// Price zero and mac_download false are there so the test can check that falsy values survive
// unchanged.
const char* kProduct =
    R"({"slug":"a320","title":"A320","vendor":"V","vendor_slug":"v","kind":"aircraft","sims":["xp12","msfs2024"],)"
    R"("price_usd_cents":0,"summary":"S","protection":"none","mac_download":false})";

// Records a failure when the answer was ok, but still returns the payload so the caller's
// comparison reports what came back.
Json error_of(const commands::Answer& a) {
  EXPECT_FALSE(a.ok);
  return a.payload;
}

TEST(Views, TheCatalogueIsAnsweredAsTheShopSentItWithoutAToken) {
  testing::ShopFixture f;
  // A session is present, so the empty authorization header below shows that the catalogue is
  // fetched without the token.
  f.state().session.set(session::Session{"tok", "a@b.c", std::nullopt, std::nullopt, 1});
  f.shop().on("GET", "/api/desktop/catalog",
              answer(200, std::string(R"({"products":[)") + kProduct + "," + kProduct + R"(],"event":null})"));
  // Unknown arguments are ignored rather than refused.
  const auto a = f.call("catalog", {{"ignored", 1}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload["products"].size(), 2u);
  EXPECT_EQ(a.payload["products"][0]["sims"], Json::parse(R"(["xp12","msfs2024"])"));
  EXPECT_EQ(a.payload["products"][0]["mac_download"], false);
  EXPECT_TRUE(a.payload["event"].is_null());
  EXPECT_EQ(a.payload["source"], "live");
  EXPECT_GT(a.payload["fetched_at"].get<std::uint64_t>(), 0u);
  const auto seen = f.shop().requests_to("/api/desktop/catalog");
  ASSERT_EQ(seen.size(), 1u);
  // A header that was never sent reads as an empty string.
  EXPECT_EQ(seen[0].header("authorization"), "");
  EXPECT_EQ(seen[0].header("accept"), "application/json");

  // An answer without products fails to decode, as the records tests show.
  f.shop().on("GET", "/api/desktop/catalog", answer(200, R"({"event":null})"));
  EXPECT_EQ(error_of(f.call("catalog"))["message"],
            "the shop's answer could not be read: error decoding response body");
}

TEST(Views, AListingAddressIsCheckedBeforeAnythingIsSent) {
  testing::ShopFixture f;
  // Each of these fails the address check, so the command answers invalid and no request reaches
  // the shop.
  for (const std::string& slug : std::vector<std::string>{"", "-x", "A320", "a_b", "a b", std::string(81, 'a')}) {
    const auto a = f.call("listing", {{"slug", slug}});
    EXPECT_EQ(error_of(a), Json::parse(R"({"kind":"invalid","message":"not a listing address"})")) << slug;
  }
  EXPECT_TRUE(f.shop().requests().empty());
  // A missing slug is caught by the argument check, with its own message, before the address
  // check.
  EXPECT_EQ(error_of(f.call("listing", Json::object())),
            "invalid args `slug` for command `listing`: command listing missing required key slug");
}

TEST(Views, AListingIsAnsweredWithSourceLive) {
  testing::ShopFixture f;
  // Doubled and trailing hyphens are valid in an address, so this request is sent.
  f.shop().on("GET", "/api/desktop/product/a320--x-",
              answer(200, std::string(R"({"listing":{"product":)") + kProduct +
                              R"(,"vendor":{"slug":"v","name":"V"},"source":"fixture","rating_avg":4}})"));
  const auto a = f.call("listing", {{"slug", "a320--x-"}});
  ASSERT_TRUE(a.ok) << a.payload;
  // The shop's own source value, "fixture", is replaced by "live".
  EXPECT_EQ(a.payload["source"], "live");
  EXPECT_EQ(json::compact(a.payload["rating_avg"]), "4.0");
  EXPECT_EQ(a.payload["product"]["slug"], "a320");  // not compared with the slug asked for
  // The twenty keys are the listing's own fields, with source among them; nothing extra is added.
  EXPECT_EQ(a.payload.size(), 20u);

  // An unknown product: a bare 404 means not live; the shop's own sentence is passed on.
  EXPECT_EQ(error_of(f.call("listing", {{"slug", "nope"}})),
            Json::parse(R"({"kind":"not-live","message":"the shop does not answer /api/desktop/product/nope yet"})"));
  // Unlike the unrouted slug above, a 404 carrying an error text yields kind shop with that text
  // as the message.
  f.shop().on("GET", "/api/desktop/product/gone", answer(404, R"({"error":"This product was withdrawn."})"));
  EXPECT_EQ(error_of(f.call("listing", {{"slug", "gone"}})),
            Json::parse(R"({"kind":"shop","message":"This product was withdrawn."})"));
}

// The query is trimmed of Unicode whitespace, and anything under two bytes afterward returns an
// empty list without a request; the two-byte é is sent, though it is one character.
TEST(Views, SearchTrimsTheQueryAndSkipsShortOnes) {
  testing::ShopFixture f;
  f.shop().on("GET", "/api/search",
              answer(200, R"({"items":[{"slug":"a","title":"A","vendor":"V","kind":"k","x":1},["b","B","V","k"]]})"));
  const struct {
    std::string q;
    std::string sent;  // empty: nothing is sent
  } rows[] = {
      {"   ", ""},
      {" a ", ""},
      {"\xE3\x80\x80"
       "a\xC2\xA0",
       ""},  // ideographic space, no-break space
      {"ab", "q=ab"},
      {"\t a b \n", "q=a+b"},
      {"\xC3\xA9", "q=%C3%A9"},  // one character of two bytes
      {"\xE2\x80\x83"
       "x y\xE2\x80\xA8",
       "q=x+y"},  // em space, line separator
      {"\xC2\x85"
       "ab\xE1\x9A\x80",
       "q=ab"},  // next line, ogham space
  };
  for (const auto& row : rows) {
    // Cleared for each row, so seen holds only this row's request.
    f.shop().clear_requests();
    const auto a = f.call("search", {{"q", row.q}});
    ASSERT_TRUE(a.ok) << a.payload;
    const auto seen = f.shop().requests_to("/api/search");
    if (row.sent.empty()) {
      EXPECT_EQ(a.payload, Json::array()) << row.q;
      EXPECT_TRUE(seen.empty()) << row.q;
    } else {
      ASSERT_EQ(seen.size(), 1u) << row.q;
      EXPECT_EQ(seen[0].target, "/api/search?" + row.sent);
      // The object-form item loses its unknown key, and the array-form item is read as slug,
      // title, vendor and kind.
      EXPECT_EQ(
          json::compact(a.payload),
          R"([{"slug":"a","title":"A","vendor":"V","kind":"k"},{"slug":"b","title":"B","vendor":"V","kind":"k"}])");
    }
  }
}

TEST(Views, SearchFailures) {
  testing::ShopFixture f;
  EXPECT_EQ(error_of(f.call("search", Json::object())),
            "invalid args `q` for command `search`: command search missing required key q");
  EXPECT_TRUE(f.shop().requests().empty());

  // An item without kind fails the whole answer.
  f.shop().on("GET", "/api/search", answer(200, R"({"items":[{"slug":"a","title":"A","vendor":"V"}]})"));
  EXPECT_EQ(error_of(f.call("search", {{"q", "ab"}}))["message"],
            "the shop's answer could not be read: error decoding response body");
  // An answer past the ceiling is refused as it arrives (no length stated); the next is answered.
  f.shop().on("GET", "/api/search", testing::chunked(std::string(shop::kAnswerCeiling + 1, ' ')));
  // The ceiling error is wrapped in the same could-not-be-read prefix and given kind shop.
  EXPECT_EQ(
      error_of(f.call("search", {{"q", "ab"}})),
      Json::parse(
          R"({"kind":"shop","message":"the shop's answer could not be read: the answer is larger than 32 MiB"})"));
  f.shop().on("GET", "/api/search", answer(200, R"({"items":[]})"));
  EXPECT_EQ(f.call("search", {{"q", "ab"}}).payload, Json::array());
  // A 404 whose body carries no error text is reported as a shop error with "no details".
  f.shop().on("GET", "/api/search", answer(404, "{}"));
  EXPECT_EQ(error_of(f.call("search", {{"q", "ab"}})),
            Json::parse(R"({"kind":"shop","message":"the shop answered 404: no details"})"));
  f.shop().on("GET", "/api/search", answer(401, "{}"));
  // A 401 reports signed-out, but as the last check shows, the session set here is left in place.
  f.state().session.set(session::Session{"tok", "a@b.c", std::nullopt, std::nullopt, 1});
  EXPECT_EQ(error_of(f.call("search", {{"q", "ab"}})),
            Json::parse(R"({"kind":"signed-out","message":"this PC is signed out"})"));
  EXPECT_TRUE(f.state().session.copy().has_value());  // these commands never touch the session
}

}  // namespace
}  // namespace manager::shop
