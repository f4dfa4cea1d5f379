// An HTTPS shop on the loopback address for tests, in the test's own process. Routes are set per
// method and exact path, or per path prefix (the query is not part of the match), and may misbehave
// on demand: stall before the headers, stall in the middle of the body, cut the body short,
// redirect, answer any status and body; a second listener resets the connection after writing
// whatever bytes it is given, or answers them and closes, or keeps the connection and drops the
// next request on it, and can hold back its TLS handshake (each of its connections on a thread of
// its own). Every request is recorded, and the
// connections each listener accepted are counted. The sample shop (sample/) is this same server with its own
// certificate, port and routes.
//
//   FakeShop shop;
//   shop.on("GET", "/api/desktop/catalog", answer(200, R"({"products":[]})"));
//   shop.on("POST", "/api/desktop/auth/token", [](const SeenRequest& r) { return answer(200, ...); });
//   ... a client with base address shop.base_url() that trusts FakeShop::ca_file() ...
//
// The certificate is made at build time for "localhost" and 127.0.0.1. A path without a route
// answers a bare 404.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace manager::testing {

struct SeenRequest {
  std::string method;
  std::string path;                            // without the query
  std::string target;                          // as sent: path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const;
};

// What a route does with one request.
struct Behaviour {
  enum class Kind { Answer, StallBeforeHeaders, StallMidBody, Truncate, Trickle, Chunked, File };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;  // for StallMidBody and Truncate: what is sent before stalling or closing
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  // StallMidBody and Truncate announce this Content-Length and send only `body`.
  std::size_t declared_length = 0;
  // Trickle sends `body` in `pieces` parts with `gap_ms` of silence before each.
  std::size_t pieces = 1;
  int gap_ms = 0;
  // File sends this file with its length announced, at most `bytes_per_second` a second when that
  // is set and above 0 (read afresh for every piece, so a change applies to a running answer).
  std::filesystem::path file;
  std::shared_ptr<const std::atomic<std::uint64_t>> bytes_per_second;
};

Behaviour answer(int status, std::string body = {});
Behaviour answer_with(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers,
                      std::string content_type = "application/json");
// Accepts the request and sends nothing until the shop is told to let go (or stops).
Behaviour stall_before_headers();
// Sends the status, headers announcing `declared_length` bytes, and `prefix`; then nothing more.
Behaviour stall_mid_body(std::string prefix, std::size_t declared_length, int status = 200);
// As stall_mid_body, but closes the connection after `prefix`.
Behaviour truncate_body(std::string prefix, std::size_t declared_length, int status = 200);
Behaviour redirect(int status, std::string location);
// Sends `body` (with its length announced) in `pieces` parts, silent for `gap_ms` before each.
Behaviour trickle(std::string body, std::size_t pieces, int gap_ms);
// Sends `body` in chunked transfer encoding, so the answer states no length.
Behaviour chunked(std::string body, int status = 200);
// Sends the file at `path` (status 200, its length announced), paced by `bytes_per_second` when
// given. A file that cannot be read answers 404.
Behaviour file_body(std::filesystem::path path, std::string content_type = "application/octet-stream",
                    std::shared_ptr<const std::atomic<std::uint64_t>> bytes_per_second = nullptr);

enum class Transport { Https, PlainHttp };

struct ServerOptions {
  Transport transport = Transport::Https;
  // The certificate and key the listeners present; the test certificate when not given.
  std::optional<std::filesystem::path> cert_file;
  std::optional<std::filesystem::path> key_file;
  // 0 picks a free port.
  int port = 0;
  // Whether the second, resetting listener runs (see reset_after).
  bool resetting_listener = true;
  // How many requests one connection may carry, and how long it may stay idle, before the shop
  // closes it. Short by default: each kept connection holds one of the server's threads. The
  // server library also counts a new connection's wait for its first request against the idle
  // limit, so a test whose client may be slow to send (a loaded machine) sets it long and lets
  // its clients go before the shop stops.
  std::size_t keep_alive_requests = 5;
  std::chrono::seconds keep_alive_idle{1};
};

class FakeShop {
 public:
  using Route = std::function<Behaviour(const SeenRequest&)>;

  explicit FakeShop(Transport transport = Transport::Https);
  // Throws std::runtime_error when the certificate cannot be loaded or the port is taken.
  explicit FakeShop(const ServerOptions& options);
  ~FakeShop();
  FakeShop(const FakeShop&) = delete;
  FakeShop& operator=(const FakeShop&) = delete;

  // "https://127.0.0.1:PORT" ("http://" for PlainHttp), no trailing "/".
  std::string base_url() const;
  // The resetting listener's address (see reset_after).
  std::string raw_base_url() const;
  // The certificate both listeners present; trust it through the clients' extra CA setting.
  static std::string ca_file();

  void on(const std::string& method, const std::string& path, Route route);
  void on(const std::string& method, const std::string& path, Behaviour fixed);
  // For every path that starts with `prefix` and has no exact route; the longest prefix wins.
  void on_prefix(const std::string& method, const std::string& prefix, Route route);
  // On the resetting listener: after reading a request for `path`, writes `bytes` as they stand (a
  // status line, headers, part of a body, or nothing) and resets the connection.
  void reset_after(const std::string& path, std::string bytes);
  // On the resetting listener: after reading a request for `path`, writes `bytes` and closes the
  // connection in good order (a whole answer, for a client that should succeed).
  void answer_raw(const std::string& path, std::string bytes);
  // On the resetting listener: after reading a request for `path`, writes `bytes` (a whole answer
  // that keeps the connection alive) and waits; the next request on that connection is read,
  // recorded and dropped unanswered with a reset, as by a server that gave up on the idle
  // connection just as the request came.
  void answer_raw_then_drop_next(const std::string& path, std::string bytes);
  // The resetting listener waits this long after accepting a connection before it answers the
  // TLS handshake (a slow handshake for certain); zero by default.
  void delay_raw_handshakes(std::chrono::milliseconds delay);

  // How many connections the main listener, and the resetting one, have accepted.
  std::size_t connections() const;
  std::size_t raw_connections() const;
  // Waits until the main listener has closed `count` connections in all: true, or false once a
  // minute has passed without that.
  bool wait_until_closed(std::size_t count) const;

  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests_to(std::string_view path) const;
  void clear_requests();

  // Lets every stalled request go (they then end their connection).
  void release_stalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Answers the device sign-in at once: the start gives code "UC-1" (polled every 2 s), and the
// first poll of the token answers `token_answer` (the shop's JSON for an approved sign-in).
void approve_device_sign_in(FakeShop& shop, std::string token_answer);

}  // namespace manager::testing
