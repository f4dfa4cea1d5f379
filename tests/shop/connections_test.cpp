// Kept-alive connections against a real HTTPS server on the loopback address that counts the
// connections it accepts: which requests ride an open connection, and which never may.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_shop.h"
#include "shop/connections.h"
#include "shop/http_client.h"

namespace manager::shop {
namespace {

using namespace std::chrono_literals;
using testing::FakeShop;
using testing::ServerOptions;

// Limits far beyond anything a loaded machine takes to answer on the loopback.
constexpr auto kNeverArrives = 90s;

// A shop that keeps a connection for as many requests, and as long, as any test here takes; only
// the cases that mean to see it close one shorten that. The clients of each test are made after
// their shop, so they close their connections before it stops.
ServerOptions keeping(std::size_t requests = 1000, std::chrono::seconds idle = kNeverArrives) {
  ServerOptions options;
  options.keep_alive_requests = requests;
  options.keep_alive_idle = idle;
  return options;
}

HttpClientConfig api_config(const FakeShop& shop) {
  auto c = api_client_config(shop.base_url(), FakeShop::ca_file());
  c.total_timeout = kNeverArrives;
  return c;
}

HttpClientConfig download_config() {
  auto c = download_client_config(FakeShop::ca_file());
  c.connect_timeout = kNeverArrives;
  c.read_idle_timeout = kNeverArrives;
  return c;
}

Request get(const std::string& url, std::optional<std::string> token = std::nullopt) {
  Request r;
  r.url = url;
  r.bearer_token = std::move(token);
  return r;
}

// Waits for a count that the shop's threads raise; false once a minute has passed without it.
template <class F>
bool eventually(F&& reached) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Lets the shop's stalled requests go until every request has its answer (a request seen by the
// shop may not have begun its stall yet when it is first let go).
void release_until_done(FakeShop& shop, std::vector<std::future<Result<Response>>>& requests) {
  for (auto& request : requests) {
    while (request.wait_for(10ms) != std::future_status::ready) shop.release_stalls();
  }
}

TEST(Connections, RequestsOneAfterAnotherRideOneConnection) {
  FakeShop shop(keeping());
  shop.on("GET", "/a", testing::answer(200, R"({"a":1})"));
  shop.on("POST", "/b", testing::answer(200, "{}"));
  shop.on("GET", "/file", testing::answer(200, std::string(100000, 'f')));
  // Both clients trust the same certificates, so they draw on the same connections.
  const HttpClient api(api_config(shop));
  const HttpClient download(download_config());
  Request post = get(shop.base_url() + "/b");
  post.method = Method::Post;
  post.body = R"({"x":1})";
  struct Step {
    const HttpClient& client;
    Request request;
    std::string body;
  };
  const Step steps[] = {
      {api, get(shop.base_url() + "/a", "secret-token"), R"({"a":1})"},
      {api, post, "{}"},
      {api, get(shop.base_url() + "/a"), R"({"a":1})"},
      {download, get(shop.base_url() + "/file"), std::string(100000, 'f')},
      {api, get(shop.base_url() + "/a"), R"({"a":1})"},
  };
  for (const auto& step : steps) {
    auto answer = step.client.send(step.request);
    ASSERT_TRUE(answer) << step.request.url << ": " << answer.error();
    EXPECT_EQ(answer->head.status, 200) << step.request.url;
    EXPECT_EQ(answer->body, step.body) << step.request.url;
  }
  EXPECT_EQ(shop.connections(), 1u);

  // Nothing of one request reaches the next on the same connection: the token went only with the
  // call that carried it, the body only with the POST.
  const auto seen = shop.requests();
  ASSERT_EQ(seen.size(), std::size(steps));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header("authorization"), i == 0 ? "Bearer secret-token" : "") << i;
    EXPECT_EQ(seen[i].body, i == 1 ? R"({"x":1})" : "") << i;
  }
}

TEST(Connections, ARequestAfterTheShopClosedTheConnectionSucceedsOnANewOne) {
  struct Case {
    const char* what;
    ServerOptions options;
    // On the resetting listener, which answers the first request on a connection with a whole
    // answer and drops the next one; else on the main one.
    bool raw;
    // Between the two requests.
    std::function<void(FakeShop&)> between;
    std::size_t requests;  // seen by the shop, for the two requests
  };
  const Case cases[] = {
      {"the shop says it closes after each answer", keeping(1), false, [](FakeShop&) {}, 2},
      {"the shop closes an idle connection", keeping(1000, 1s), false,
       [](FakeShop& shop) { EXPECT_TRUE(shop.wait_until_closed(1)); }, 2},
      // The connection looks open when the request goes out, and dies without a byte of answer:
      // the request goes again, once, on a fresh connection.
      {"the shop drops the next request on a kept connection", keeping(), true, [](FakeShop&) {}, 3},
  };
  for (const auto& c : cases) {
    FakeShop shop(c.options);
    shop.on("GET", "/x", testing::answer(200, "{}"));
    shop.answer_raw_then_drop_next("/x",
                                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    const HttpClient client(api_config(shop));
    const std::string url = (c.raw ? shop.raw_base_url() : shop.base_url()) + "/x";
    auto first = client.send(get(url));
    ASSERT_TRUE(first) << c.what << ": " << first.error();
    c.between(shop);
    auto second = client.send(get(url));
    ASSERT_TRUE(second) << c.what << ": " << second.error();
    EXPECT_EQ(second->head.status, 200) << c.what;
    EXPECT_EQ(second->body, "{}") << c.what;
    EXPECT_FALSE(second->body_error) << c.what;
    EXPECT_EQ(c.raw ? shop.raw_connections() : shop.connections(), 2u) << c.what;
    EXPECT_EQ(shop.requests_to("/x").size(), c.requests) << c.what;
  }
}

TEST(Connections, ARequestThatTrustsOtherCertificatesNeverRidesAnotherTrustsConnection) {
  FakeShop shop(keeping());
  shop.on("GET", "/x", testing::answer(200, "{}"));
  const HttpClient trusting(api_config(shop));
  auto config = api_config(shop);
  config.extra_ca_file.reset();
  const HttpClient system_only(config);

  ASSERT_TRUE(trusting.send(get(shop.base_url() + "/x")));
  // Only the shop's own certificate vouches for it: a request that does not trust that one fails
  // its own handshake instead of taking the open connection or resuming its TLS session.
  auto refused = system_only.send(get(shop.base_url() + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(shop.requests_to("/x").size(), 1u);
  // The trusting client's connection is still there for it.
  ASSERT_TRUE(trusting.send(get(shop.base_url() + "/x")));
  EXPECT_EQ(shop.connections(), 2u);
  EXPECT_EQ(shop.requests_to("/x").size(), 2u);
}

TEST(Connections, CallsAtTheSameMomentShareAHandfulOfConnections) {
  FakeShop shop(keeping());
  // The first calls wait at the shop until they are let go, so the rest come while they are out.
  std::atomic<std::size_t> arrived{0};
  shop.on("GET", "/x", [&](const testing::SeenRequest&) {
    return ++arrived <= kCallsPerOrigin ? testing::stall_before_headers() : testing::answer(200, "{}");
  });
  const HttpClient client(api_config(shop));
  constexpr std::size_t kCalls = 2 * kCallsPerOrigin + 1;
  std::vector<std::future<Result<Response>>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return client.send(get(shop.base_url() + "/x")); }));
  }
  ASSERT_TRUE(eventually([&] { return shop.requests_to("/x").size() >= kCallsPerOrigin; }));
  release_until_done(shop, calls);
  for (auto& call : calls) {
    auto answer = call.get();
    ASSERT_TRUE(answer) << answer.error();
  }
  EXPECT_EQ(shop.requests_to("/x").size(), kCalls);
  EXPECT_EQ(shop.connections(), kCallsPerOrigin);
}

TEST(Connections, LongTransfersNeverWaitForATurn) {
  FakeShop shop(keeping());
  shop.on("GET", "/file", testing::stall_before_headers());
  const HttpClient download(download_config());
  constexpr std::size_t kTransfers = kCallsPerOrigin + 1;
  std::vector<std::future<Result<Response>>> transfers;
  for (std::size_t i = 0; i < kTransfers; ++i) {
    transfers.push_back(std::async(std::launch::async, [&] { return download.send(get(shop.base_url() + "/file")); }));
  }
  // Every one reaches the shop while all the others are still out.
  EXPECT_TRUE(eventually([&] { return shop.requests_to("/file").size() == kTransfers; }));
  release_until_done(shop, transfers);
  for (auto& transfer : transfers) EXPECT_TRUE(transfer.get());
}

}  // namespace
}  // namespace manager::shop
