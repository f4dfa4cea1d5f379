// The application context: the build-time record from which the shell is built. Who the
// application is, its one main window, the content security policy of the page, the self-update
// feed, the bundle's icons and the embedded page. Nothing here is read from disk at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/assets.h"
#include "platform/shell.h"

namespace manager::app {

inline constexpr std::string_view kProductName = "DarodeVev Manager";
inline constexpr std::string_view kVersion = "0.2.38";
inline constexpr std::string_view kIdentifier = "vada.vovovevad.evereva";
inline constexpr std::string_view kPackageName = "darodevev-manager";
inline constexpr std::string_view kAuthors = "DarodeVev";
// The released program's shop origin (the image service that holds account pictures is in
// lib/avatar_service.h). The page's policy names the origin of the shop the program actually talks
// to (see shop_origin), which for the released program is this one.
inline constexpr std::string_view kShopOrigin = "https://www.darodevevstore.com";
inline constexpr std::string_view kShopHost = "www.darodevevstore.com";
// The label by which the desktop code finds the main window.
inline constexpr std::string_view kMainWindow = "main";

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string text;
};

// "MAJOR.MINOR.PATCH", each a decimal number without leading zeros.
Result<Version> parse_version(std::string_view text);

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// How the window's title bar looks: the system's own, or an overlay that the page draws under
// (transparent, reaching the window's top edge), with the window buttons placed over the page.
enum class TitleBarStyle { Visible, Overlay };

struct WindowDefinition {
  std::string label;
  std::string title;
  // The page the window opens, from the asset table.
  std::string content;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool centred = true;
  bool visible = false;
  bool file_drop = false;
  bool resizable = true;
  bool decorations = true;
  TitleBarStyle title_bar = TitleBarStyle::Visible;
  bool hidden_title = false;
  // Where an overlay title bar puts the window buttons: logical x, y from the window's top-left
  // corner; none puts them in the corner itself.
  std::optional<std::pair<double, double>> buttons_position;
  Colour background;
};

// The self-update's feed and the key its packages are signed with.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // Standard base64 of the two-line minisign public-key file.
  std::string pubkey;
  std::string windows_install_mode;
};

struct AppContext {
  PackageInfo package;
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  // The policy as configured; serve_asset completes it per HTML response.
  std::string csp;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
  const AssetTable* assets = nullptr;
  platform::Image default_window_icon;
};

// The origin ("https://host" or "https://host:port") of the shop whose base address is
// `shop_base_url`: the one origin the page may load covers, banners, gallery pictures and clips
// from. Empty when the address is not an https address of a plain host name or IP literal, so that
// nothing but an origin can ever enter the policy.
std::string shop_origin(std::string_view shop_base_url);

// The policy's ten directives, in order, as the page runs under them, for the shop at
// `shop_base_url` (the base address the shop client uses).
std::string content_security_policy(std::string_view shop_base_url);

// The 32 by 32 window and tray icon (icons/32x32.png), decoded at build time.
platform::Image default_window_icon();

// A pure construction over the compiled-in values, the given asset table and the base address of
// the shop the program talks to (the released program: its constant address).
AppContext build_context(const AssetTable& assets, std::string_view shop_base_url);

}  // namespace manager::app
