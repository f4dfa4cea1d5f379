// The shell's self-updater: asks the update feed for a newer version, downloads and verifies its
// signed package, and puts the new program in place of the running one. The restart into it is
// the shell's (Shell::restart). The Linux service is make_updater() in src/platform/linux; the
// feed's format is described in docs/update-feed.md.
//
// Every failure is the updater's own text with the kind of failure it is; the Manager chooses the
// user's words by the kind, never by the words of the text (which may hold a path or a name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/result.h"

namespace manager::platform {

// What an updater step failed at.
enum class UpdateFault {
  // The feed's or the package's server could not be reached, or stopped answering.
  Unreachable,
  // The package's signature did not verify, or it signs another release than the one offered.
  Signature,
  // Anything else the updater says in its own words: an answer's status, a feed that cannot be
  // read, a package too large, an install that failed.
  Stated,
  // A text from outside the updater (the shell's restart, say): only its words tell what it is.
  Outside,
};

struct UpdateError {
  UpdateFault fault = UpdateFault::Outside;
  std::string text;
};

// A step's value, or its failure with the fault.
template <class T>
class [[nodiscard]] UpdateResult {
 public:
  UpdateResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  UpdateResult(UpdateError error)                                              // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }
  const UpdateError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, UpdateError> state_;
};

// What the service is built with.
struct UpdaterSettings {
  // The feed's address; "{{arch}}" stands for this build's processor architecture.
  std::string endpoint;
  // Standard base64 of the two-line minisign public-key file.
  std::string pubkey;
  // The running version; only a greater one is an update.
  std::string current_version;
  // The name a package's trusted comment gives before its version ("DarodeVev Manager 0.2.39").
  std::string product_name;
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

// A package whose signature verified for the version it was offered as.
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
  virtual UpdateResult<std::optional<UpdateOffer>> check(std::stop_token stop) = 0;

  // Downloads the offer's package and verifies its signature against the configured key, and that
  // the signature names the offered version, which must rank above the running one. An answer
  // outside 200 to 299 fails with "Download request failed with status: {}".
  virtual UpdateResult<UpdatePackage> download(const UpdateOffer& offer, const DownloadProgress& progress) = 0;

  // Replaces the program folder with the package's. On failure the old program is left in place.
  virtual Status install(const UpdatePackage& package) = 0;

  // Removes what earlier installs left beside the program folder (one cut short, or the earlier
  // program an install replaced) and answers what it removed; the failure names what stays. No
  // install of this process may be under way: the start-up update task runs it holding the update
  // lock, before its check.
  virtual Result<std::vector<std::filesystem::path>> remove_leftovers() { return std::vector<std::filesystem::path>{}; }
};

}  // namespace manager::platform
