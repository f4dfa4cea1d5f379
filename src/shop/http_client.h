// The two HTTP clients that start-up builds once: the API client for the shop's web API and the
// download client for product archives. Each is a fixed configuration; every request gets a
// transfer of its own, so one client may carry any number of requests at once from any thread.
// Requests to one origin reuse kept-alive connections (shop/connections.h): every client with the
// same trusted certificates draws on the same pool, and a client with other ones never on it.
//
// What the clients guarantee: redirects are never followed (a 3xx is an answer like any other);
// only https:// is spoken unless the configuration allows http:// as well; the bearer token of a
// request is kept apart from its other headers and never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/result.h"

namespace manager::shop {

inline constexpr const char* kUserAgent = "DarodeVevManager/0.2.38 (macOS)";

// The most an answer read whole into memory may hold (send(), the release feed, the self-update's
// feed): far above any real answer (a whole catalogue is a few hundred kilobytes), far below what
// would strain the computer. Enforced as the bytes arrive: the transfer stops there and nothing
// beyond it is kept.
inline constexpr std::uint64_t kAnswerCeiling = std::uint64_t{32} << 20;
// Why an answer past kAnswerCeiling was not read.
std::string answer_too_large_text();

// How the texts of a request name its server: the shop's own requests say "the shop".
inline constexpr std::string_view kTheServer = "the server";
inline constexpr std::string_view kTheShop = "the shop";
// Why a request that went out on a standing connection has no answer, or no whole one: the
// connection broke (reset, closed, a send or read that failed) after the server was reached. The
// server may have acted on the request, so the text says it was reached rather than passing on
// libcurl's words ("Recv failure: Connection reset by peer", "Empty reply from server").
std::string broke_before_answer_text(std::string_view server);
std::string broke_mid_answer_text(std::string_view server);

class Connections;

struct HttpClientConfig {
  std::string user_agent = kUserAgent;
  // From the start of a request (a wait for a free connection included) until the whole body is
  // read; none means no limit. A client with this limit makes short calls, which take turns on a
  // handful of connections per origin; one without makes long transfers, each on a connection of
  // its own (see Lane).
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Counted afresh whenever bytes arrive: the longest silence allowed once the connection stands.
  std::optional<std::chrono::milliseconds> read_idle_timeout;
  // Plain http:// is refused unless the shop's own address uses it.
  bool allow_plain_http = false;
  // A certificate trusted besides the system's (tests, outside checks).
  std::optional<std::filesystem::path> extra_ca_file;
};

// Header names are lower-cased; values are trimmed of surrounding blanks.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  // Sent as "authorization: Bearer ..."; kept out of `headers` so that nothing that shows a
  // request's headers can show it.
  std::optional<std::string> bearer_token;
  std::string body;
  // Names the server in the texts of a broken or silent connection: kTheServer or kTheShop.
  std::string_view server = kTheServer;
  // Asked while the transfer runs or waits (about once a second at the least); answering true
  // abandons it as a callback's Stop does. For time limits of the caller's own, apart from the
  // client's.
  std::function<bool()> abandon;
};

// The status line and headers of a final (non-1xx) answer.
struct Head {
  std::uint16_t status = 0;
  Headers headers;
  // The body's length when the answer states it exactly.
  std::optional<std::uint64_t> content_length;

  // The first header of that name (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Step { Continue, Stop };

// How a streamed request ended.
struct StreamEnd {
  // A final status line and its headers arrived (and were handed to on_head).
  bool answered = false;
  // A callback answered Stop; the transfer was abandoned on purpose and `error` is empty.
  bool stopped = false;
  Head head;
  // The transport's failure: before the head arrived it means no answer at all; after it, the
  // body could not be read whole.
  std::optional<std::string> error;
};

// A whole answer read into memory.
struct Response {
  Head head;
  std::string body;
  // Set when the head arrived but the body could not be read whole (the body then holds what
  // did arrive), or was past kAnswerCeiling (the body is then empty).
  std::optional<std::string> body_error;
};

// Gathers an answer's body in memory, up to kAnswerCeiling, for a caller of HttpClient::stream that
// reads the answer whole: hand it the head and every chunk. An answer that states a length past the
// ceiling is stopped at its head, one that grows past it at the first chunk that would pass it, and
// nothing of it is kept.
class AnswerCollector {
 public:
  Step head(const Head& head);
  Step chunk(std::span<const char> bytes);
  bool too_large() const { return too_large_; }
  // What arrived (empty when too large); the collector is empty afterwards.
  std::string take_body() { return std::exchange(body_, std::string()); }

 private:
  std::string body_;
  bool too_large_ = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config);
  const HttpClientConfig& config() const { return config_; }

  // Sends the request and reads the whole answer, up to kAnswerCeiling. The failure is the HTTP
  // layer's text when no answer arrived (name lookup, connection, TLS, a time limit, a refused URL).
  Result<Response> send(const Request& request) const;

  // Sends the request and hands the answer over as it arrives: `on_head` once with the status and
  // headers, then `on_chunk` for each piece of the body. Either may answer Stop to abandon the
  // transfer at once. Both run on the calling thread.
  //
  // A GET that went out on a kept connection which then broke before a byte of its answer came
  // (the server closed it just as the request arrived) is sent once more on a fresh connection.
  // libcurl does that itself in most interleavings, but not in all; a GET is safe to repeat, and
  // no other request ever rides a kept connection (Sending::Once).
  StreamEnd stream(const Request& request, const std::function<Step(const Head&)>& on_head,
                   const std::function<Step(std::span<const char>)>& on_chunk) const;

 private:
  HttpClientConfig config_;
  std::shared_ptr<Connections> connections_;
};

// The API client: 20 s for the whole request; HTTPS only unless the base address is http://.
inline HttpClientConfig api_client_config(std::string_view base_url, std::optional<std::filesystem::path> ca) {
  HttpClientConfig c;
  c.total_timeout = std::chrono::seconds(20);
  c.allow_plain_http = base_url.starts_with("http://");
  c.extra_ca_file = std::move(ca);
  return c;
}

// The download client: 20 s to connect, 90 s per read, no total limit, HTTPS only.
inline HttpClientConfig download_client_config(std::optional<std::filesystem::path> ca) {
  HttpClientConfig c;
  c.connect_timeout = std::chrono::seconds(20);
  c.read_idle_timeout = std::chrono::seconds(90);
  c.extra_ca_file = std::move(ca);
  return c;
}

}  // namespace manager::shop
