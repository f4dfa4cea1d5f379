#include "shop/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "lib/util.h"
#include "shop/connections.h"

namespace manager::shop {
namespace {

using Clock = std::chrono::steady_clock;

struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using ListPtr = std::unique_ptr<curl_slist, ListFree>;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Header values lose the blanks and line ends around them.
std::string_view trim_blanks(std::string_view text) {
  return manager::trim(text, " \t\r\n");
}

// What the callbacks of one transfer share. Lives on the stack of stream() for the transfer.
struct Transfer {
  CURL* handle = nullptr;
  const HttpClientConfig* config = nullptr;
  const std::function<Step(const Head&)>* on_head = nullptr;
  const std::function<Step(std::span<const char>)>* on_chunk = nullptr;
  const std::function<bool()>* abandon = nullptr;
  Head head;
  bool answered = false;
  bool stopped = false;
  bool idle_expired = false;
  // Set once the connection stands (TLS included); until then only the connect limit applies, so
  // loading certificates, connecting and the handshake never count as silence.
  bool connected = false;
  // Set by the first byte of an answer (an interim one included).
  bool heard = false;
  Clock::time_point last_activity;
};

// The endings of a transfer whose connection broke under it: a send or read that failed, a close
// with nothing or with part of the answer, a stream the server reset. Met on a connection that
// stood, they mean the server was reached and the answer never came whole.
constexpr CURLcode kBrokenConnection[] = {CURLE_SEND_ERROR,   CURLE_RECV_ERROR, CURLE_GOT_NOTHING,
                                          CURLE_PARTIAL_FILE, CURLE_HTTP2,      CURLE_HTTP2_STREAM};

bool broken_connection(CURLcode code) {
  return std::find(std::begin(kBrokenConnection), std::end(kBrokenConnection), code) != std::end(kBrokenConnection);
}

// The trusted extra certificate joins the store that libcurl already filled with the system's.
CURLcode add_extra_ca(CURL* /*handle*/, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Each header line of each answer arrives here, the status line first and an empty line last.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t->last_activity = Clock::now();
  t->heard = true;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 1xx, say): forget the headers of the one before.
    t->head = Head{};
    return length;
  }
  if (!trim_blanks(line).empty()) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->head.headers.emplace_back(lower(trim_blanks(line.substr(0, colon))),
                                   std::string(trim_blanks(line.substr(colon + 1))));
    }
    return length;
  }
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim answer; the final one follows
  t->head.status = static_cast<std::uint16_t>(status);
  curl_off_t stated = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated);
  if (stated >= 0) t->head.content_length = static_cast<std::uint64_t>(stated);
  t->answered = true;
  if ((*t->on_head)(t->head) == Step::Stop) {
    t->stopped = true;
    return 0;  // anything but `length` ends the transfer
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t->last_activity = Clock::now();
  if ((*t->on_chunk)(std::span<const char>(data, length)) == Step::Stop) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Called once the connection stands, TLS handshake done, before the request goes out: the idle
// clock starts here, so the connect limit alone governs connecting.
int on_connected(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/, int /*local_port*/) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Called often while the transfer runs, and about once a second while nothing arrives.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                curl_off_t /*ulnow*/) {
  auto* t = static_cast<Transfer*>(user);
  if (t->abandon != nullptr && *t->abandon && (*t->abandon)()) {
    t->stopped = true;
    return 1;
  }
  const auto& limit = t->config->read_idle_timeout;
  if (limit && t->connected && Clock::now() - t->last_activity > *limit) {
    t->idle_expired = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string answer_too_large_text() {
  return fmt::format("the answer is larger than {} MiB", kAnswerCeiling >> 20);
}

std::string broke_before_answer_text(std::string_view server) {
  return fmt::format("the connection to {} broke before it answered", server);
}

std::string broke_mid_answer_text(std::string_view server) {
  return fmt::format("the connection to {} broke before the whole answer arrived", server);
}

HttpClient::HttpClient(HttpClientConfig config)
    : config_(std::move(config)), connections_(Connections::for_trust(config_.extra_ca_file)) {}

StreamEnd HttpClient::stream(const Request& request, const std::function<Step(const Head&)>& on_head,
                             const std::function<Step(std::span<const char>)>& on_chunk) const {
  StreamEnd end;
  if (const CURLcode init = curl_ready(); init != CURLE_OK) {
    end.error = curl_easy_strerror(init);
    return end;
  }
  // Only a GET may ride a kept connection, which libcurl resends on when it dies before an answer.
  const Sending sending = request.method == Method::Get ? Sending::MayRepeat : Sending::Once;
  auto lease = connections_->take(request.url, config_.total_timeout, sending, request.abandon);
  if (!lease) {
    end.error = lease.error();
    return end;
  }
  if (!*lease) {
    end.stopped = true;  // abandoned while it waited for a turn
    return end;
  }
  CURL* h = lease->handle();
  Transfer t;
  t.handle = h;
  t.config = &config_;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  t.abandon = &request.abandon;

  curl_slist* list = nullptr;
  auto add_header = [&](const std::string& line) {
    // On failure libcurl leaves the list as it was.
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  if (request.bearer_token) add_header("authorization: Bearer " + *request.bearer_token);
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  add_header("Expect:");
  const ListPtr headers(list);

  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string extra_ca = config_.extra_ca_file ? config_.extra_ca_file->string() : std::string();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, config_.allow_plain_http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, config_.read_idle_timeout || request.abandon ? 0L : 1L);
  if (config_.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout->count()));
  }
  if (config_.extra_ca_file) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extra_ca);
  }
  if (request.method == Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode code = curl_easy_perform(h);
  // No new connection was made, so the request went out on a kept one, which broke before a byte
  // of the answer came: the server closed it just as the request arrived. libcurl resends on a
  // fresh connection itself when it sees that in time; when it did and that one broke too, a
  // connection was made, and the failure stands.
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  if (sending == Sending::MayRepeat && broken_connection(code) && t.connected && !t.heard && !t.stopped &&
      connects == 0 && lease->again_on_fresh_connection()) {
    t.connected = false;
    t.idle_expired = false;
    error_text[0] = '\0';
    code = curl_easy_perform(h);
  }
  end.answered = t.answered;
  end.stopped = t.stopped;
  end.head = std::move(t.head);
  if (t.stopped) return end;
  if (code == CURLE_OK) {
    // libcurl ends a transfer without an error when the server closes the connection in good order
    // partway through the head (after the status line, say). Nothing was answered, yet the server
    // was reached: the same as the same bytes followed by a reset.
    if (!t.answered) end.error = broke_before_answer_text(request.server);
    return end;
  }
  if (auto ran_out = lease->total_limit_text(code)) {
    end.error = std::move(*ran_out);
  } else if (t.idle_expired) {
    end.error =
        fmt::format("nothing arrived from {} for {}", request.server, duration_text(*config_.read_idle_timeout));
  } else if (t.connected && broken_connection(code)) {
    end.error = t.answered ? broke_mid_answer_text(request.server) : broke_before_answer_text(request.server);
  } else if (error_text[0] != '\0') {
    end.error = error_text;
  } else {
    end.error = curl_easy_strerror(code);
  }
  return end;
}

Step AnswerCollector::head(const Head& head) {
  too_large_ = head.content_length && *head.content_length > kAnswerCeiling;
  return too_large_ ? Step::Stop : Step::Continue;
}

Step AnswerCollector::chunk(std::span<const char> bytes) {
  if (body_.size() + bytes.size() > kAnswerCeiling) {
    too_large_ = true;
    body_ = std::string();
    return Step::Stop;
  }
  body_.append(bytes.data(), bytes.size());
  return Step::Continue;
}

Result<Response> HttpClient::send(const Request& request) const {
  AnswerCollector collector;
  const StreamEnd end = stream(
      request, [&](const Head& head) { return collector.head(head); },
      [&](std::span<const char> chunk) { return collector.chunk(chunk); });
  if (!end.answered) return fail(end.error.value_or("no answer"));
  Response response;
  response.head = end.head;
  response.body = collector.take_body();
  response.body_error = collector.too_large() ? std::optional(answer_too_large_text()) : end.error;
  return response;
}

}  // namespace manager::shop
