// The two HTTP clients that start-up builds once: the API client for the shop's web API and the
// download client for product archives. Each is a fixed configuration; requests are made from it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace manager::shop {

inline constexpr const char* kUserAgent = "DarodeVevManager/0.2.38 (macOS)";

struct HttpClientConfig {
  std::string user_agent = kUserAgent;
  // From sending until the whole body is read; none means no limit.
  std::optional<std::chrono::seconds> total_timeout;
  std::optional<std::chrono::seconds> connect_timeout;
  // Counted afresh for every read of the body.
  std::optional<std::chrono::seconds> read_idle_timeout;
  // Plain http:// is refused unless the shop's own address uses it.
  bool allow_plain_http = false;
  // A certificate trusted besides the system's (tests, outside checks).
  std::optional<std::filesystem::path> extra_ca_file;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config) : config_(std::move(config)) {}
  const HttpClientConfig& config() const { return config_; }

 private:
  HttpClientConfig config_;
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
