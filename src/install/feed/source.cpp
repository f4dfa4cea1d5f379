/*
 * Checks the release-feed side of an app install. A feed address must be https, must name the one
 * configured host (compared without regard to ASCII case), and must have a path ending in .json
 * with no query, fragment, parent step or empty segment. validate_install_source applies that
 * check along with the source kind and the app name. resolve_app_item picks, from the cached
 * library, the items that install through such a source rather than through a download.
 */
#include "install/feed/source.h"

#include <fmt/format.h>

#include "install/mod/in_progress.h"
#include "lib/util.h"

namespace manager::install {
namespace {

constexpr std::string_view kHttps = "https://";

// Only A to Z are folded, so the comparison never depends on the locale and leaves every other
// byte as it is.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::string> check_feed_url(std::string_view url, std::string_view host) {
  if (!url.starts_with(kHttps)) return fail("the release feed must be https");
  const std::string_view rest = url.substr(kHttps.size());
  const auto slash = rest.find('/');
  // Everything before the first slash counts as the host, so a port or user part makes it differ
  // from the configured host and it is refused. With no slash, the whole rest is the host.
  const std::string_view given_host = rest.substr(0, slash);
  if (!same_ignoring_ascii_case(given_host, host)) {
    return fail(fmt::format("the shop named a release feed on {}, which the Manager does not fetch from", given_host));
  }
  // Without a slash the path is empty, and an empty path then fails the .json test.
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const bool manifest_path = path.ends_with(".json") && path.find('?') == std::string_view::npos &&
                             path.find('#') == std::string_view::npos && path.find("..") == std::string_view::npos &&
                             path.find("//") == std::string_view::npos;
  if (!manifest_path) return fail("the release feed address is not a manifest");
  // The configured host replaces the one given, so a host written in capitals comes back in its
  // configured spelling.
  return std::string(kHttps) + std::string(host) + std::string(path);
}

std::optional<std::string> validate_install_source(const shop::InstallSource& source) {
  if (source.kind != "feed") {
    return fmt::format("the shop named an install source of a kind this Manager does not know ({})", source.kind);
  }
  if (!is_app_name(source.app)) return std::string("the shop named an app the Manager will not install");
  if (auto checked = check_feed_url(source.manifest); !checked) return checked.error();
  return std::nullopt;
}

std::variant<AppItem, commands::CommandError> resolve_app_item(AppState& state, std::string_view slug) {
  auto item = find_library_item(state, slug);
  if (!item) return commands::command_error("invalid", "that product is not in your library");
  // An item with a download goes the download way even when it also names an install source.
  if (item->download || !item->install) {
    return commands::command_error("invalid", "the Manager does not install that product as an app");
  }
  shop::InstallSource source = *item->install;
  return AppItem{std::move(*item), std::move(source)};
}

}  // namespace manager::install
