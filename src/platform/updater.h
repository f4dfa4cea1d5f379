// The shell's self-updater: asks the update feed for a newer version, downloads and verifies its
// signed package, and puts the new program in place of the running one. The restart into it is
// the shell's (Shell::restart). The Linux service is make_updater() in src/platform/linux; the
// feed's format is described in docs/update-feed.md.
//
// Every failure is the updater's own text; the Manager turns it into the user's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "json/result.h"

namespace manager::platform {

// What the service is built with.
struct UpdaterSettings {
  // The feed's address; "{{arch}}" stands for this build's processor architecture.
  std::string endpoint;
  // Standard base64 of the two-line minisign public-key file.
  std::string pubkey;
  // The running version; only a greater one is an update.
  std::string current_version;
  // The folder the running program lives in, which an install replaces. None: nothing to
  // replace, so installs fail (tests point it at a copy, never at a real program).
  std::optional<std::filesystem::path> program_dir;
  // A certificate trusted besides the system's (tests, outside checks).
  std::optional<std::filesystem::path> extra_ca_file;
};

// A newer version that the feed offers.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  // Where its package lies, and the package's minisign signature as the feed gives it.
  std::string url;
  std::string signature;
};

// A package whose signature verified.
struct UpdatePackage {
  std::string version;
  std::string bytes;
};

// Called for every received chunk with its length and the total that the answer announced (none
// when it announced none).
using DownloadProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;

  // Asks the feed. None when it names no version greater than the running one. A stop request
  // ends a running request early; what it answers then does not matter.
  virtual Result<std::optional<UpdateOffer>> check(std::stop_token stop) = 0;

  // Downloads the offer's package and verifies its signature against the configured key. An
  // answer outside 200 to 299 fails with "Download request failed with status: {}".
  virtual Result<UpdatePackage> download(const UpdateOffer& offer, const DownloadProgress& progress) = 0;

  // Replaces the program folder with the package's. On failure the old program is left in place.
  virtual Status install(const UpdatePackage& package) = 0;
};

}  // namespace manager::platform
