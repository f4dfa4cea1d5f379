// Kept-alive connections against a real HTTPS server on the loopback address that counts the
// connections it accepts: which requests ride an open connection, and which never may.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_shop.h"
#include "shop/connections.h"
#include "shop/http_client.h"
#include "shop_fixture.h"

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

TEST(Connections, GetsOneAfterAnotherRideOneConnectionAndAPostHasOneOfItsOwn) {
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
  // The POST went on a connection of its own (a kept one is one that libcurl may send it again
  // on); every GET, before and after it, on the one kept connection.
  EXPECT_EQ(shop.connections(), 2u);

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

// Against a shop that answers the first request on each connection and drops the next one on it
// unanswered, as a server that gave up on the idle connection just as the request came: libcurl
// sends a request that met that again on a fresh connection, which must never happen to a POST.
TEST(Connections, ARequestThatIsNotSafeToRepeatIsSentOnce) {
  using json::Json;
  testing::ShopFixture f({}, testing::Transport::Https, testing::Listener::Resetting);
  const std::string base = f.shop().raw_base_url();
  auto raw_json = [](const std::string& body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                       body);
  };
  constexpr const char* kStart = "/api/desktop/auth/start";
  constexpr const char* kToken = "/api/desktop/auth/token";
  f.shop().answer_raw_then_drop_next("/api/search", raw_json(R"({"items":[]})"));
  f.shop().answer_raw_then_drop_next(kStart, raw_json(Json{
                                                 {"device_code", "dev-secret"},
                                                 {"user_code", "ABCD-EFGH"},
                                                 {"verify_url", base + "/device"},
                                                 {"interval", 5},
                                                 {"expires_in",
                                                  600}}.dump()));
  f.shop().answer_raw_then_drop_next(kToken, raw_json(R"({"status":"pending"})"));

  struct Step {
    const char* command;
    Json args;
    const char* path;
    std::size_t sent;  // how often the shop has seen that path after the call, in all
  };
  // Each search after the first meets a kept connection that drops it, and goes again.
  const Step steps[] = {
      {"search", {{"q", "otter"}}, "/api/search", 1},
      {"sign_in_start", Json::object(), kStart, 1},
      {"search", {{"q", "otter"}}, "/api/search", 3},
      {"sign_in_poll", Json::object(), kToken, 1},
  };
  for (const auto& step : steps) {
    const auto answer = f.call(step.command, step.args);
    EXPECT_TRUE(answer.ok) << step.command << ": " << answer.payload;
    EXPECT_EQ(f.shop().requests_to(step.path).size(), step.sent) << step.command;
  }
  EXPECT_EQ(f.call("sign_in_poll").payload, Json::parse(R"({"status":"pending","email":null,"retry_in":5})"));
  EXPECT_EQ(f.shop().requests_to(kStart).size(), 1u);
  EXPECT_EQ(f.shop().requests_to(kToken).size(), 2u);
}

// Every descriptor of the process that is a socket connected to `port` on the loopback address.
std::vector<int> sockets_to(int port) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      found.push_back(fd);
    }
  }
  ::closedir(dir);
  return found;
}

TEST(Connections, KeptConnectionsAreClosedOnExec) {
  FakeShop shop(keeping());
  shop.on("GET", "/a", testing::answer(200, "{}"));
  shop.on("POST", "/b", testing::stall_before_headers());
  const HttpClient api(api_config(shop));
  ASSERT_TRUE(api.send(get(shop.base_url() + "/a")));
  // One connection kept idle, one carrying a POST that the shop holds.
  Request post = get(shop.base_url() + "/b");
  post.method = Method::Post;
  auto held = std::async(std::launch::async, [&] { return api.send(post); });
  ASSERT_TRUE(eventually([&] { return !shop.requests_to("/b").empty(); }));

  const int port = std::stoi(shop.base_url().substr(shop.base_url().rfind(':') + 1));
  const auto sockets = sockets_to(port);
  EXPECT_EQ(sockets.size(), 2u);
  for (const int fd : sockets) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  std::vector<std::future<Result<Response>>> out;
  out.push_back(std::move(held));
  release_until_done(shop, out);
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

// What a call says when its total limit ran out, wherever that happened: the limit it used up,
// not libcurl's words for the phase it was in ("Connection timed out after 127 milliseconds" after a
// long wait for a turn). Each limit here runs out against a server that stays silent for certain.
TEST(Connections, ACallWhoseTotalLimitRanOutSaysSoWhereverItWas) {
  constexpr const char* kRanOut = "the request timed out: its total limit of 1 s ran out";
  {
    // In the TLS handshake, and waiting for the answer's head.
    FakeShop shop(keeping());
    shop.delay_raw_handshakes(kNeverArrives);
    shop.on("GET", "/stall", testing::stall_before_headers());
    auto config = api_config(shop);
    config.total_timeout = 1s;
    const HttpClient client(config);
    for (const std::string& url : {shop.raw_base_url() + "/x", shop.base_url() + "/stall"}) {
      auto answer = client.send(get(url));
      ASSERT_FALSE(answer) << url;
      EXPECT_EQ(answer.error(), kRanOut) << url;
    }
    shop.release_stalls();
  }
  {
    // Waiting for a turn behind calls that the shop holds past the limit; then a turn that comes
    // while a call waits leaves it with what remains of its limit, which runs out in a handshake
    // that never comes.
    FakeShop shop(keeping());
    shop.delay_raw_handshakes(kNeverArrives);
    shop.on("GET", "/stall", testing::stall_before_headers());
    const HttpClient patient(api_config(shop));
    auto config = api_config(shop);
    config.total_timeout = 1s;
    const HttpClient hasty(config);

    std::vector<std::future<Result<Response>>> held;
    for (std::size_t i = 0; i < kCallsPerOrigin; ++i) {
      held.push_back(std::async(std::launch::async, [&] { return patient.send(get(shop.base_url() + "/stall")); }));
    }
    ASSERT_TRUE(eventually([&] { return shop.requests_to("/stall").size() == kCallsPerOrigin; }));
    auto waited = hasty.send(get(shop.base_url() + "/stall"));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), std::string(kRanOut) + " waiting for a free connection to the server");
    release_until_done(shop, held);

    // Calls held in a handshake that never comes, which give up when told. A call that waits
    // behind them is asked whether it gives up once a second while it waits: once it was, they are
    // told, and the turn that one of them leaves (within about a second) has what remains of the
    // waiting call's limit, which runs out in its own handshake. How much of the limit it waited
    // varies with the machine; that it says so does not.
    std::atomic<bool> leave{false};
    std::vector<std::future<Result<Response>>> handshakes;
    for (std::size_t i = 0; i < kCallsPerOrigin; ++i) {
      handshakes.push_back(std::async(std::launch::async, [&] {
        Request r = get(shop.raw_base_url() + "/x");
        r.abandon = [&] { return leave.load(); };
        return patient.send(r);
      }));
    }
    ASSERT_TRUE(eventually([&] { return shop.raw_connections() == kCallsPerOrigin; }));
    config.total_timeout = 5s;
    std::promise<void> waiting;
    std::atomic<bool> told{false};
    Request late_request = get(shop.raw_base_url() + "/x");
    late_request.abandon = [&] {
      if (!told.exchange(true)) waiting.set_value();
      return false;
    };
    auto late = std::async(std::launch::async, [&] { return HttpClient(config).send(late_request); });
    const bool waited_for_a_turn = waiting.get_future().wait_for(kNeverArrives) == std::future_status::ready;
    leave = true;
    ASSERT_TRUE(waited_for_a_turn);
    const auto answer = late.get();
    ASSERT_FALSE(answer);
    // ", 2.1 s of it waiting for ..." when a turn came in time; " waiting for ..." when the wait
    // took it all.
    EXPECT_TRUE(answer.error().starts_with("the request timed out: its total limit of 5 s ran out")) << answer.error();
    EXPECT_TRUE(answer.error().ends_with("waiting for a free connection to the server")) << answer.error();
    for (auto& h : handshakes) EXPECT_FALSE(h.get());
  }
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
