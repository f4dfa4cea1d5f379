// The background updater's view of the apps, published to the page as `apps-state`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace manager::install {

// One app's row as the page sees it; `status` stays "unknown" until a pass decides it, as
// "not-installed", "current", "available", "updating", "held", "waiting", "updated" or "failed".
struct AppsStateEntry {
  std::string slug;
  std::string name;
  std::optional<std::string> installed;
  std::optional<std::string> latest;
  std::optional<std::uint64_t> size;
  std::string status = "unknown";
  std::optional<std::string> message;
  // Unix seconds of the entry's last change: when the pass built it, or when its install settled.
  std::uint64_t at = 0;
};

struct AppsState {
  bool enabled = true;
  // Unix seconds at which a pass last settled the list; absent until one has.
  std::optional<std::uint64_t> checked_at;
  // Set when a pass starts and cleared when it ends; a pass that finds it set returns without
  // touching the state.
  bool busy = false;
  std::vector<AppsStateEntry> apps;
};

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::AppsStateEntry> {
  using E = manager::install::AppsStateEntry;
  static constexpr auto fields = std::tuple{
      field("slug", &E::slug),
      field("name", &E::name),
      field("installed", &E::installed, Rule::Optional),
      field("latest", &E::latest, Rule::Optional),
      field("size", &E::size, Rule::Optional),
      field("status", &E::status),
      field("message", &E::message, Rule::Optional),
      field("at", &E::at),
  };
};

template <>
struct manager::json::Record<manager::install::AppsState> {
  using A = manager::install::AppsState;
  static constexpr auto fields = std::tuple{
      field("enabled", &A::enabled),
      field("checked_at", &A::checked_at, Rule::Optional),
      field("busy", &A::busy),
      field("apps", &A::apps),
  };
};
