#include "app/context.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "lib/avatar_service.h"

namespace manager::app {
namespace {

// The maker's download host and the feed's signature key (public; the signing key stays with
// the maker).
constexpr std::string_view kUpdateFeed = "https://download.darodevevstore.com/shop-manager/macos/{{arch}}/latest.json";
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjFGOTA2NzhCNjA3QUM0MgpSV1JDckFlMmVBYjVJUUQ3UXo2LzlkYXkw"
    "S0VmNm9UMENkWGxRNXE4eFFGWlBWUWp1YlgxY2RVdwo=";

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version v;
  v.text = std::string(text);
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    const std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if ((i < 2 && dot == std::string_view::npos) || part.empty() || (part.size() > 1 && part.front() == '0')) {
      return fail(fmt::format("not a version: {}", text));
    }
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return fail(fmt::format("not a version: {}", text));
    if (i < 2) rest.remove_prefix(dot + 1);
  }
  return v;
}

std::string shop_origin(std::string_view shop_base_url) {
  constexpr std::string_view kScheme = "https://";
  if (!shop_base_url.starts_with(kScheme)) return {};
  const std::string_view rest = shop_base_url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A host name, an IPv4 or bracketed IPv6 literal, and a port: no user part, no blank, quote or
  // ";" that would end the source and start a directive of the address's choosing.
  const bool plain = !authority.empty() && std::all_of(authority.begin(), authority.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  if (!plain) return {};
  return std::string(kScheme) + std::string(authority);
}

std::string content_security_policy(std::string_view shop_base_url) {
  const std::string shop = shop_origin(shop_base_url);
  // Without a shop origin the page still shows its own pictures and account pictures; media then
  // load from nowhere.
  const std::string img =
      shop.empty() ? std::string(kAvatarServiceOrigin) : fmt::format("{} {}", shop, kAvatarServiceOrigin);
  const std::string media = shop.empty() ? std::string("'none'") : shop;
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "img-src 'self' data: {}; media-src {}; "
      // The page reaches the native side through the web view's script messages, which need no
      // network access at all.
      "connect-src 'none'; "
      "object-src 'none'; base-uri 'none'; form-action 'none'",
      img, media);
}

AppContext build_context(const AssetTable& assets, std::string_view shop_base_url) {
  AppContext c;
  // Built-in values: the parse cannot fail.
  c.package =
      PackageInfo{std::string(kProductName), *parse_version(kVersion), std::string(kAuthors),
                  fmt::format("{}: the desktop side of {}", kProductName, kShopHost), std::string(kPackageName)};
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);

  WindowDefinition main;
  main.label = std::string(kMainWindow);
  main.title = std::string(kProductName);
  main.content = "index.html";
  main.width = 1560;
  main.height = 960;
  main.min_width = 1120;
  main.min_height = 720;
  main.centred = true;
  main.visible = false;
  main.file_drop = false;
  main.title_bar = TitleBarStyle::Overlay;
  main.hidden_title = true;
  main.buttons_position = std::pair{16.0, 24.0};
  main.background = Colour{0x0a, 0x09, 0x11, 0xff};
  c.windows.push_back(std::move(main));

  c.csp = content_security_policy(shop_base_url);
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.updater = UpdaterConfig{{std::string(kUpdateFeed)}, std::string(kUpdatePublicKey), "quiet"};
  c.assets = &assets;
  c.default_window_icon = default_window_icon();
  return c;
}

}  // namespace manager::app
