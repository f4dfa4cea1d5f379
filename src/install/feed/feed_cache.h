// The last release-manifest answer per product, kept for a short while so that the page's status
// questions and install plans do not ask the maker's server each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace manager {
struct AppState;
}

namespace manager::install {

struct FeedCacheEntry {
  std::string version;
  std::optional<std::uint64_t> size;
  std::chrono::steady_clock::time_point fetched;
};

// How old an answer may be for `app_status` and the install plan to use it without asking again.
inline constexpr std::int64_t kFeedFreshSeconds = 600;
// Asks for an answer of any age.
inline constexpr std::int64_t kFeedAnyAge = std::numeric_limits<std::int64_t>::max();

// Stores the answer unless the cache already holds one for the slug that was fetched later.
void feed_cache_put(AppState& state, const std::string& slug, std::string version, std::optional<std::uint64_t> size,
                    std::chrono::steady_clock::time_point fetched);

// The slug's answer when at most `max_age_seconds` have passed since it was fetched.
std::optional<FeedCacheEntry> feed_cache_get(AppState& state, std::string_view slug, std::int64_t max_age_seconds);

}  // namespace manager::install
