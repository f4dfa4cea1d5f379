// Release-feed install sources: the checks an install source and its feed address must pass, and
// the library lookup of an app that is installed through a feed.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "commands/command.h"
#include "json/result.h"
#include "shop/records.h"

namespace manager {
struct AppState;
}

namespace manager::install {

// The one host release feeds may name: the maker's download host, fixed at build time.
inline constexpr std::string_view kDownloadHost = MANAGER_FEED_HOST;

// The address in its canonical form ("https://", the host as configured, the path), or why it is
// refused. `host` is the configured host; only tests name another.
Result<std::string> check_feed_url(std::string_view url, std::string_view host = kDownloadHost);

// Nothing when the source is a release feed the Manager would follow, else the message.
std::optional<std::string> validate_install_source(const shop::InstallSource& source);

// A library item that the Manager installs as an app through a release feed.
struct AppItem {
  shop::LibraryItem item;
  shop::InstallSource source;
};

// The cached library's item for the slug, when it has no download and names an install source;
// else the refusal (kind "invalid"). Never fetches.
std::variant<AppItem, commands::CommandError> resolve_app_item(AppState& state, std::string_view slug);

}  // namespace manager::install
