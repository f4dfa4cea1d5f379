// Release feeds: the small JSON manifest on the maker's download host that names a vendor
// program's newest version and its setup program, how it is fetched, and how two version texts
// are ordered.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "install/feed/source.h"
#include "json/record.h"
#include "json/result.h"

namespace manager::shop {
class HttpClient;
}

namespace manager::install {

struct Manifest {
  std::string version;
  // The setup program's path relative to the manifest's folder.
  std::string exe;
  std::string sha256;
  std::uint64_t size = 0;
  // Only 1 means the setup program can move an installed copy to another folder.
  std::optional<std::uint32_t> relocation;
};

// How long the release server may take for its status and headers, and again for the body once
// they arrived; measured on the monotonic clock, apart from the HTTP client's own limits.
inline constexpr std::chrono::milliseconds kReleaseServerWindow = std::chrono::seconds(20);

inline constexpr std::string_view kReleaseServerTooSlow = "the release server did not answer in time";

// What a fetch may differ in; tests point it at their own server and shorten the windows.
struct ManifestFetch {
  std::string_view host = kDownloadHost;
  std::chrono::milliseconds window = kReleaseServerWindow;
};

// Checks the address, asks for the manifest without authorization and checks what came back. The
// failure is the message for the caller to show or log; nothing is cached here.
Result<Manifest> fetch_manifest(std::string_view url, const shop::HttpClient& client, const ManifestFetch& how = {});

// -1 when version a is older than b, 0 when they are equal, 1 when a is newer. Pure.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::Manifest> {
  using M = manager::install::Manifest;
  static constexpr auto fields = std::tuple{
      field("version", &M::version),
      field("exe", &M::exe),
      field("sha256", &M::sha256),
      field("size", &M::size),
      field("relocation", &M::relocation, Rule::OptionalDefaultNone),
  };
};
