#include "shop/connections.h"

#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace manager::shop {
namespace {

using namespace std::chrono_literals;

// A wait for a turn shorter than this is not worth naming in a text.
constexpr auto kNamedWait = 100ms;

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};

// "scheme://host:port" of an absolute URL, the port always written; empty when it does not parse.
std::string origin_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) return {};
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  std::string origin;
  for (const auto& [part, flags, after] : {std::tuple{CURLUPART_SCHEME, 0u, "://"}, std::tuple{CURLUPART_HOST, 0u, ":"},
                                           std::tuple{CURLUPART_PORT, unsigned{CURLU_DEFAULT_PORT}, ""}}) {
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), part, &raw, flags) != CURLUE_OK) return {};
    const std::unique_ptr<char, TextFree> value(raw);
    origin += value.get();
    origin += after;
  }
  return origin;
}

std::string trust_key(const std::optional<std::filesystem::path>& extra_ca) {
  // A path cannot be empty, so the empty key is the system's certificates alone.
  return extra_ca ? extra_ca->string() : std::string();
}

// libcurl opens its sockets without close-on-exec. Asking for it in the same call that opens the
// socket leaves no moment in which a program started from another thread could inherit it.
curl_socket_t open_close_on_exec(void* /*user*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string ran_out_waiting_text(std::chrono::milliseconds total) {
  return fmt::format("the request timed out: its total limit of {} ran out waiting for a free connection to the server",
                     duration_text(total));
}

// libcurl's limit for the rest of a transfer that must end by `deadline`: what is left, rounded up
// so that libcurl's limit never ends before the deadline (total_limit_text tells the two apart by
// it); libcurl takes 0 as "no limit".
void set_time_left(CURL* handle, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
}

}  // namespace

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

CURLcode curl_ready() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

std::shared_ptr<Connections> Connections::for_trust(const std::optional<std::filesystem::path>& extra_ca) {
  // Never destroyed, so that a client made or dropped while the process ends finds it whole.
  static auto* lock = new std::mutex;
  static auto* pools = new std::map<std::string, std::weak_ptr<Connections>>;
  curl_ready();
  std::lock_guard guard(*lock);
  std::erase_if(*pools, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*pools)[trust_key(extra_ca)];
  if (auto existing = slot.lock()) return existing;
  auto made = std::make_shared<Connections>(Private{}, extra_ca);
  slot = made;
  return made;
}

Connections::Connections(Private, std::optional<std::filesystem::path> extra_ca)
    : extra_ca_(std::move(extra_ca)), share_(curl_share_init()) {
  if (!share_) return;  // every handle then keeps its own caches; requests work all the same
  CURLSH* s = share_.get();
  curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(s, CURLSHOPT_USERDATA, this);
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Connections::~Connections() {
  // The handles go before the share handle they use; no lease is out (each holds the pool).
  idle_.clear();
  share_.reset();
}

void Connections::lock_share(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
  auto* self = static_cast<Connections*>(user);
  self->share_locks_.at(static_cast<std::size_t>(data)).lock();
}

void Connections::unlock_share(CURL* /*handle*/, curl_lock_data data, void* user) {
  auto* self = static_cast<Connections*>(user);
  self->share_locks_.at(static_cast<std::size_t>(data)).unlock();
}

Connections::EasyPtr Connections::fresh_handle() const {
  EasyPtr handle(curl_easy_init());
  if (handle && share_) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_.get());
  return handle;
}

std::list<Connections::Idle> Connections::take_stale(Clock::time_point now) {
  std::list<Idle> stale;
  for (auto it = idle_.begin(); it != idle_.end();) {
    const auto next = std::next(it);
    if (now - it->since > kIdleLifetime) stale.splice(stale.end(), idle_, it);
    it = next;
  }
  return stale;
}

Result<Connections::Lease> Connections::take(std::string_view url, std::optional<std::chrono::milliseconds> total_limit,
                                             Sending sending, const std::function<bool()>& give_up) {
  const auto asked = Clock::now();
  const Lane lane = total_limit ? Lane::Call : Lane::Transfer;
  std::optional<Clock::time_point> deadline;
  if (total_limit) deadline = asked + *total_limit;
  std::string origin = origin_of(url);
  EasyPtr handle;
  std::list<Idle> stale;  // let go of after the lock, below
  {
    std::unique_lock lock(mutex_);
    stale = take_stale(Clock::now());
    if (lane == Lane::Call && !origin.empty()) {
      while (calls_[origin] >= kCallsPerOrigin) {
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return fail(ran_out_waiting_text(*total_limit));
        auto until = now + std::chrono::seconds(1);
        if (deadline) until = std::min(until, *deadline);
        turn_.wait_until(lock, until);
        if (give_up && calls_[origin] >= kCallsPerOrigin) {
          lock.unlock();
          const bool leave = give_up();
          lock.lock();
          if (leave) return Lease();
        }
      }
      ++calls_[origin];
    }
    if (!origin.empty()) {
      const auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.origin == origin; });
      if (it != idle_.end()) {
        handle = std::move(it->handle);
        idle_.erase(it);
      }
    }
  }
  if (!handle) handle = fresh_handle();
  if (!handle) {
    if (lane == Lane::Call && !origin.empty()) give_back(nullptr, origin, lane);
    return fail("the HTTP library could not start a request");
  }
  Lease::Limit limit{total_limit, deadline.value_or(asked), Clock::now() - asked};
  CURL* h = handle.get();
  // Set on every lease: giving a handle back resets all of its options.
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec);
  // A transfer abandoned or timed out while its name lookup runs ends at once, leaving the lookup's
  // thread to finish (and free itself) on its own; otherwise libcurl joins it first, and a lookup
  // that hangs would hold a cancelled download for as long as the system's resolver takes.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  if (sending == Sending::Once) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (deadline) set_time_left(h, *deadline);
  return Lease(shared_from_this(), handle.release(), std::move(origin), lane, limit);
}

void Connections::give_back(CURL* handle, const std::string& origin, Lane lane) {
  EasyPtr owned(handle);
  // Nothing of the last request stays set; the connection, the share and the caches stay.
  if (owned) curl_easy_reset(owned.get());
  EasyPtr dropped;
  {
    std::lock_guard lock(mutex_);
    if (lane == Lane::Call && !origin.empty()) {
      if (auto it = calls_.find(origin); it != calls_.end() && --it->second == 0) calls_.erase(it);
    }
    if (owned && !origin.empty()) {
      idle_.push_front(Idle{origin, std::move(owned), Clock::now()});
      if (idle_.size() > kIdleHandles) {
        dropped = std::move(idle_.back().handle);
        idle_.pop_back();
      }
    }
  }
  turn_.notify_all();
  // `dropped` and an unpooled `owned` close their connections here, outside the lock.
}

Connections::Lease::Lease(std::shared_ptr<Connections> owner, CURL* handle, std::string origin, Lane lane, Limit limit)
    : owner_(std::move(owner)), handle_(handle), origin_(std::move(origin)), lane_(lane), limit_(limit) {}

Connections::Lease::Lease(Lease&& other) noexcept
    : owner_(std::move(other.owner_)),
      handle_(std::exchange(other.handle_, nullptr)),
      origin_(std::move(other.origin_)),
      lane_(other.lane_),
      limit_(other.limit_) {}

Connections::Lease& Connections::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::move(other.owner_);
    handle_ = std::exchange(other.handle_, nullptr);
    origin_ = std::move(other.origin_);
    lane_ = other.lane_;
    limit_ = other.limit_;
  }
  return *this;
}

std::optional<std::string> Connections::Lease::total_limit_text(CURLcode code) const {
  // libcurl's own limit was set to end no earlier than the deadline, so a timeout before it is
  // another limit's (the connect limit of a client that has one).
  if (code != CURLE_OPERATION_TIMEDOUT || !limit_.total || Clock::now() < limit_.deadline) return std::nullopt;
  std::string text = fmt::format("the request timed out: its total limit of {} ran out", duration_text(*limit_.total));
  if (limit_.waited >= kNamedWait) {
    const auto waited = std::chrono::duration_cast<std::chrono::duration<double>>(limit_.waited);
    text += fmt::format(", {:.1f} s of it waiting for a free connection to the server", waited.count());
  }
  return text;
}

bool Connections::Lease::again_on_fresh_connection() {
  if (handle_ == nullptr) return false;
  if (limit_.total) {
    if (Clock::now() >= limit_.deadline) return false;
    set_time_left(handle_, limit_.deadline);
  }
  curl_easy_setopt(handle_, CURLOPT_FRESH_CONNECT, 1L);
  return true;
}

Connections::Lease::~Lease() {
  give_back();
}

void Connections::Lease::give_back() {
  if (owner_ && handle_ != nullptr) owner_->give_back(std::exchange(handle_, nullptr), origin_, lane_);
  owner_.reset();
}

}  // namespace manager::shop
