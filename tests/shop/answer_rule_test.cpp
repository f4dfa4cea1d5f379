// The one answer rule and the page's error for every kind of answer, through a real HTTPS server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "fake_shop.h"
#include "shop/client.h"
#include "shop_fixture.h"

namespace {
// Probe is the record that every call here decodes into. It has one text field, "value", so a 2xx
// body is read only when it holds that key with a text value.
struct Probe {
  std::string value;
};
}  // namespace

// Maps the JSON key "value" to Probe::value for the decoder. The 200 rows of kCases show that a
// missing key, a number, a repeated key or text after the object each make the read fail with
// kUnreadable.
template <>
struct manager::json::Record<Probe> {
  static constexpr auto fields = std::tuple{field("value", &Probe::value)};
};

namespace manager::shop {
namespace {

using testing::answer;
using testing::Behaviour;

// kLibrary lies under /api/desktop and kSearch does not. That split decides a bare 404: on the
// library path it is "not-live", while on search the same "{}" is an ordinary shop answer with "no
// details".
constexpr const char* kLibrary = "/api/desktop/library";
constexpr const char* kSearch = "/api/search";
// The whole text expected when a 2xx body cannot be read as a Probe. A body cut short checks only
// the prefix, because the rest comes from the HTTP layer.
constexpr const char* kUnreadable = "the shop's answer could not be read: error decoding response body";

// One row per kind of answer. kind and message are what shop_command_error must give for it, and
// path picks which of the two routes is asked.
struct Case {
  const char* name;
  std::optional<Behaviour> behaviour;  // none: the resetting listener cuts the connection first
  const char* path;
  const char* kind;
  std::string message;
  // When true, only the start of the message is fixed, and the test also demands more text after
  // it.
  bool message_is_prefix = false;
  // The server stays silent for certain, so a short total limit must fire; every other case
  // answers well within the "never arrives" limit.
  bool times_out = false;
};

// Read down the rows: a 404 or 409 whose error is a text other than "no details" shows that text
// alone, while 400 and 500 show it after "the shop answered N: ". An error that is null, not a
// text, an object or a repeated key counts as none.
const Case kCases[] = {
    {"401 with a body", answer(401, R"({"error":"token revoked"})"), kLibrary, "signed-out", "this PC is signed out"},
    {"401 outside the desktop API", answer(401, ""), kSearch, "signed-out", "this PC is signed out"},
    {"bare 404 {}", answer(404, "{}"), kLibrary, "not-live", "the shop does not answer /api/desktop/library yet"},
    {"bare 404 empty", answer(404, ""), kLibrary, "not-live", "the shop does not answer /api/desktop/library yet"},
    {"404 html", testing::answer_with(404, "<html><body>Not Found</body></html>", {}, "text/html"), kLibrary,
     "not-live", "the shop does not answer /api/desktop/library yet"},
    {"404 null error", answer(404, R"({"error":null})"), kLibrary, "not-live",
     "the shop does not answer /api/desktop/library yet"},
    {"404 error not a text", answer(404, R"({"error":5})"), kLibrary, "not-live",
     "the shop does not answer /api/desktop/library yet"},
    {"404 cut short", testing::truncate_body(R"({"error":"x)", 40, 404), kLibrary, "not-live",
     "the shop does not answer /api/desktop/library yet"},
    {"404 with error", answer(404, R"({"error":"That product is gone."})"), kLibrary, "shop", "That product is gone."},
    {"404 error no details", answer(404, R"({"error":"no details"})"), kLibrary, "shop",
     "the shop answered 404: no details"},
    {"404 {} on search", answer(404, "{}"), kSearch, "shop", "the shop answered 404: no details"},
    {"404 with error on search", answer(404, R"({"error":"nothing here"})"), kSearch, "shop", "nothing here"},
    {"409 with error", answer(409, R"({"error":"Already linked."})"), kLibrary, "shop", "Already linked."},
    {"409 empty", answer(409, ""), kLibrary, "shop", "the shop answered 409: no details"},
    {"409 error no details", answer(409, R"({"error":"no details"})"), kLibrary, "shop",
     "the shop answered 409: no details"},
    {"400 with error", answer(400, R"({"error":"bad request"})"), kLibrary, "shop",
     "the shop answered 400: bad request"},
    {"500 with error", answer(500, R"({"error":"boom"})"), kLibrary, "shop", "the shop answered 500: boom"},
    {"500 error an object", answer(500, R"({"error":{"a":1}})"), kLibrary, "shop", "the shop answered 500: no details"},
    {"500 duplicate key", answer(500, R"({"error":"a","error":"b"})"), kLibrary, "shop",
     "the shop answered 500: no details"},
    {"503 html", testing::answer_with(503, "<h1>down</h1>", {}, "text/html"), kSearch, "shop",
     "the shop answered 503: no details"},
    {"302 not followed", testing::redirect(302, "/api/desktop/other"), kLibrary, "shop",
     "the shop answered 302: no details"},
    {"200 not JSON", answer(200, "hello"), kLibrary, "shop", kUnreadable},
    {"200 required key missing", answer(200, R"({"other":"x"})"), kLibrary, "shop", kUnreadable},
    {"200 wrong type", answer(200, R"({"value":5})"), kLibrary, "shop", kUnreadable},
    {"200 duplicate key", answer(200, R"({"value":"a","value":"b"})"), kLibrary, "shop", kUnreadable},
    {"200 trailing text", answer(200, R"({"value":"a"} x)"), kLibrary, "shop", kUnreadable},
    {"200 cut short", testing::truncate_body(R"({"value")", 40), kLibrary, "shop",
     "the shop's answer could not be read: ", true},
    {"no answer in time", testing::stall_before_headers(), kLibrary, "network", "could not reach the shop: ", true,
     true},
    {"connection reset", std::nullopt, kLibrary, "network", "could not reach the shop: ", true},
};

// Each case goes the same way: shop_get_json builds the GET, shop_call sends it and decodes a
// Probe, and shop_command_error turns the failure into kind and message.
TEST(AnswerRule, EveryAnswerBecomesItsRecordOrItsError) {
  testing::ShopFixture fixture;
  auto& shop = fixture.shop();
  // quick_state gives an 800 ms total limit, so the silent case fails fast. reset_state aims at
  // the raw listener, which is where reset_after takes effect.
  auto quick_state = testing::ShopFixture::make_state(shop.base_url(), {.api_total = std::chrono::milliseconds(800)});
  auto reset_state = testing::ShopFixture::make_state(shop.raw_base_url(), {});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // No behaviour means the connection is cut, so the raw listener is used. "no answer in time"
    // has a behaviour and times_out set, so it gets quick_state. Every other case uses the
    // fixture's own state.
    AppState& state = !c.behaviour ? *reset_state : c.times_out ? *quick_state : fixture.state();
    // With no behaviour, reset_after with empty bytes makes the listener reset right after reading
    // the request, before any answer.
    if (c.behaviour)
      shop.on("GET", c.path, *c.behaviour);
    else
      shop.reset_after(c.path, "");
    // Every case must fail, so ASSERT_FALSE ends the loop at the first case that decodes.
    auto result = shop_call<Probe>(shop_get_json(state, c.path), c.path);
    ASSERT_FALSE(result);
    const auto error = shop_command_error(result.error());
    EXPECT_EQ(error.kind, c.kind);
    if (c.message_is_prefix) {
      EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
      // A prefix match alone would pass if the detail from the HTTP layer were dropped, so the
      // length check requires text after it.
      EXPECT_GT(error.message.size(), c.message.size()) << "the HTTP layer's text is missing";
    } else {
      EXPECT_EQ(error.message, c.message);
    }
    // Lets go a request that the stalled case holds, so it does not linger into the next case.
    shop.release_stalls();
  }
}

// A shop that was reached and then lost the connection may have acted on the request: the text
// says the connection broke, not libcurl's "Recv failure: Connection reset by peer" or "Empty reply
// from server", and keeps the kind and prefix of its variant.
TEST(AnswerRule, ABrokenConnectionIsNamedAsWhatItIs) {
  // As the cases table shows, a break anywhere before the head's blank line is "network", while a
  // break inside the body counts as an unreadable answer of kind "shop".
  constexpr const char* kBeforeAnswer = "could not reach the shop: the connection to the shop broke before it answered";
  constexpr const char* kMidAnswer =
      "the shop's answer could not be read: the connection to the shop broke before the whole answer arrived";
  // The head promises 40 bytes, but the bodies after it send only the 8 of {"value", so each of
  // those answers breaks off mid-body.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n";
  struct Broken {
    const char* name;
    // What the resetting listener does after reading the request.
    bool reset;
    std::string bytes;
    const char* kind;
    const char* message;
  };
  // Each break point is tried both as a reset and as a plain close, so the text must not depend on
  // which one libcurl saw.
  const Broken cases[] = {
      {"reset after reading the request", true, "", "network", kBeforeAnswer},
      {"closed with no reply", false, "", "network", kBeforeAnswer},
      {"reset after the status line", true, "HTTP/1.1 200 OK\r\n", "network", kBeforeAnswer},
      {"closed after the status line", false, "HTTP/1.1 200 OK\r\n", "network", kBeforeAnswer},
      {"reset within the head", true, "HTTP/1.1 200 OK\r\nContent-", "network", kBeforeAnswer},
      {"closed within the head", false, "HTTP/1.1 200 OK\r\nContent-", "network", kBeforeAnswer},
      {"closed before the head's blank line", false, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n", "network",
       kBeforeAnswer},
      {"closed mid-body", false, head + R"({"value")", "shop", kMidAnswer},
      {"reset mid-body", true, head + R"({"value")", "shop", kMidAnswer},
  };
  testing::ShopFixture fixture;
  auto& shop = fixture.shop();
  // Both reset_after and answer_raw act on the raw listener, so every case is sent through its
  // address.
  auto raw_state = testing::ShopFixture::make_state(shop.raw_base_url(), {});
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    // reset writes the bytes and then resets the connection. Otherwise answer_raw writes them and
    // closes.
    if (c.reset)
      shop.reset_after(kLibrary, c.bytes);
    else
      shop.answer_raw(kLibrary, c.bytes);
    auto result = shop_call<Probe>(shop_get_json(*raw_state, kLibrary), kLibrary);
    ASSERT_FALSE(result);
    const auto error = shop_command_error(result.error());
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
  }
}

// 200, 201 and 299 cover both ends of the 2xx range.
TEST(AnswerRule, A2xxBodyIsReadAsTheExpectedRecord) {
  testing::ShopFixture fixture;
  for (const int status : {200, 201, 299}) {
    // The unknown key and the trailing " \n" must both be accepted, unlike the trailing text in
    // kCases.
    fixture.shop().on("GET", "/api/desktop/probe", answer(status, "{\"value\":\"v\",\"unknown\":[1]} \n"));
    auto result = shop_call<Probe>(shop_get_json(fixture.state(), "/api/desktop/probe"), "/api/desktop/probe");
    ASSERT_TRUE(result) << status;
    EXPECT_EQ(result->value, "v");
  }
}

// Checks what the shop receives from each request builder: method, body, headers and query.
TEST(AnswerRule, TheBuildersShapeTheRequest) {
  testing::ShopFixture fixture;
  fixture.shop().on("POST", "/api/desktop/auth/start", answer(200, R"({"value":"v"})"));
  fixture.shop().on("GET", "/api/search", answer(200, R"({"value":"v"})"));

  json::Json body = json::Json::object();
  body["device_name"] = "Desk \"1\"";
  body["a"] = json::Json::parse(R"({"z":1,"b":[{"y":1,"x":2}]})");
  auto post = shop_post_json(fixture.state(), "/api/desktop/auth/start", body);
  ASSERT_TRUE(shop_call<Probe>(post, "/api/desktop/auth/start"));
  const auto posted = fixture.shop().requests_to("/api/desktop/auth/start").at(0);
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.body, R"({"a":{"b":[{"x":2,"y":1}],"z":1},"device_name":"Desk \"1\""})");
  EXPECT_EQ(posted.header("content-type"), "application/json");
  EXPECT_EQ(posted.header("accept"), "application/json");
  // No token was added to this request, so no authorization header must be sent.
  EXPECT_EQ(posted.header("authorization"), "");

  auto get = shop_get_json(fixture.state(), "/api/search");
  add_query(get, {{"q", "a b&c=d/\xC3\xA9*~"}, {"platform", "mac"}});
  add_bearer_token(get, "tok");
  ASSERT_TRUE(shop_call<Probe>(get, "/api/search"));
  const auto got = fixture.shop().requests_to("/api/search").at(0);
  EXPECT_EQ(got.target, "/api/search?q=a+b%26c%3Dd%2F%C3%A9*%7E&platform=mac");
  EXPECT_EQ(got.header("authorization"), "Bearer tok");
}

// Fixes each variant's text apart from any server. The JSON form shows that Unreachable maps to
// the kind "network".
TEST(AnswerRule, TextsOfEveryVariant) {
  EXPECT_EQ(shop_error_text(NotLive{"/api/desktop/x"}), "the shop does not answer /api/desktop/x yet");
  EXPECT_EQ(shop_error_text(SignedOut{}), "this PC is signed out");
  EXPECT_EQ(shop_error_text(Answered{418, "teapot"}), "the shop answered 418: teapot");
  EXPECT_EQ(shop_error_text(Unreachable{"refused"}), "could not reach the shop: refused");
  EXPECT_EQ(shop_error_text(Unreadable{"cut"}), "the shop's answer could not be read: cut");
  EXPECT_EQ(json::compact(commands::command_error_to_json(shop_command_error(Unreachable{"x"}))),
            R"({"kind":"network","message":"could not reach the shop: x"})");
}

}  // namespace
}  // namespace manager::shop
