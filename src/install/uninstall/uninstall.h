// Removing an installed product: for a zip record, exactly the top-level items its record names
// inside the simulator folder, as a placement in reverse (install/placement/remove.h); for a record
// of a vendor setup program, the record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands/command.h"
#include "install/placement/notes.h"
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

// The note of an uninstall that kept names for other products: "kept Shared Library, which KDFW
// Scenery also placed"; names kept for the same products are told together, and groups are joined
// by "; ". `name_of` gives a product's name for its slug.
std::string kept_note(const std::vector<SharedName>& kept, const ProductName& name_of);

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
