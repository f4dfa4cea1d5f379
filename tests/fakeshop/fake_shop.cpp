#include "fake_shop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifndef FAKESHOP_CERT_DIR
#error "FAKESHOP_CERT_DIR names the folder of the test certificate"
#endif

namespace manager::testing {
namespace {

using namespace std::chrono_literals;

// No stall outlives this, so a test that forgets to let go still ends.
constexpr auto kLongestStall = 60s;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string cert_file() {
  return std::string(FAKESHOP_CERT_DIR) + "/fakeshop-cert.pem";
}
std::string key_file() {
  return std::string(FAKESHOP_CERT_DIR) + "/fakeshop-key.pem";
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A socket bound to 127.0.0.1 on a free port, listening.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A connection holds one of the server's threads for as long as it stays open, idle or not: enough
// threads for the clients' kept-alive connections (a handful per origin from the Manager, as many
// from a web view) with room for new ones.
constexpr std::size_t kServerThreads = 32;

// The server's queue of accepted connections: httplib's own thread pool, counting each connection
// as it is handed over (accepted) and as its task ends (closed).
class CountingQueue final : public httplib::TaskQueue {
 public:
  CountingQueue(std::mutex& mutex, std::condition_variable& changed, std::size_t& accepted, std::size_t& closed)
      : mutex_(mutex), changed_(changed), accepted_(accepted), closed_(closed), pool_(kServerThreads) {}

  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
    }
    pool_.enqueue([this, task = std::move(task)] {
      task();
      {
        std::lock_guard lock(mutex_);
        ++closed_;
      }
      changed_.notify_all();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::mutex& mutex_;
  std::condition_variable& changed_;
  std::size_t& accepted_;
  std::size_t& closed_;
  httplib::ThreadPool pool_;
};

// The request line of a request's head: method, target and path; an empty method when the head is
// not whole.
SeenRequest parse_request_head(const std::string& head) {
  SeenRequest request;
  if (head.find("\r\n\r\n") == std::string::npos) return request;
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  if (first != std::string::npos && second != std::string::npos) {
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    request.path = request.target.substr(0, request.target.find('?'));
  }
  return request;
}

}  // namespace

std::string SeenRequest::header(const std::string& name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

Behaviour answer(int status, std::string body) {
  Behaviour b;
  b.status = status;
  b.body = std::move(body);
  return b;
}

Behaviour answer_with(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers,
                      std::string content_type) {
  Behaviour b = answer(status, std::move(body));
  b.headers = std::move(headers);
  b.content_type = std::move(content_type);
  return b;
}

Behaviour stall_before_headers() {
  Behaviour b;
  b.kind = Behaviour::Kind::StallBeforeHeaders;
  return b;
}

Behaviour stall_mid_body(std::string prefix, std::size_t declared_length, int status) {
  Behaviour b = answer(status, std::move(prefix));
  b.kind = Behaviour::Kind::StallMidBody;
  b.declared_length = declared_length;
  b.content_type = "application/octet-stream";
  return b;
}

Behaviour truncate_body(std::string prefix, std::size_t declared_length, int status) {
  Behaviour b = stall_mid_body(std::move(prefix), declared_length, status);
  b.kind = Behaviour::Kind::Truncate;
  return b;
}

Behaviour trickle(std::string body, std::size_t pieces, int gap_ms) {
  Behaviour b = answer(200, std::move(body));
  b.kind = Behaviour::Kind::Trickle;
  b.content_type = "application/octet-stream";
  b.pieces = pieces == 0 ? 1 : pieces;
  b.gap_ms = gap_ms;
  return b;
}

Behaviour chunked(std::string body, int status) {
  Behaviour b = answer(status, std::move(body));
  b.kind = Behaviour::Kind::Chunked;
  return b;
}

Behaviour file_body(std::filesystem::path path, std::string content_type,
                    std::shared_ptr<const std::atomic<std::uint64_t>> bytes_per_second) {
  Behaviour b;
  b.kind = Behaviour::Kind::File;
  b.file = std::move(path);
  b.content_type = std::move(content_type);
  b.bytes_per_second = std::move(bytes_per_second);
  return b;
}

Behaviour redirect(int status, std::string location) {
  return answer_with(status, {}, {{"Location", std::move(location)}}, "text/plain");
}

struct FakeShop::Impl {
  explicit Impl(const ServerOptions& options)
      : transport(options.transport),
        cert(options.cert_file ? options.cert_file->string() : cert_file()),
        key(options.key_file ? options.key_file->string() : key_file()),
        server(transport == Transport::Https ? std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())
                                             : std::make_unique<httplib::Server>()) {}

  Transport transport;
  std::string cert;
  std::string key;
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable released_cv;
  // Each release_stalls() lets go of the stalls begun before it; stopping lets go of all.
  std::uint64_t releases = 0;
  bool stopped = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::pair<std::string, std::string>, Route> prefix_routes;
  // What the resetting listener writes per path, and what it does next.
  struct RawAnswer {
    enum class Then { Reset, Close, DropNext };
    std::string bytes;
    Then then = Then::Reset;
  };
  std::map<std::string, RawAnswer> raw_answers;
  std::chrono::milliseconds handshake_delay{0};
  std::vector<SeenRequest> seen;
  // Connections accepted and closed by the main listener (guarded by `mutex`, told by
  // `released_cv`), and accepted by the resetting one.
  std::size_t accepted = 0;
  std::size_t closed = 0;
  std::size_t raw_accepted = 0;

  // The resetting listener.
  std::unique_ptr<SSL_CTX, SslCtxFree> raw_ctx;
  int raw_fd = -1;
  int raw_port = 0;
  std::atomic<bool> stopping{false};
  std::thread raw_thread;
  // One thread per connection of the resetting listener, so that a connection it keeps waiting
  // for its next request holds up no other (joined when the shop stops).
  std::vector<std::thread> raw_connection_threads;

  void record(SeenRequest request) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(request));
  }

  // Waits until release_stalls() or the shop stops; bounded in any case.
  void wait_for_release() {
    std::unique_lock lock(mutex);
    const std::uint64_t begun = releases;
    released_cv.wait_for(lock, kLongestStall, [&] { return stopped || releases != begun; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen_request;
    seen_request.method = req.method;
    seen_request.path = req.path;
    seen_request.target = req.target;
    seen_request.body = req.body;
    for (const auto& [name, value] : req.headers) seen_request.headers.emplace(lower(name), value);
    Route route;
    {
      std::lock_guard lock(mutex);
      const auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        route = it->second;
      } else {
        std::size_t longest = 0;
        for (const auto& [where, candidate] : prefix_routes) {
          if (where.first == req.method && req.path.starts_with(where.second) && where.second.size() >= longest) {
            longest = where.second.size();
            route = candidate;
          }
        }
      }
    }
    record(seen_request);
    if (!route) {
      res.status = 404;
      return;
    }
    const Behaviour b = route(seen_request);
    res.status = b.status;
    for (const auto& [name, value] : b.headers) res.set_header(name, value);
    switch (b.kind) {
      case Behaviour::Kind::Answer: res.set_content(b.body, b.content_type); return;
      case Behaviour::Kind::StallBeforeHeaders:
        wait_for_release();
        res.status = 500;
        return;
      case Behaviour::Kind::StallMidBody:
      case Behaviour::Kind::Truncate: {
        const bool stall = b.kind == Behaviour::Kind::StallMidBody;
        res.set_content_provider(
            b.declared_length, b.content_type,
            [this, prefix = b.body, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset == 0 && !prefix.empty()) sink.write(prefix.data(), prefix.size());
              if (stall) wait_for_release();
              return false;  // ends the connection with the body unfinished
            });
        return;
      }
      case Behaviour::Kind::Chunked:
        res.set_chunked_content_provider(b.content_type, [body = b.body](std::size_t offset, httplib::DataSink& sink) {
          if (offset < body.size()) {
            sink.write(body.data() + offset, std::min<std::size_t>(body.size() - offset, 4096));
          } else {
            sink.done();
          }
          return true;
        });
        return;
      case Behaviour::Kind::File: serve_file(b, res); return;
      case Behaviour::Kind::Trickle: {
        const std::size_t piece = (b.body.size() + b.pieces - 1) / b.pieces;
        res.set_content_provider(
            b.body.size(), b.content_type,
            [this, body = b.body, piece, gap = b.gap_ms](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              std::unique_lock lock(mutex);
              if (released_cv.wait_for(lock, std::chrono::milliseconds(gap), [&] { return stopped; })) return false;
              lock.unlock();
              const std::size_t n = std::min(piece, body.size() - offset);
              return sink.write(body.data() + offset, n);
            });
        return;
      }
    }
  }

  // Streams a file from disk in pieces, so that a large one is never held in memory; with a rate,
  // each piece is followed by the silence that keeps to it (cut short when the shop stops).
  void serve_file(const Behaviour& b, httplib::Response& res) {
    const int fd = ::open(b.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      res.status = 404;
      res.set_content("", "text/plain");
      return;
    }
    auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
      ::close(*f);
      delete f;
    });
    res.set_content_provider(
        static_cast<std::size_t>(st.st_size), b.content_type,
        [this, file, rate = b.bytes_per_second](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const std::uint64_t per_second = rate ? rate->load() : 0;
          // About ten pieces a second when paced, so that a rate change or a client that goes away
          // is noticed quickly.
          std::size_t piece = 256 * 1024;
          if (per_second > 0) piece = static_cast<std::size_t>(std::clamp<std::uint64_t>(per_second / 10, 1024, piece));
          std::string buffer(std::min(piece, length), '\0');
          const ssize_t n = ::pread(*file, buffer.data(), buffer.size(), static_cast<off_t>(offset));
          if (n <= 0) return false;
          if (!sink.write(buffer.data(), static_cast<std::size_t>(n))) return false;
          if (per_second > 0) {
            const auto pause = std::chrono::microseconds(
                static_cast<std::int64_t>(static_cast<std::uint64_t>(n) * 1'000'000 / per_second));
            std::unique_lock lock(mutex);
            if (released_cv.wait_for(lock, pause, [&] { return stopped; })) return false;
          }
          return true;
        });
  }

  // The resetting listener's connections are non-blocking, and every wait on one is for its event:
  // bytes or room to write, the peer closing, or the shop stopping (bounded by kLongestStall). No
  // wait has a clock of its own that a slow client could outrun, so what a test sees never depends
  // on how quickly a loaded machine runs the client.
  void serve_raw_connection(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
      // The client's hello waits unanswered in the socket meanwhile.
      std::unique_lock lock(mutex);
      released_cv.wait_for(lock, handshake_delay, [&] { return stopped; });
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(raw_ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (ssl_call(fd, ssl.get(), [&] { return SSL_accept(ssl.get()); }) == 1) {
      SeenRequest request = read_request_head(fd, ssl.get());
      RawAnswer answer;
      {
        std::lock_guard lock(mutex);
        const auto it = raw_answers.find(request.path);
        if (it != raw_answers.end()) answer = it->second;
      }
      record(std::move(request));
      if (!answer.bytes.empty()) {
        ssl_call(fd, ssl.get(),
                 [&] { return SSL_write(ssl.get(), answer.bytes.data(), static_cast<int>(answer.bytes.size())); });
      }
      if (answer.then == RawAnswer::Then::Close) {
        SSL_shutdown(ssl.get());
        ::close(fd);
        return;
      }
      if (answer.then == RawAnswer::Then::DropNext && wait_for(fd, POLLIN)) {
        SeenRequest next = read_request_head(fd, ssl.get());
        if (!next.method.empty()) record(std::move(next));
      }
      // Let the peer take in what was written, so the reset cuts exactly there.
      for (int i = 0; i < 2000; ++i) {
        int unsent = 0;
        if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }

  // Runs a TLS step on a non-blocking connection until it is done or fails, waiting for what it
  // asks for in between; answers the step's last result.
  template <class Step>
  int ssl_call(int fd, SSL* ssl, Step step) const {
    while (true) {
      const int result = step();
      if (result > 0) return result;
      const int reason = SSL_get_error(ssl, result);
      if (reason == SSL_ERROR_WANT_READ && wait_for(fd, POLLIN)) continue;
      if (reason == SSL_ERROR_WANT_WRITE && wait_for(fd, POLLOUT)) continue;
      return result;
    }
  }

  // Reads one request's head; an empty method when none came whole before the peer closed.
  SeenRequest read_request_head(int fd, SSL* ssl) const {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = ssl_call(fd, ssl, [&] { return SSL_read(ssl, buffer, sizeof buffer); });
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return parse_request_head(head);
  }

  // Waits until the connection is ready for `events` (or the peer closed it); false when the shop
  // stops first, or after kLongestStall.
  bool wait_for(int fd, short events) const {
    const auto until = std::chrono::steady_clock::now() + kLongestStall;
    while (!stopping.load() && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void run_raw() {
    while (!stopping.load()) {
      pollfd p{raw_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(raw_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex);
        ++raw_accepted;
      }
      raw_connection_threads.emplace_back([this, fd] { serve_raw_connection(fd); });
    }
    for (auto& served : raw_connection_threads) served.join();
  }
};

namespace {
ServerOptions options_for(Transport transport) {
  ServerOptions options;
  options.transport = transport;
  return options;
}
}  // namespace

FakeShop::FakeShop(Transport transport) : FakeShop(options_for(transport)) {}

FakeShop::FakeShop(const ServerOptions& options) : impl_(std::make_unique<Impl>(options)) {
  Impl& i = *impl_;
  if (!i.server->is_valid()) throw std::runtime_error("the shop's certificate could not be loaded");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  i.server->Get(".*", handler);
  i.server->Post(".*", handler);
  i.server->Put(".*", handler);
  i.server->Delete(".*", handler);
  i.server->set_keep_alive_max_count(options.keep_alive_requests);
  i.server->set_keep_alive_timeout(options.keep_alive_idle.count());
  // The library's own limits on a client's handshake, request and reading of the answer (5 s each)
  // are clocks that a loaded machine's client can outrun: the shop would drop a connection that
  // was merely slow, and the test would see a failure of the shop's making. It waits for the
  // client's bytes, or for the client to close, instead; kLongestStall only keeps a lost client
  // from holding a thread for ever.
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(kLongestStall).count();
  i.server->set_read_timeout(longest, 0);
  i.server->set_write_timeout(longest, 0);
  i.server->new_task_queue = [&i] { return new CountingQueue(i.mutex, i.released_cv, i.accepted, i.closed); };
  // The library's default shares a port that another process already holds (SO_REUSEPORT); a
  // shop asked for a taken port must fail instead of splitting its connections with a stranger.
  i.server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (options.port == 0) {
    i.port = i.server->bind_to_any_port("127.0.0.1");
  } else if (i.server->bind_to_port("127.0.0.1", options.port)) {
    i.port = options.port;
  }
  if (i.port <= 0) {
    throw std::runtime_error(options.port == 0 ? "the shop could not listen"
                                               : "port " + std::to_string(options.port) + " is taken");
  }
  // The socket listens from here on; connections wait in its queue until the loop takes them.
  i.thread = std::thread([&i] { i.server->listen_after_bind(); });
  // A stop that comes before the loop runs is ignored by the server, and its thread would never
  // end; so the shop is ready only once the loop runs.
  while (!i.server->is_running()) std::this_thread::yield();

  if (!options.resetting_listener) return;
  i.raw_ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!i.raw_ctx || SSL_CTX_use_certificate_chain_file(i.raw_ctx.get(), i.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(i.raw_ctx.get(), i.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("the resetting listener's certificate could not be loaded");
  }
  i.raw_fd = listen_on_loopback(i.raw_port);
  i.raw_thread = std::thread([&i] { i.run_raw(); });
}

FakeShop::~FakeShop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
  }
  impl_->released_cv.notify_all();
  impl_->stopping.store(true);
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->raw_thread.joinable()) impl_->raw_thread.join();
  if (impl_->raw_fd >= 0) ::close(impl_->raw_fd);
}

std::string FakeShop::base_url() const {
  return (impl_->transport == Transport::Https ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(impl_->port);
}
std::string FakeShop::raw_base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->raw_port);
}
std::string FakeShop::ca_file() {
  return cert_file();
}

void FakeShop::on(const std::string& method, const std::string& path, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(route);
}

void FakeShop::on(const std::string& method, const std::string& path, Behaviour fixed) {
  on(method, path, [fixed = std::move(fixed)](const SeenRequest&) { return fixed; });
}

void FakeShop::on_prefix(const std::string& method, const std::string& prefix, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->prefix_routes[{method, prefix}] = std::move(route);
}

void FakeShop::reset_after(const std::string& path, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->raw_answers[path] = Impl::RawAnswer{std::move(bytes), Impl::RawAnswer::Then::Reset};
}

void FakeShop::answer_raw(const std::string& path, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->raw_answers[path] = Impl::RawAnswer{std::move(bytes), Impl::RawAnswer::Then::Close};
}

void FakeShop::answer_raw_then_drop_next(const std::string& path, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->raw_answers[path] = Impl::RawAnswer{std::move(bytes), Impl::RawAnswer::Then::DropNext};
}

std::size_t FakeShop::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeShop::raw_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->raw_accepted;
}

bool FakeShop::wait_until_closed(std::size_t count) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->released_cv.wait_for(lock, kLongestStall, [&] { return impl_->closed >= count; });
}

void FakeShop::delay_raw_handshakes(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->handshake_delay = delay;
}

std::vector<SeenRequest> FakeShop::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<SeenRequest> FakeShop::requests_to(std::string_view path) const {
  std::vector<SeenRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeShop::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

void FakeShop::release_stalls() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releases;
  }
  impl_->released_cv.notify_all();
}

void approve_device_sign_in(FakeShop& shop, std::string token_answer) {
  shop.on("POST", "/api/desktop/auth/start",
          answer(200, R"({"device_code":"dc","user_code":"UC-1","verify_url":")" + shop.base_url() +
                          R"(/activate","interval":2,"expires_in":900})"));
  shop.on("POST", "/api/desktop/auth/token", answer(200, std::move(token_answer)));
}

}  // namespace manager::testing
