// Removing an installed product: exactly the top-level items its record names inside the
// simulator folder, then the record.
#pragma once

#include <functional>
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

// A placed name that an uninstall left in place because other records list it in the same folder.
struct SharedName {
  std::string name;
  // The other records' slugs, in the order of installed.json.
  std::vector<std::string> owners;
};

// Deletes the placed items of a zip record inside its target folder, in order, each with a set-aside
// copy of it that a placement cut short left beside it; the first failure stops. A name that
// another record of `records` lists in the same folder stays for that product: the answer names
// those of them that are there. Only "no such file" or "not a folder" on the way counts as already
// gone; any other error fails, so a success means that nothing removable is left. A target folder
// that is not there (a disk not connected) fails too. Never follows a link (a link is removed
// itself) and never removes the target folder.
Result<std::vector<SharedName>> remove_placed(const InstalledProduct& record,
                                              const std::vector<InstalledProduct>& records);

// The note of an uninstall that kept names for other products: "kept Shared Library, which KDFW
// Scenery also placed"; names kept for the same products are told together, and groups are joined
// by "; ". `name_of` gives a product's name for its slug.
std::string kept_note(const std::vector<SharedName>& kept,
                      const std::function<std::string(const std::string& slug)>& name_of);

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
