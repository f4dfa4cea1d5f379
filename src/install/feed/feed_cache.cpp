#include "install/feed/feed_cache.h"

#include <map>

#include "lib/app_state.h"

namespace manager::install {

void feed_cache_put(AppState& state, const std::string& slug, std::string version, std::optional<std::uint64_t> size,
                    std::chrono::steady_clock::time_point fetched) {
  state.feed_cache.with([&](std::map<std::string, FeedCacheEntry>& cache) {
    const auto it = cache.find(slug);
    // Two askers may finish out of order; the newer answer wins whichever stores last.
    if (it != cache.end() && it->second.fetched > fetched) return;
    cache.insert_or_assign(slug, FeedCacheEntry{std::move(version), size, fetched});
  });
}

std::optional<FeedCacheEntry> feed_cache_get(AppState& state, std::string_view slug, std::int64_t max_age_seconds) {
  using Clock = std::chrono::steady_clock;
  // Beyond what the clock's duration can hold, every age qualifies (and the conversion would
  // overflow).
  constexpr auto longest = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  const auto now = Clock::now();
  return state.feed_cache.with(
      [&](const std::map<std::string, FeedCacheEntry>& cache) -> std::optional<FeedCacheEntry> {
        const auto it = cache.find(std::string(slug));
        if (it == cache.end()) return std::nullopt;
        if (max_age_seconds < longest && now - it->second.fetched > std::chrono::seconds(max_age_seconds)) {
          return std::nullopt;
        }
        return it->second;
      });
}

}  // namespace manager::install
