// The archive unpacker: checks a verified product archive (a zip) and extracts it into a staging
// folder inside its destination, for placement (install/placement) to move into place.
//
// Nothing is written before the whole archive has been checked (sizes, entry count, every path and
// top-level name, every link). An entry's place is its path with "." and empty parts left out and
// ".." going up one; every entry lands at its place, or the archive is refused. Symbolic links that
// a Unix maker stored are made as links when their target stays inside their own top-level item.
// Each file's write-back to the disk starts as it is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "install/unpack/zip_reader.h"
#include "json/result.h"

namespace manager::install {

// Prefixes of the unpacker's own items inside a destination; no archive may place a name that
// begins with either.
inline constexpr std::string_view kStagingPrefix = ".darodevev-staging-";
inline constexpr std::string_view kReplacedPrefix = ".darodevev-replaced-";

inline constexpr std::uint64_t kMaxEntries = 250'000;
inline constexpr std::uint64_t kMaxDeclaredBytes = 200ULL << 30;  // 200 GiB, summed declared sizes

// How extraction reports how far it is, and how many threads it may use.
//
// `report` gets the entries done and the number of entries, always on the thread that called the
// unpacker: after an entry when `interval` has passed since extraction began or since the last
// report, and always once after the last entry. The install job turns it into "unpacking" events.
// An empty `report` reports nothing.
//
// `threads`: how many entries may be extracted at once; 0 chooses by the archive (one thread for a
// small archive or one whose entries write to the same paths, else up to four). Entries are still
// started in archive order, the cancel flag is still read before each entry is started, and a
// failure is still the one of the first failing entry in archive order. Unless `threads` is 1, a
// large deflated entry is also decoded with three helper threads (reading, checking, writing)
// beside the one that inflates it.
struct UnpackOptions {
  std::function<void(std::uint64_t done, std::uint64_t total)> report;
  std::chrono::steady_clock::duration interval = std::chrono::milliseconds(100);
  unsigned threads = 0;
};

// Whether a top-level name (or a slug) may be placed in a destination: not empty, not "." or "..",
// without "/" and "\", and not beginning with either of the unpacker's prefixes.
bool is_placeable_name(std::string_view name);

// Removes `path`: a folder with everything in it, a link (to a folder or not) by unlinking the link
// only, any other file; a missing path is left alone. Links inside a folder are never followed.
// Every failure is ignored: what cannot be removed stays.
void remove_path(const std::filesystem::path& path);

// Extracts every entry of `archive` below `root`, starting them in archive order: folders created,
// files written (a file's execute bits taken from the archive's mode, its other bits from the
// file-creation mask), and, once every file is written, links made. Refuses links that would lead
// out of their item, or that another entry's path passes through, before writing anything. Checks `cancel` before each entry and fails with "cancelled" when it is set.
// Answers the number of entries. On failure whatever was written below `root` stays; the caller
// removes it.
Result<std::uint64_t> extract_entries(const ZipArchive& archive, const std::filesystem::path& root,
                                      const std::atomic<bool>& cancel, const UnpackOptions& options);

// A product archive checked and extracted into its staging folder inside the destination, not yet
// placed.
struct StagedArchive {
  std::filesystem::path destination;
  std::filesystem::path staging;
  std::string slug;
  // `slug` alone when the archive was wrapped, else the top-level names in ascending byte order.
  std::vector<std::string> names;
  std::uint64_t entries = 0;
  std::uint64_t declared = 0;
};

// Checks the zip at `archive` and extracts it into a new folder `staging_name` inside
// `destination` (created with its parents when missing); the staging folder is made afresh, so a
// name something already stands at fails, and nothing outside it is touched. Blocking. On failure
// the staging folder is gone.
Result<StagedArchive> stage_product_archive(const std::filesystem::path& archive,
                                            const std::filesystem::path& destination, std::string_view staging_name,
                                            std::string_view slug, const std::atomic<bool>& cancel,
                                            const UnpackOptions& options = {});

}  // namespace manager::install
