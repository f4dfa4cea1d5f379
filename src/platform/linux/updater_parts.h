// The pieces the Linux self-updater is made of, each usable and testable on its own.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/result.h"

namespace manager::platform::updater {

// ---- the feed ------------------------------------------------------------------------------

// The processor architecture this program was built for, as the feed's address names it.
std::string_view architecture_word();

// The feed's address with every "{{arch}}" replaced by `arch`.
std::string fill_endpoint(std::string_view endpoint, std::string_view arch);

// The feed's one document (docs/update-feed.md).
struct FeedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  // Standard base64 of the package's minisign signature file.
  std::string signature;
};

Result<FeedRelease> read_feed(std::string_view text);

// A semantic version (semver.org 2.0.0).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

Result<SemVer> parse_semver(std::string_view text);

// Precedence as semver.org orders it: build metadata plays no part.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// ---- the signature ---------------------------------------------------------------------------

// Verifies `message` against a minisign signature file (given as the feed gives it: standard
// base64 of the file) with the public key (standard base64 of the two-line key file). Both the
// prehashed ("ED", BLAKE2b-512) and the legacy ("Ed") form are accepted; the global signature
// over the trusted comment must verify too, and the key ids must match. Every failure text names
// the signature.
Status verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64, std::string_view message);

// ---- the package -----------------------------------------------------------------------------

// Unpacks a gzip-compressed tar held in memory into the existing folder `into`. Entries that
// would land outside it (absolute names, "..", links on the way) are refused.
Status unpack_tar_gz(std::string_view bytes, const std::filesystem::path& into);

// A rename as the system does it; tests replace it to make a step fail.
using Rename = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::error_code system_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts `replacement` in place of `target`, moving the old folder to `aside` first. When the new
// folder cannot be moved in, the old one is moved back. On success the old folder stays at
// `aside` for the caller to remove.
Status replace_folder(const std::filesystem::path& target, const std::filesystem::path& replacement,
                      const std::filesystem::path& aside, const Rename& rename = system_rename);

// Unpacks the package beside `program_dir` and puts its one top-level folder in its place.
Status install_package(std::string_view bytes, const std::filesystem::path& program_dir,
                       const Rename& rename = system_rename);

}  // namespace manager::platform::updater

template <>
struct manager::json::Record<manager::platform::updater::FeedRelease> {
  using F = manager::platform::updater::FeedRelease;
  static constexpr auto fields = std::tuple{
      field("version", &F::version),
      field("notes", &F::notes, Rule::Optional),
      field("url", &F::url),
      field("signature", &F::signature),
  };
};
