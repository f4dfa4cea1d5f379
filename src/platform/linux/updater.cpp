// The Linux self-updater service: the feed and the package come over HTTPS with libcurl.
#include "platform/linux/updater.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/linux/updater_parts.h"
#include "shop/connections.h"
#include "shop/http_client.h"

namespace manager::platform {
namespace {

using namespace std::chrono_literals;

// The package is read whole into memory to be verified, so it has a ceiling of its own, far above
// any real package (a few megabytes) and above the ceiling of answers, which a package may pass.
constexpr std::uint64_t kPackageCeiling = std::uint64_t{256} << 20;

// How long a request may take, and how much of it is held. The package download has no overall
// limit (it may be large and the line slow) but ends when nothing arrives for a while.
struct Limits {
  std::chrono::milliseconds connect;
  std::optional<std::chrono::milliseconds> total;
  std::chrono::seconds idle;
  std::uint64_t ceiling;
  std::string_view what;  // names the answer when it is past the ceiling
};
constexpr Limits kFeedLimits{20s, 30s, 30s, shop::kAnswerCeiling, "the update feed"};
constexpr Limits kDownloadLimits{20s, std::nullopt, 90s, kPackageCeiling, "the update package"};

using Chunk = std::function<void(std::string_view bytes, std::optional<std::uint64_t> total)>;

struct Transfer {
  CURL* handle = nullptr;
  const Chunk* on_chunk = nullptr;
  std::stop_token stop;
  std::uint64_t ceiling = 0;
  std::uint64_t taken = 0;
  // The answer's status was outside 200 to 299, so its body was not taken.
  bool refused = false;
  // The answer is larger than the ceiling: it was stopped at the first byte past it, or at once
  // when it said so.
  bool too_large = false;
};

bool success(long status) {
  return status >= 200 && status <= 299;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!success(status)) {
    t->refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  curl_off_t total = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  if (t->taken + length > t->ceiling || (total >= 0 && static_cast<std::uint64_t>(total) > t->ceiling)) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->taken += length;
  (*t->on_chunk)(std::string_view(data, length),
                 total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  return length;
}

// Called often while the transfer runs and about once a second while it waits.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                curl_off_t /*ulnow*/) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// The trusted extra certificate joins the store that libcurl already filled with the system's.
CURLcode add_extra_ca(CURL* /*handle*/, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// The transport's failure in a few words of its own, before libcurl's detail.
struct FailureWords {
  CURLcode code;
  std::string_view words;
};
constexpr FailureWords kFailureWords[] = {
    {CURLE_COULDNT_RESOLVE_HOST, "dns error"},
    {CURLE_COULDNT_RESOLVE_PROXY, "dns error"},
    {CURLE_COULDNT_CONNECT, "could not connect"},
    {CURLE_OPERATION_TIMEDOUT, "the request timed out"},
    {CURLE_ABORTED_BY_CALLBACK, "the request was abandoned"},
};

std::string transport_text(CURLcode code, const char* detail) {
  std::string_view words = "network error";
  for (const auto& w : kFailureWords) {
    if (w.code == code) words = w.words;
  }
  return fmt::format("{}: {}", words, detail[0] != '\0' ? detail : curl_easy_strerror(code));
}

class LinuxUpdater final : public Updater {
 public:
  // The feed and the package share kept-alive connections with the shop's calls that trust the
  // same certificates.
  explicit LinuxUpdater(UpdaterSettings settings)
      : settings_(std::move(settings)), connections_(shop::Connections::for_trust(settings_.extra_ca_file)) {
    if (settings_.extra_ca_file) extra_ca_ = settings_.extra_ca_file->string();
  }

  UpdateResult<std::optional<UpdateOffer>> check(std::stop_token stop) override {
    const std::string url = updater::fill_endpoint(settings_.endpoint, updater::architecture_word());
    std::string body;
    auto status =
        get(url, kFeedLimits, stop, [&](std::string_view bytes, std::optional<std::uint64_t>) { body += bytes; });
    if (!status) return status.error();
    if (!success(*status)) return stated(fmt::format("the update feed answered with status: {}", *status));
    auto release = updater::read_feed(body);
    if (!release) return stated(release.error());
    auto offered = updater::parse_semver(release->version);
    if (!offered) return stated(fmt::format("the update feed's version is {}", offered.error()));
    auto running = updater::parse_semver(settings_.current_version);
    if (!running) return stated(fmt::format("the running version is {}", running.error()));
    if (updater::compare(*offered, *running) <= 0) return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(UpdateOffer{release->version, std::move(release->notes), std::move(release->url),
                                                  std::move(release->signature)});
  }

  UpdateResult<UpdatePackage> download(const UpdateOffer& offer, const DownloadProgress& progress) override {
    std::string bytes;
    auto status = get(offer.url, kDownloadLimits, {}, [&](std::string_view chunk, std::optional<std::uint64_t> total) {
      bytes += chunk;
      if (progress) progress(chunk.size(), total);
    });
    if (!status) return status.error();
    if (!success(*status)) return stated(fmt::format("Download request failed with status: {}", *status));
    auto comment = updater::verify_minisign(settings_.pubkey, offer.signature, bytes);
    if (!comment) return UpdateError{UpdateFault::Signature, comment.error()};
    // A genuine signature of another release (an older one offered under a newer number) would put
    // back a version with its known flaws: only the release the signature names is installed.
    if (auto signed_as =
            updater::check_signed_release(*comment, settings_.product_name, offer.version, settings_.current_version);
        !signed_as) {
      return UpdateError{UpdateFault::Signature, signed_as.error()};
    }
    return UpdatePackage{offer.version, std::move(bytes)};
  }

  Status install(const UpdatePackage& package) override {
    if (!settings_.program_dir) return fail("no program folder is set up to receive updates");
    return updater::install_package(package.bytes, *settings_.program_dir);
  }

  Result<std::vector<std::filesystem::path>> remove_leftovers() override {
    if (!settings_.program_dir) return std::vector<std::filesystem::path>{};
    return updater::remove_leftovers(*settings_.program_dir);
  }

 private:
  static UpdateError stated(std::string text) { return UpdateError{UpdateFault::Stated, std::move(text)}; }
  static UpdateError unreachable(std::string text) { return UpdateError{UpdateFault::Unreachable, std::move(text)}; }

  // One GET over HTTPS, without redirects. Answers the final status; a body outside 200 to 299
  // is not taken, nor one past the limits' ceiling (a failure).
  UpdateResult<long> get(const std::string& url, const Limits& limits, std::stop_token stop,
                         const Chunk& on_chunk) const {
    auto lease = connections_->take(url, limits.total, shop::Sending::MayRepeat, [&] { return stop.stop_requested(); });
    if (!lease) return unreachable(fmt::format("network error: {}", lease.error()));
    if (!*lease) return unreachable(transport_text(CURLE_ABORTED_BY_CALLBACK, ""));
    CURL* h = lease->handle();
    Transfer t{h, &on_chunk, std::move(stop), limits.ceiling};
    char detail[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.idle.count()));
    if (!extra_ca_.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extra_ca_);
    }
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (t.too_large) return stated(fmt::format("{} is larger than {} MiB", limits.what, limits.ceiling >> 20));
    if (t.refused || (code == CURLE_OK && !success(status))) return status;
    if (code != CURLE_OK) return unreachable(lease->total_limit_text(code).value_or(transport_text(code, detail)));
    return status;
  }

  UpdaterSettings settings_;
  std::shared_ptr<shop::Connections> connections_;
  std::string extra_ca_;
};

}  // namespace

std::unique_ptr<Updater> make_updater(UpdaterSettings settings) {
  return std::make_unique<LinuxUpdater>(std::move(settings));
}

}  // namespace manager::platform
