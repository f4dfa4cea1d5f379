// The HTTP clients against a real HTTPS server on the loopback address.
#include <gtest/gtest.h>

#include <string>

#include "fake_shop.h"
#include "shop/http_client.h"

namespace manager::shop {
namespace {

using namespace std::chrono_literals;
using testing::FakeShop;

// Limits far beyond anything a loaded machine takes to answer; a test that must see a limit fire
// sets a short one and points it at a server that stays silent for certain.
constexpr auto kNeverArrives = 90s;

// A shop that waits for each connection's requests as long as any test here takes: the server
// library counts the wait for a new connection's first request against its idle limit, which a
// loaded machine can outrun between the handshake and the request. The clients of each test are
// made after their shop, so they close their connections before it stops.
testing::ServerOptions waiting(testing::Transport transport = testing::Transport::Https) {
  testing::ServerOptions options;
  options.transport = transport;
  options.keep_alive_requests = 1000;
  options.keep_alive_idle = std::chrono::duration_cast<std::chrono::seconds>(kNeverArrives);
  return options;
}

HttpClientConfig api_config(const std::string& base, std::chrono::milliseconds total = kNeverArrives) {
  auto c = api_client_config(base, FakeShop::ca_file());
  c.total_timeout = total;
  return c;
}

HttpClientConfig download_config(std::chrono::milliseconds idle = kNeverArrives) {
  auto c = download_client_config(FakeShop::ca_file());
  c.connect_timeout = kNeverArrives;
  c.read_idle_timeout = idle;
  return c;
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

TEST(HttpClient, SendsTheUserAgentHeadersBearerAndBody) {
  FakeShop shop(waiting());
  shop.on("POST", "/echo", testing::answer(200, "{}"));
  HttpClient client(api_config(shop.base_url()));
  Request r;
  r.method = Method::Post;
  r.url = shop.base_url() + "/echo?x=1";
  r.headers = {{"accept", "application/json"}, {"content-type", "application/json"}};
  r.bearer_token = "secret-token";
  r.body = R"({"a":1})";
  auto answer = client.send(r);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_EQ(answer->body, "{}");
  const auto seen = shop.requests_to("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/echo?x=1");
  EXPECT_EQ(seen[0].header("user-agent"), "DarodeVevManager/0.2.38 (macOS)");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer secret-token");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST(HttpClient, NeverFollowsARedirect) {
  FakeShop shop(waiting());
  shop.on("GET", "/moved", testing::redirect(302, "/elsewhere"));
  shop.on("GET", "/elsewhere", testing::answer(200, "{}"));
  for (const auto& config : {api_config(shop.base_url()), download_config()}) {
    auto answer = HttpClient(config).send(get(shop.base_url() + "/moved"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->head.status, 302);
    EXPECT_EQ(answer->head.header("location"), "/elsewhere");
  }
  EXPECT_TRUE(shop.requests_to("/elsewhere").empty());
}

TEST(HttpClient, SpeaksPlainHttpOnlyWhenTheShopAddressDoes) {
  FakeShop plain(waiting(testing::Transport::PlainHttp));
  plain.on("GET", "/x", testing::answer(200, "{}"));
  const std::string url = plain.base_url() + "/x";

  auto allowed = HttpClient(api_config(plain.base_url())).send(get(url));
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->head.status, 200);

  // An https shop address keeps the API client on https; the download client never speaks http.
  EXPECT_FALSE(HttpClient(api_config("https://127.0.0.1")).send(get(url)));
  EXPECT_FALSE(HttpClient(download_config()).send(get(url)));
  EXPECT_EQ(plain.requests_to("/x").size(), 1u);
}

TEST(HttpClient, TrustsOnlyTheSystemAndTheConfiguredCertificate) {
  FakeShop shop(waiting());
  shop.on("GET", "/x", testing::answer(200, "{}"));
  auto config = api_config(shop.base_url());
  config.extra_ca_file.reset();
  auto refused = HttpClient(config).send(get(shop.base_url() + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(shop.requests_to("/x").empty());
}

TEST(HttpClient, TheBearerTokenNeverAppearsInAnErrorText) {
  FakeShop shop(waiting());
  shop.on("GET", "/stall", testing::stall_before_headers());
  shop.on("GET", "/cut", testing::truncate_body("{\"a\"", 100));
  HttpClient client(api_config(shop.base_url(), 1500ms));
  for (const std::string& url : {shop.base_url() + "/stall", shop.base_url() + "/cut",
                                 std::string("https://127.0.0.1:1/x"), std::string("http://127.0.0.1:1/x")}) {
    Request r = get(url);
    r.bearer_token = "secret-token-123";
    auto answer = client.send(r);
    const std::string text = answer ? answer->body_error.value_or("") : answer.error();
    EXPECT_FALSE(text.empty()) << url;
    EXPECT_EQ(text.find("secret-token-123"), std::string::npos) << text;
  }
  shop.release_stalls();
}

TEST(HttpClient, TheApiClientGivesUpAfterItsTotalLimit) {
  FakeShop shop(waiting());
  shop.on("GET", "/stall", testing::stall_before_headers());
  // A byte every 100 ms for 40 s: the body is never whole within the limit, yet never silent.
  shop.on("GET", "/slow", testing::trickle(std::string(400, 'x'), 400, 100));

  auto stalled = HttpClient(api_config(shop.base_url(), 1500ms)).send(get(shop.base_url() + "/stall"));
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();

  // Data that keeps coming does not help: the limit covers the whole request. The limit is long
  // enough for the head to arrive on any machine, so it fires in the body.
  auto slow = HttpClient(api_config(shop.base_url(), 5s)).send(get(shop.base_url() + "/slow"));
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->body_error);
  EXPECT_NE(slow->body_error->find("timed out"), std::string::npos) << *slow->body_error;
  shop.release_stalls();
}

TEST(HttpClient, TheDownloadClientLimitsEachSilenceNotTheWhole) {
  FakeShop shop(waiting());
  const std::string body(1000, 'z');
  // Fifty pieces 50 ms apart: longer in all than a 2 s idle limit, never silent for a fortieth of
  // it.
  shop.on("GET", "/trickle", testing::trickle(body, 50, 50));
  shop.on("GET", "/stall-head", testing::stall_before_headers());
  shop.on("GET", "/stall-body", testing::stall_mid_body("abc", 100));

  auto whole = HttpClient(download_config(2s)).send(get(shop.base_url() + "/trickle"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->body_error) << *whole->body_error;
  EXPECT_EQ(whole->body, body);

  // A server that stays silent for certain once it has the request: the short limit fires.
  auto head = HttpClient(download_config(600ms)).send(get(shop.base_url() + "/stall-head"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "nothing arrived from the server for 600 ms");

  // Silent for certain after the head and three bytes; the limit is long enough for the head to
  // arrive on any machine, so it fires in the body.
  auto mid = HttpClient(download_config(3s)).send(get(shop.base_url() + "/stall-body"));
  ASSERT_TRUE(mid) << mid.error();
  EXPECT_EQ(mid->head.status, 200);
  EXPECT_EQ(mid->body, "abc");
  EXPECT_EQ(mid->body_error, "nothing arrived from the server for 3 s");
  shop.release_stalls();
}

TEST(HttpClient, TheIdleLimitCountsOnlyOnceTheConnectionStands) {
  FakeShop shop(waiting());
  shop.answer_raw("/file", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");

  // A handshake slower than the idle limit for certain, and well within the connect limit.
  shop.delay_raw_handshakes(1500ms);
  auto answer = HttpClient(download_config(500ms)).send(get(shop.raw_base_url() + "/file"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_EQ(answer->body, "hello");
  EXPECT_FALSE(answer->body_error) << *answer->body_error;

  // The connect limit alone governs a handshake that never comes.
  shop.delay_raw_handshakes(kNeverArrives);
  auto config = download_config(kNeverArrives);
  config.connect_timeout = 500ms;
  auto refused = HttpClient(config).send(get(shop.raw_base_url() + "/file"));
  ASSERT_FALSE(refused);
  // libcurl's words for its connect limit: "SSL connection timeout" in the handshake, "Connection
  // timed out after ..." before it.
  const std::string& text = refused.error();
  EXPECT_TRUE(text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos) << text;
  EXPECT_EQ(shop.requests_to("/file").size(), 1u);
}

TEST(HttpClient, StreamsTheHeadThenTheBodyAndStopsWhenAsked) {
  FakeShop shop(waiting());
  const std::string body(300000, 'q');
  shop.on(
      "GET", "/file",
      testing::answer_with(200, body, {{"Content-Disposition", "attachment; filename=\"a.zip\""}}, "application/zip"));
  HttpClient client(download_config());

  Head seen_head;
  std::string received;
  int heads = 0;
  auto end = client.stream(
      get(shop.base_url() + "/file"),
      [&](const Head& h) {
        ++heads;
        seen_head = h;
        EXPECT_TRUE(received.empty());
        return Step::Continue;
      },
      [&](std::span<const char> chunk) {
        received.append(chunk.data(), chunk.size());
        return Step::Continue;
      });
  EXPECT_TRUE(end.answered);
  EXPECT_FALSE(end.stopped);
  EXPECT_FALSE(end.error);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(seen_head.status, 200);
  EXPECT_EQ(seen_head.content_length, body.size());
  EXPECT_EQ(seen_head.header("content-disposition"), "attachment; filename=\"a.zip\"");
  EXPECT_EQ(received, body);

  // Stopping from a chunk abandons the transfer without calling it a failure.
  std::size_t chunks = 0;
  auto stopped = client.stream(
      get(shop.base_url() + "/file"), [](const Head&) { return Step::Continue; },
      [&](std::span<const char>) {
        ++chunks;
        return Step::Stop;
      });
  EXPECT_TRUE(stopped.answered);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.error);
  EXPECT_EQ(chunks, 1u);

  // Stopping at the head reads no body at all.
  chunks = 0;
  auto at_head = client.stream(
      get(shop.base_url() + "/file"), [](const Head&) { return Step::Stop; },
      [&](std::span<const char>) {
        ++chunks;
        return Step::Continue;
      });
  EXPECT_TRUE(at_head.stopped) << at_head.error.value_or("no error");
  EXPECT_EQ(chunks, 0u);
}

TEST(HttpClient, AnAnswerReadWholeStopsAtTheCeiling) {
  FakeShop shop(waiting());
  const std::string at_ceiling(kAnswerCeiling, 'a');
  const std::string past_ceiling(kAnswerCeiling + 1, 'p');
  shop.on("GET", "/at", testing::answer(200, at_ceiling));
  // Refused from its stated length, before a byte of the body is kept.
  shop.on("GET", "/stated", testing::answer(200, past_ceiling));
  // No length stated: refused at the first byte past the ceiling.
  shop.on("GET", "/chunked", testing::chunked(past_ceiling));
  shop.on("GET", "/small", testing::answer(200, "{}"));
  HttpClient client(api_config(shop.base_url()));

  auto whole = client.send(get(shop.base_url() + "/at"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->body_error);
  EXPECT_EQ(whole->body.size(), kAnswerCeiling);

  for (const char* path : {"/stated", "/chunked"}) {
    auto refused = client.send(get(shop.base_url() + path));
    ASSERT_TRUE(refused) << path << ": " << refused.error();
    EXPECT_EQ(refused->head.status, 200) << path;
    EXPECT_EQ(refused->body_error, "the answer is larger than 32 MiB") << path;
    EXPECT_TRUE(refused->body.empty()) << path;
    // The next request is answered.
    auto next = client.send(get(shop.base_url() + "/small"));
    ASSERT_TRUE(next) << path << ": " << next.error();
    EXPECT_EQ(next->body, "{}") << path;
  }
}

TEST(HttpClient, TellsABodyCutShortFromNoAnswer) {
  FakeShop shop(waiting());
  shop.on("GET", "/short", testing::truncate_body("0123456789", 50));
  shop.reset_after("/reset-early", "");
  shop.reset_after("/reset-late", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n0123456789");
  HttpClient client(download_config());

  auto truncated = client.stream(
      get(shop.base_url() + "/short"), [](const Head&) { return Step::Continue; },
      [](std::span<const char>) { return Step::Continue; });
  EXPECT_TRUE(truncated.answered);
  ASSERT_TRUE(truncated.error);
  EXPECT_EQ(truncated.head.content_length, 50u);

  auto early = client.send(get(shop.raw_base_url() + "/reset-early"));
  ASSERT_FALSE(early);
  EXPECT_FALSE(early.error().empty());

  auto late = client.send(get(shop.raw_base_url() + "/reset-late"));
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->head.status, 200);
  EXPECT_EQ(late->body, "0123456789");
  EXPECT_TRUE(late->body_error);
}

}  // namespace
}  // namespace manager::shop
