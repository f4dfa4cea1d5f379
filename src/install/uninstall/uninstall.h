// Removing an installed product: exactly the top-level items its record names inside the
// simulator folder, then the record.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands/command.h"
#include "install/registry/registry.h"
#include "json/record.h"

namespace manager::install {

struct UninstallOutcome {
  std::string slug;
  std::string kind;
  bool removed = false;
  bool opened_windows = false;
  std::optional<std::string> note;
};

// Deletes every placed item of a zip record inside its target folder, in order; the first failure
// stops. Never follows a link (a link is removed itself) and never removes the target folder.
Status remove_placed(const InstalledProduct& record);

// `uninstall_product`.
std::vector<commands::Command> uninstall_commands();

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::UninstallOutcome> {
  using U = manager::install::UninstallOutcome;
  static constexpr auto fields = std::tuple{
      field("slug", &U::slug),
      field("kind", &U::kind),
      field("removed", &U::removed),
      field("opened_windows", &U::opened_windows),
      field("note", &U::note, Rule::Optional),
  };
};
