// Kept-alive connections for every HTTPS request the Manager makes: shop calls, product downloads,
// the release feed and the self-update's feed and package.
//
// A request borrows a libcurl easy handle from the pool of its origin (scheme, host and port) and
// gives it back when it ends. The handle keeps its connection open in between, so the next request
// to that origin goes out on it without a new TCP connection or TLS handshake. Before reusing it
// libcurl checks that the server has not closed it, and a request whose reused connection dies
// before any answer arrives is sent again once on a fresh connection by libcurl itself, whatever its
// method. That is harmless for a GET, but a POST the server may already have acted on must not go
// twice (a device code exchanged twice, a report counted twice), so a request that is not safe to
// repeat never rides a kept connection: it opens one of its own and closes it after its answer,
// which libcurl never resends on. The handles of one trust setting also share libcurl's DNS and TLS
// session caches through a share handle, so a second handle to a known origin skips the lookup and
// resumes the TLS session, and a request on a connection of its own pays a short handshake only.
//
// Every socket the handles open is close-on-exec, so a program the Manager starts never inherits a
// connection to the shop (and never keeps one open after the Manager quits).
//
// The pool also gives a request its place among the calls to its origin and what is left of its
// total time limit after waiting for that place, so every caller words a limit that ran out alike.
//
// Why a pool of handles rather than one connection cache in the share handle: libcurl does not
// support sharing its connection cache between threads that run transfers at the same time, and
// each request here runs on a thread of its own. The DNS and TLS session caches are made to be
// shared that way (behind the locks given to the share handle).
//
// Why one pool per trust setting: the extra certificate (tests, the sample shop) is added through
// libcurl's TLS context callback, and libcurl 7.88 compares neither that callback nor what it adds
// when it matches a connection for reuse or a cached TLS session for resumption. A resumed session
// is not verified again, so a request that does not trust the extra certificate could otherwise ride
// on a connection, or resume a session, that only the extra certificate made trustworthy. Separate
// pools keep them apart whatever libcurl compares.
//
// Thread-safety: every member may be called from any thread; a Lease belongs to one thread at a
// time.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/result.h"

namespace manager::shop {

// libcurl's process-wide set-up, done once before the first handle; not thread-safe in libcurl, so
// everything that makes handles goes through here.
CURLcode curl_ready();

// How many short calls run at once to one origin; more wait for one of them to end and take its
// connection. A browser's handful: enough for everything the page asks at once, few enough that a
// burst of calls does not open a connection each.
inline constexpr std::size_t kCallsPerOrigin = 6;
// How many idle handles one pool keeps, across its origins; the least recently used goes first.
inline constexpr std::size_t kIdleHandles = 16;
// An idle handle older than this is let go with its connection: libcurl would not reuse a
// connection idle that long anyway (its default CURLOPT_MAXAGE_CONN, 118 s).
inline constexpr std::chrono::seconds kIdleLifetime{118};

// Whether a request waits its turn among the short calls of its origin: a request with a total time
// limit is a Call, one without is a Transfer.
enum class Lane {
  // A request with a time limit for the whole (the API calls, the feeds): counted against
  // kCallsPerOrigin, waiting for a turn within its own limit.
  Call,
  // A long transfer (a download to disk, the update package): it needs a connection of its own for
  // its whole length, so it never waits and is not counted; otherwise a few downloads would hold up
  // every call to the same shop.
  Transfer,
};

// Whether libcurl may send a request again by itself.
enum class Sending {
  // GET and HEAD: it may ride a kept connection and go again if that one dies before an answer.
  MayRepeat,
  // Anything else: sent at most once, on a connection of its own that is closed after the answer.
  Once,
};

// A limit as its texts name it: "20 s", or "1500 ms" when not whole seconds.
std::string duration_text(std::chrono::milliseconds limit);

class Connections : public std::enable_shared_from_this<Connections> {
 public:
  // The pool of the requests that trust the system's certificates and, when given, the certificate
  // in `extra_ca` besides. Every client with the same setting gets the same pool while any of them
  // lives.
  static std::shared_ptr<Connections> for_trust(const std::optional<std::filesystem::path>& extra_ca);

  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections();

  // A borrowed easy handle. Every option is the borrower's to set (the share handle stays
  // attached); giving it back clears them all, so nothing of one request (headers, a token, a
  // pointer into a finished stack frame) reaches the next.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // Empty when the caller gave up while waiting for a turn.
    explicit operator bool() const { return handle_ != nullptr; }
    CURL* handle() const { return handle_; }

    // The text for a transfer on this handle that ended with `code`, when that is the request's
    // total limit running out: libcurl would name only the phase it was in ("Connection timed out
    // after 127 milliseconds" after a long wait for a turn). None for any other ending.
    std::optional<std::string> total_limit_text(CURLcode code) const;

    // Readies the handle to send its request again on a fresh connection, within what is left of
    // the total limit. False when nothing is left of it.
    bool again_on_fresh_connection();

   private:
    friend class Connections;
    struct Limit {
      std::optional<std::chrono::milliseconds> total;
      std::chrono::steady_clock::time_point deadline;
      std::chrono::steady_clock::duration waited{};
    };
    Lease(std::shared_ptr<Connections> owner, CURL* handle, std::string origin, Lane lane, Limit limit);
    void give_back();

    std::shared_ptr<Connections> owner_;
    CURL* handle_ = nullptr;
    std::string origin_;  // empty: not pooled, cleaned up when given back
    Lane lane_ = Lane::Transfer;
    Limit limit_;
  };

  // A handle for a request to `url`, its libcurl time limit already set to what is left of
  // `total_limit` (counted from this call), its sockets close-on-exec, and for Sending::Once a
  // connection of its own. A request with a total limit is a Call: beyond kCallsPerOrigin it waits
  // for a turn until the limit runs out (a failure saying so) or until `give_up` answers true (an
  // empty lease); `give_up` is asked about once a second, on this thread, without the pool's lock.
  // A request without one is a Transfer and never waits.
  Result<Lease> take(std::string_view url, std::optional<std::chrono::milliseconds> total_limit, Sending sending,
                     const std::function<bool()>& give_up);

 private:
  struct Private {};

 public:
  Connections(Private, std::optional<std::filesystem::path> extra_ca);

 private:
  struct ShareFree {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };
  struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  using EasyPtr = std::unique_ptr<CURL, EasyFree>;
  using Clock = std::chrono::steady_clock;

  struct Idle {
    std::string origin;
    EasyPtr handle;
    Clock::time_point since;
  };

  static void lock_share(CURL* handle, curl_lock_data data, curl_lock_access access, void* user);
  static void unlock_share(CURL* handle, curl_lock_data data, void* user);

  EasyPtr fresh_handle() const;
  // Takes the idle handles past kIdleLifetime out of the pool, for the caller to let go of once it
  // no longer holds the lock (closing a connection may write to it).
  std::list<Idle> take_stale(Clock::time_point now);
  void give_back(CURL* handle, const std::string& origin, Lane lane);

  const std::optional<std::filesystem::path> extra_ca_;
  // One lock per kind of data libcurl keeps in the share handle, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::unique_ptr<CURLSH, ShareFree> share_;

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  // Most recently given back at the front.
  std::list<Idle> idle_;
  // Short calls running per origin.
  std::map<std::string, std::size_t, std::less<>> calls_;
};

}  // namespace manager::shop
