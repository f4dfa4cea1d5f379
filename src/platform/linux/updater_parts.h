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
// base64 of the file) with the public key (standard base64 of the two-line key file), and answers
// the signature's trusted comment. Both the prehashed ("ED", BLAKE2b-512) and the legacy ("Ed")
// form are accepted; the global signature over the trusted comment must verify too, and the key
// ids must match. Every failure text names the signature.
Result<std::string> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                                    std::string_view message);

// Whether a verified trusted comment signs the offered release: it must read exactly `product`, a
// blank and `offered`, and `offered` must rank above `running`. Anything else (an older release
// offered under a newer number, another product's package signed with the same key) is refused,
// naming what the signature says.
Status check_signed_release(std::string_view trusted_comment, std::string_view product, std::string_view offered,
                            std::string_view running);

// ---- the package -----------------------------------------------------------------------------

// The most a package may unpack to, summed over what its entries declare. A program folder is tens
// of megabytes; the ceiling keeps a small package of well-compressed bytes from filling the disk.
inline constexpr std::uint64_t kMostUnpackedBytes = std::uint64_t{1} << 30;

// Unpacks a gzip-compressed tar held in memory into the existing folder `into`. Refused before
// anything of them is written, naming the entry: entries that would land outside (absolute names,
// "..", links on the way), anything but files, folders and links, setuid or setgid bits, links
// whose target is absolute or could lead out of the package's top-level folder, and an entry that
// brings the declared total past kMostUnpackedBytes. Every write is checked: one that fails or
// falls short fails the unpacking, and a failure of the disk names `disk` (the folder whose disk
// the user knows). On failure whatever was written below `into` stays; the caller removes it.
Status unpack_tar_gz(std::string_view bytes, const std::filesystem::path& into, const std::filesystem::path& disk);

// Swaps two folders' names in one step (renameat2 with RENAME_EXCHANGE); tests replace it to make
// the swap fail.
using Exchange = std::function<std::error_code(const std::filesystem::path& a, const std::filesystem::path& b)>;
std::error_code system_exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// Puts `replacement` at `target` by swapping the two, so that `target` holds the whole old folder
// or the whole new one at every instant, and flushes the swap: afterwards the old folder lies at
// `replacement`. On failure `target` holds the old folder. A file system that cannot swap in one
// step fails here, leaving the old folder in place.
Status swap_in(const std::filesystem::path& target, const std::filesystem::path& replacement,
               const Exchange& exchange = system_exchange);

// The name an install's staging folder begins with, beside the program folder `program`:
// ".<program's name>.update-", then six letters and digits.
std::string staging_prefix(const std::filesystem::path& program);

// Unpacks the package into a staging folder beside `program_dir`, flushes it, swaps its one
// top-level folder in for the program folder, and removes the staging folder with the earlier
// program in it. Steps that tests may stop at, told to the install pause: "unpacked" (the new
// program flushed, not yet swapped in) and "swapped" (the swap flushed, the earlier program not
// yet removed).
Status install_package(std::string_view bytes, const std::filesystem::path& program_dir,
                       const Exchange& exchange = system_exchange);

// Removes every staging folder that an earlier install left beside `program_dir`; answers what it
// removed, or names what it could not remove. Nothing is removed while no program folder is there.
Result<std::vector<std::filesystem::path>> remove_leftovers(const std::filesystem::path& program_dir);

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
