// The page's apps commands: the background updater's state, a pass on demand and the switch
// (`apps_state`, `apps_check`, `apps_set_auto`), release-feed apps (`app_status`, `app_launch`)
// and shop downloads that name a program (`product_look`, `product_launch`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands/command.h"
#include "install/background/apps_state.h"
#include "json/record.h"

namespace manager::install {

// A program that a shop download names, as this computer knows it.
struct ProductLook {
  std::string slug;
  std::string app;
  bool running = false;
  std::optional<std::string> exe;
};

// A release-feed app as the system's uninstall entry knows it.
struct InstalledApp {
  std::string version;
  std::string dir;
};

struct AppStatus {
  std::string slug;
  std::string name;
  std::optional<InstalledApp> installed;
  std::optional<std::string> latest;
  std::optional<std::uint64_t> size;
  bool running = false;
  bool update_available = false;
  bool installing = false;
  std::optional<AppsStateEntry> keeper;
  bool auto_update = true;
  bool checked = false;
  std::string install_target;
  bool can_choose_location = false;
  bool location_chosen = false;
};

std::vector<commands::Command> apps_commands();

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::ProductLook> {
  using P = manager::install::ProductLook;
  static constexpr auto fields = std::tuple{
      field("slug", &P::slug),
      field("app", &P::app),
      field("running", &P::running),
      field("exe", &P::exe, Rule::Optional),
  };
};

template <>
struct manager::json::Record<manager::install::InstalledApp> {
  using I = manager::install::InstalledApp;
  static constexpr auto fields = std::tuple{field("version", &I::version), field("dir", &I::dir)};
};

template <>
struct manager::json::Record<manager::install::AppStatus> {
  using S = manager::install::AppStatus;
  static constexpr auto fields = std::tuple{
      field("slug", &S::slug),
      field("name", &S::name),
      field("installed", &S::installed, Rule::Optional),
      field("latest", &S::latest, Rule::Optional),
      field("size", &S::size, Rule::Optional),
      field("running", &S::running),
      field("update_available", &S::update_available),
      field("installing", &S::installing),
      field("keeper", &S::keeper, Rule::Optional),
      field("auto", &S::auto_update),
      field("checked", &S::checked),
      field("install_target", &S::install_target),
      field("can_choose_location", &S::can_choose_location),
      field("location_chosen", &S::location_chosen),
  };
};
