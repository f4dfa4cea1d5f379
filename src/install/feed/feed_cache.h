// The last release-manifest answer per product, kept for a short while.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace manager::install {

struct FeedCacheEntry {
  std::string version;
  std::optional<std::uint64_t> size;
  std::chrono::steady_clock::time_point fetched;
};

}  // namespace manager::install
